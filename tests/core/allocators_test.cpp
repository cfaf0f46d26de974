// SystemAllocator and TrackAllocator: headers, counters, reports.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/system_allocator.h"
#include "core/track_allocator.h"
#include "support/recording_logger.h"

using namespace qel;
using namespace qel::test;

namespace {
struct Probe {
    static int alive;
    int value;
    explicit Probe(int v) : value(v) { ++alive; }
    ~Probe() { --alive; }
};
int Probe::alive = 0;
}  // namespace

// A zero-size allocate returns null, but reallocate of null with 24 bytes acts as allocate, and
// its footprint of 24 + 16 shows a 16-byte header at alignment 8.
TEST(SystemAllocator, ZeroSizeAndNullPointers) {
    SystemAllocator heap;
    EXPECT_EQ(heap.allocate(0, 8), nullptr);
    heap.deallocate(nullptr);  // ignored
    void* p = heap.reallocate(nullptr, 24, 8);  // behaves as allocate
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap.allocation_size(p), 24u + 16u);
    heap.deallocate(p);
}

TEST(SystemAllocator, HeaderRecordsSizeAndHeaderLength) {
    SystemAllocator heap;
    struct Case { uint64_t size; uint32_t alignment; uint32_t header; };
    // The header length is max(16, alignment), so size 7 at alignment 32 gives a 32-byte header
    // and allocation_size 39, and 5000 at 4096 gives 9096.
    const Case cases[] = {{1, 1, 16}, {100, 8, 16}, {100, 16, 16}, {7, 32, 32}, {300, 64, 64}, {5000, 4096, 4096}};
    for (const Case& c : cases) {
        char* p = static_cast<char*>(heap.allocate(c.size, c.alignment));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.alignment;
        EXPECT_EQ(heap.allocation_size(p), c.size + c.header);
        uint64_t blockSize;
        uint32_t h;
        // The header ends right before the user pointer. The 8 bytes at p-16 hold the whole block
        // size and the 4 bytes at p-8 hold the header length, so size 100 at alignment 8 reads
        // back as 116 and 16.
        std::memcpy(&blockSize, p - 16, 8);
        std::memcpy(&h, p - 8, 4);
        EXPECT_EQ(blockSize, c.size + c.header);
        EXPECT_EQ(h, c.header);
        std::memset(p, 0xAB, c.size);  // the whole requested size is usable
        heap.deallocate(p);
    }
}

TEST(SystemAllocator, ReallocateKeepsTheBytes) {
    SystemAllocator heap;
    char* p = static_cast<char*>(heap.allocate(16, 8));
    for (int i = 0; i < 16; ++i) p[i] = static_cast<char>(i);
    p = static_cast<char*>(heap.reallocate(p, 4000, 8));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], static_cast<char>(i));
    // The footprint follows the requested size plus header, here 4000 + 16, so allocation_size
    // reports no extra capacity.
    EXPECT_EQ(heap.allocation_size(p), 4016u);
    p = static_cast<char*>(heap.reallocate(p, 4, 8));  // shrink keeps the prefix
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], static_cast<char>(i));
    EXPECT_EQ(heap.allocation_size(p), 20u);
    // Reallocating to 0 keeps a header-only block of 16 bytes, unlike allocate(0), which returns
    // null; the block must still be freed.
    p = static_cast<char*>(heap.reallocate(p, 0, 8));  // shrinks to the header, not null
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap.allocation_size(p), 16u);
    heap.deallocate(p);
}

TEST(SystemAllocator, NonPowerOfTwoAlignmentReports) {
    ScopedRecordingLogger rec;
    SystemAllocator heap;
    // Alignment 3 is not a power of two, so each call logs the message once but still returns a
    // usable block. That is why the count reaches 2 after the reallocate.
    void* p = heap.allocate(10, 3);
    EXPECT_NE(p, nullptr);  // goes on
    EXPECT_EQ(rec->count("System allocator: Non power of two alignment not allowed."), 1u);
    p = heap.reallocate(p, 20, 3);
    EXPECT_EQ(rec->count("System allocator: Non power of two alignment not allowed."), 2u);
    heap.deallocate(p);
    // The first recorded line carries the assertion tag, so the message is sent through the
    // assertion path rather than as a plain log line.
    EXPECT_EQ(rec->lines[0].tag, "QEL][ASSERT_FAILURE");
}

TEST(TrackAllocator, CountersForOneBlock) {
    TrackAllocator track;
    EXPECT_EQ(track.allocate(0, 8), nullptr);
    EXPECT_EQ(track.live_bytes(), 0u);
    EXPECT_EQ(track.live_allocations(), 0u);
    void* p = track.allocate(100, 8);
    ASSERT_NE(p, nullptr);
    // The tracker asks the system allocator for 100 + 16 bytes of tracking header, and that block
    // adds its own 16-byte header, giving 132.
    EXPECT_EQ(track.live_bytes(), 132u);  // 100 + 16 tracking + 16 system header
    EXPECT_EQ(track.live_allocations(), 1u);
    EXPECT_EQ(track.allocation_size(p), 132u);
    EXPECT_FALSE(track.no_leaks());
    uint64_t owner;
    uint32_t h;
    // The tracking header sits right before p. The 8 bytes at p-16 hold the address of the owning
    // TrackAllocator, and the 4 bytes at p-8 hold the tracking header length.
    std::memcpy(&owner, static_cast<char*>(p) - 16, 8);
    std::memcpy(&h, static_cast<char*>(p) - 8, 4);
    EXPECT_EQ(owner, reinterpret_cast<uint64_t>(&track));
    EXPECT_EQ(h, 16u);
    track.deallocate(p);
    track.deallocate(nullptr);
    EXPECT_EQ(track.live_bytes(), 0u);
    EXPECT_EQ(track.live_allocations(), 0u);
    EXPECT_TRUE(track.no_leaks());
}

TEST(TrackAllocator, AlignedBlocksCarryBothHeaders) {
    TrackAllocator track;
    // Worked cases: size 10 at alignment 32 gives 10 + 32 = 42, plus a 32-byte system header,
    // totalling 74. Size 1 at alignment 256 gives 1 + 256 + 256 = 513.
    struct Case { uint64_t size; uint32_t alignment; uint64_t footprint; };
    // size + H (tracking) + the system header of the size + H block (also max(16, a)).
    const Case cases[] = {{1, 1, 33}, {100, 16, 132}, {10, 32, 74}, {64, 64, 192}, {1, 256, 513}};
    for (const Case& c : cases) {
        void* p = track.allocate(c.size, c.alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u);
        EXPECT_EQ(track.allocation_size(p), c.footprint) << c.alignment;
        EXPECT_EQ(track.live_bytes(), c.footprint);
        track.deallocate(p);
    }
    EXPECT_TRUE(track.no_leaks());
}

TEST(TrackAllocator, ReallocateMovesCountsNotBlocks) {
    ScopedRecordingLogger rec;
    TrackAllocator track;
    char* p = static_cast<char*>(track.reallocate(nullptr, 40, 8));  // allocates
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(track.live_allocations(), 1u);
    // A null-pointer reallocate counts one live block of 40 + 16 + 16 = 72 bytes.
    EXPECT_EQ(track.live_bytes(), 72u);
    for (int i = 0; i < 40; ++i) p[i] = static_cast<char>(i * 3);
    p = static_cast<char*>(track.reallocate(p, 1000, 8));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(p[i], static_cast<char>(i * 3));
    EXPECT_EQ(track.live_allocations(), 1u);
    EXPECT_EQ(track.live_bytes(), 1032u);
    // A different header size keeps the user bytes too.
    p = static_cast<char*>(track.reallocate(p, 2000, 64));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(p[i], static_cast<char>(i * 3));
    // At alignment 64 both headers grow to 64 bytes. The user bytes still arrive intact even
    // though the offset of the data inside the system block changed.
    EXPECT_EQ(track.live_bytes(), 2000u + 64u + 64u);
    // Changing size and alignment on reallocate logs nothing; only the size-0 request below is
    // reported.
    EXPECT_EQ(rec->size(), 0u);
    // Size 0 logs the null-reallocation message yet still returns a block that must be freed
    // before the counters reach zero.
    p = static_cast<char*>(track.reallocate(p, 0, 64));
    EXPECT_EQ(rec->count("Track allocator: Null reallocation not supported."), 1u);
    ASSERT_NE(p, nullptr);
    track.deallocate(p);
    EXPECT_EQ(track.live_bytes(), 0u);
    EXPECT_EQ(track.live_allocations(), 0u);
}

TEST(TrackAllocator, ReportsBadAlignment) {
    ScopedRecordingLogger rec;
    TrackAllocator track;
    void* p = track.allocate(8, 3);
    EXPECT_EQ(rec->count("Track allocator: Non power of two alignment not allowed."), 1u);
    void* q = track.reallocate(p, 16, 12);
    EXPECT_EQ(rec->count("Track allocator: Null reallocation not supported."), 1u);
    track.deallocate(q);
    // The bad-alignment calls leave the counters balanced once q is freed.
    EXPECT_TRUE(track.no_leaks());
}

// Four threads each allocate and free 500 blocks while the main thread holds one 10-byte block.
// After the joins only 10 + 16 + 16 = 42 bytes remain, so concurrent counter updates lose nothing.
TEST(TrackAllocator, CountersAreExactAcrossThreads) {
    TrackAllocator track;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            std::vector<void*> blocks;
            for (int i = 0; i < 500; ++i) blocks.push_back(track.allocate(8 + i % 64, 8));
            for (void* b : blocks) track.deallocate(b);
        });
    void* held = track.allocate(10, 8);
    for (auto& th : threads) th.join();
    EXPECT_EQ(track.live_allocations(), 1u);
    EXPECT_EQ(track.live_bytes(), 42u);
    track.deallocate(held);
    EXPECT_TRUE(track.no_leaks());
}

TEST(Allocator, MakeNewAndMakeDelete) {
    TrackAllocator track;
    // make_new forwards its arguments to the constructor in tracked, 8-aligned memory. make_delete
    // runs the destructor, freeing the block, and accepts null.
    Probe* p = track.make_new<Probe>(7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value, 7);
    EXPECT_EQ(Probe::alive, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(track.live_allocations(), 1u);
    track.make_delete(p);
    EXPECT_EQ(Probe::alive, 0);
    EXPECT_EQ(track.live_allocations(), 0u);
    track.make_delete<Probe>(nullptr);
}

// Linear, stack, bitmap and arena allocators: boundaries and scopes.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/arena_allocator.h"
#include "core/bitmap_allocator.h"
#include "core/linear_allocator.h"
#include "core/stack_allocator.h"
#include "core/track_allocator.h"
#include "support/recording_logger.h"

using namespace qel;
using namespace qel::test;

namespace {
// The exact out-of-memory lines these tests count with rec->count, so they must match the
// allocators' wording character for character.
const char* kLinearOom = "LinearAllocator: linear allocator out of memory.";
const char* kArenaOom = "Arena Allocator: Out of memory.";
// Turns a pointer into an integer so the tests can check alignment with % and measure the gap
// between a block and the buffer start.
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
}  // namespace

// ---------------------------------------------------------------- linear

TEST(LinearAllocator, OneByteAlwaysStaysFree) {
    // Captures the log lines for this test's scope, so each out-of-memory report can be counted
    // after the call that should cause it.
    ScopedRecordingLogger rec;
    // The parent supplies the linear allocator's buffer; no_leaks after the inner block shows that
    // the buffer goes back to the parent when the allocator is destroyed.
    TrackAllocator parent;
    {
        LinearAllocator linear(&parent, 64);
        EXPECT_EQ(linear.capacity(), 64u);
        // A request for the whole capacity fails because offset plus size must stay below the
        // capacity: with 64 bytes, at most 63 can be handed out. The failure logs once and leaves
        // the offset at 0.
        EXPECT_EQ(linear.allocate(64, 1), nullptr);
        EXPECT_EQ(rec->count(kLinearOom), 1u);
        EXPECT_EQ(linear.offset(), 0u);
        // 63 bytes at alignment 1 fit exactly, starting at the buffer's first byte with no gap.
        void* p = linear.allocate(63, 1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, linear.mBuffer.mData);
        EXPECT_EQ(linear.offset(), 63u);
        EXPECT_EQ(linear.allocate(1, 1), nullptr);  // would end exactly at the end
        EXPECT_EQ(rec->count(kLinearOom), 2u);
        // A zero-size request returns null without logging, so it is not counted as out of memory.
        EXPECT_EQ(linear.allocate(0, 1), nullptr);
        EXPECT_EQ(rec->count(kLinearOom), 2u);
    }
    EXPECT_TRUE(parent.no_leaks());
}

// Each case moves the offset by the size plus an alignment gap that is smaller than the alignment.
// For example, with an 8-aligned buffer, the 1-byte block leaves the offset at 1, and the 3-byte
// block at alignment 8 gets a gap of 7 and leaves the offset at 11.
TEST(LinearAllocator, AlignmentGapsAndOffsets) {
    TrackAllocator parent;
    LinearAllocator linear(&parent, 1024);
    struct Case { uint64_t size; uint32_t alignment; };
    const Case cases[] = {{1, 1}, {3, 8}, {5, 16}, {1, 64}, {7, 4}, {2, 128}};
    for (const Case& c : cases) {
        const uint32_t before = linear.offset();
        char* p = static_cast<char*>(linear.allocate(c.size, c.alignment));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(addr(p) % c.alignment, 0u);
        const uint64_t gap = addr(p) - (addr(linear.mBuffer.mData) + before);
        EXPECT_LT(gap, c.alignment);
        EXPECT_EQ(linear.offset(), before + c.size + gap);
        // Filling each block checks that all of its requested bytes are writable.
        std::memset(p, 0x5A, c.size);
    }
}

TEST(LinearAllocator, RefusesReallocationAndIgnoresFrees) {
    ScopedRecordingLogger rec;
    TrackAllocator parent;
    LinearAllocator linear(&parent, 256);
    void* p = linear.allocate(16, 8);
    // Reallocation is refused with null and a single log line, and the earlier block keeps its
    // place.
    EXPECT_EQ(linear.reallocate(p, 32, 8), nullptr);
    EXPECT_EQ(rec->count("Linear allocator doesn't allow reallocations."), 1u);
    // Freeing a single block does nothing: the offset stays at 16 until reset or a scope moves it
    // back.
    linear.deallocate(p);
    EXPECT_EQ(linear.offset(), 16u);
    // The linear allocator keeps no per-block size, so it reports 0 for its own blocks.
    EXPECT_EQ(linear.allocation_size(p), 0u);
    linear.reset(0);
    EXPECT_EQ(linear.offset(), 0u);
}

// The first scope that locks the allocator records the offset (10) as its mark and rewinds to it
// when it ends. A scope that finds the allocator already locked takes no lock and rewinds nothing,
// so 10 + 100 + 200 = 310 remains after the inner scope.
TEST(LinearAllocator, NestedScopesOnlyOutermostRewinds) {
    ScopedRecordingLogger rec;
    TrackAllocator parent;
    LinearAllocator linear(&parent, 4096);
    linear.allocate(10, 1);
    {
        LinearAllocatorScope outer(&linear);
        EXPECT_TRUE(outer.took_lock());
        EXPECT_TRUE(linear.is_locked());
        EXPECT_EQ(outer.mark(), 10u);
        linear.allocate(100, 1);
        uint32_t afterInner;
        {
            LinearAllocatorScope inner(&linear);
            EXPECT_FALSE(inner.took_lock());
            linear.allocate(200, 1);
            afterInner = linear.offset();
        }
        // The inner scope's blocks survive its end.
        EXPECT_EQ(linear.offset(), afterInner);
        EXPECT_EQ(afterInner, 310u);
        EXPECT_TRUE(linear.is_locked());
        // The error is logged, but the offset still drops to 10; the 50 bytes allocated next are
        // discarded when the outer scope rewinds.
        linear.reset(10);  // while a scope holds the lock: reported, and done
        EXPECT_EQ(rec->count("Linear Allocator: Cannot reset a locked linear allocator."), 1u);
        linear.allocate(50, 1);
    }
    // Ending the outer scope releases the lock and rewinds to its mark of 10, and the reset error
    // has still been logged only once.
    EXPECT_FALSE(linear.is_locked());
    EXPECT_EQ(linear.offset(), 10u);
    EXPECT_EQ(rec->count("Linear Allocator: Cannot reset a locked linear allocator."), 1u);
}

// A scope created with false takes no lock, yet it still rewinds if nothing else holds the lock.
// Inside a locking scope it rewinds nothing, so 64 + 32 = 96 stays until the locking scope rewinds
// to 0.
TEST(LinearAllocator, ScopesWithoutLocking) {
    ScopedRecordingLogger rec;
    TrackAllocator parent;
    LinearAllocator linear(&parent, 4096);
    {
        LinearAllocatorScope unlocked(&linear, false);
        EXPECT_FALSE(linear.is_locked());
        linear.allocate(64, 1);
    }
    EXPECT_EQ(linear.offset(), 0u);  // an unlocked allocator is rewound
    {
        LinearAllocatorScope locked(&linear);
        linear.allocate(64, 1);
        {
            LinearAllocatorScope unlocked(&linear, false);
            linear.allocate(32, 1);
        }
        EXPECT_EQ(linear.offset(), 96u);  // locked by another scope: nothing
    }
    EXPECT_EQ(linear.offset(), 0u);
    EXPECT_EQ(rec->size(), 0u);
    // A scope over a null allocator is allowed and reports null, so code without a scratch
    // allocator can still open one.
    LinearAllocatorScope none(static_cast<LinearAllocator*>(nullptr));
    EXPECT_EQ(none.allocator(), nullptr);
}

// ---------------------------------------------------------------- stack

TEST(StackAllocator, WholeBufferBoundary) {
    TrackAllocator parent;
    {
        StackAllocator stack(&parent, 64);
        // Each block carries a 16-byte header, so in 64 bytes the largest block at alignment 1 is
        // 48 bytes; 49 + 16 = 65 does not fit.
        EXPECT_EQ(stack.allocate(49, 1), nullptr);
        void* p = stack.allocate(48, 1);  // 48 + 16 = 64: the whole buffer
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(stack.top(), 64u);
        // allocation_size reports the whole footprint including the header, which is 64 here
        // rather than the 48 requested.
        EXPECT_EQ(stack.allocation_size(p), 64u);
        EXPECT_EQ(stack.allocate(1, 1), nullptr);
        // Freeing the only block moves top back to 0. A zero-size request gives null and the size
        // of null is 0, both without a block.
        stack.deallocate(p);
        EXPECT_EQ(stack.top(), 0u);
        EXPECT_EQ(stack.allocate(0, 1), nullptr);
        EXPECT_EQ(stack.allocation_size(nullptr), 0u);
    }
    EXPECT_TRUE(parent.no_leaks());
}

// The 16 bytes before each block hold three 32-bit words: the top before the call, the distance
// from that top to the returned pointer (the header plus any alignment padding), and the
// footprint, which is the size plus that distance.
TEST(StackAllocator, HeaderAndAlignment) {
    TrackAllocator parent;
    StackAllocator stack(&parent, 1024);
    // The 3-byte block leaves top at 3, so whenever the buffer start is 32-aligned the next block
    // needs padding beyond its header.
    stack.allocate(3, 1);
    const uint32_t before = stack.top();
    char* p = static_cast<char*>(stack.allocate(10, 32));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(addr(p) % 32, 0u);
    EXPECT_GE(addr(p) - addr(stack.mBuffer.mData) - before, 16u);
    uint32_t header[3];
    std::memcpy(header, p - 16, 12);
    EXPECT_EQ(header[0], before);
    EXPECT_EQ(addr(p) - header[1], addr(stack.mBuffer.mData) + before);  // distance to the block start
    EXPECT_EQ(header[2], 10u + header[1]);                                   // footprint
    // Top moves by exactly the footprint, so header[0] alone is enough to put top back when this
    // block is freed.
    EXPECT_EQ(stack.top(), before + header[2]);
}

// Freeing newest first returns top to 0 with no log. Freeing the older block first logs the
// wrong-order error and rewinds top to that block's start, which discards the newer block as well.
TEST(StackAllocator, FreeOrder) {
    ScopedRecordingLogger rec;
    TrackAllocator parent;
    StackAllocator stack(&parent, 1024);
    void* a = stack.allocate(10, 8);
    void* b = stack.allocate(20, 8);
    stack.deallocate(b);
    stack.deallocate(a);
    EXPECT_EQ(stack.top(), 0u);
    EXPECT_EQ(rec->size(), 0u);
    a = stack.allocate(10, 8);
    b = stack.allocate(20, 8);
    stack.deallocate(a);  // older first: reported, and releases b as well
    EXPECT_EQ(rec->count("StackAllocator: deallocate called in the wrong order."), 1u);
    EXPECT_EQ(stack.top(), 0u);
    // Freeing null is ignored, while reallocate is refused for any pointer, null included, with
    // one log line.
    stack.deallocate(nullptr);
    EXPECT_EQ(stack.reallocate(nullptr, 8, 8), nullptr);
    EXPECT_EQ(rec->count("Stack allocator doesn't allow reallocations."), 1u);
}

// ---------------------------------------------------------------- bitmap

TEST(BitmapAllocator, ThreadSizedAllocatorBoundaries) {
    ScopedRecordingLogger rec;
    TrackAllocator parent;
    {
        // There are 256 blocks of 4096 bytes, so the bitmap needs 256 / 64 = 4 words of 64 bits,
        // and the block storage starts 64-byte aligned.
        BitmapAllocator bitmap(&parent, 4096, 256);
        EXPECT_EQ(bitmap.mBitmap.mSize, 4u);
        EXPECT_EQ(addr(bitmap.mBlocks) % 64, 0u);
        std::vector<char*> blocks;
        for (int i = 0; i < 256; ++i) {
            // Blocks come out in index order from the lowest free bit, each at mBlocks + i * 4096.
            char* p = static_cast<char*>(bitmap.allocate(4096, 64));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p, reinterpret_cast<char*>(bitmap.mBlocks) + i * 4096);
            blocks.push_back(p);
        }
        EXPECT_EQ(bitmap.allocate(1, 1), nullptr);  // the 257th block
        EXPECT_EQ(bitmap.used_blocks(), 256u);
        // Freeing 200 and then 70, then allocating twice, returns 70 first: the search takes the
        // lowest clear bit, not the most recently freed block.
        bitmap.deallocate(blocks[200]);
        bitmap.deallocate(blocks[70]);
        EXPECT_EQ(bitmap.allocate(8, 8), blocks[70]);  // the lowest freed block first
        EXPECT_EQ(bitmap.allocate(8, 8), blocks[200]);
        // A pointer anywhere inside a block maps to the block that contains it, so blocks[5] + 100
        // frees block 5.
        bitmap.deallocate(blocks[5] + 100);  // inside a block frees that block
        EXPECT_EQ(bitmap.allocate(8, 8), blocks[5]);
        EXPECT_EQ(bitmap.allocation_size(blocks[1]), 4096u);
        // allocation_size gives the fixed block size for any pointer, null included.
        EXPECT_EQ(bitmap.allocation_size(nullptr), 4096u);
        EXPECT_EQ(rec->size(), 0u);
    }
    EXPECT_TRUE(parent.no_leaks());
}

// A request larger than a block (4097 bytes), one aligned past the storage's 64 bytes (128), or
// one of size 0 returns null and uses no block.
TEST(BitmapAllocator, RefusedRequests) {
    ScopedRecordingLogger rec;
    TrackAllocator parent;
    BitmapAllocator bitmap(&parent, 4096, 256);
    EXPECT_EQ(bitmap.allocate(4097, 8), nullptr);
    EXPECT_EQ(bitmap.allocate(16, 128), nullptr);
    EXPECT_EQ(bitmap.allocate(0, 8), nullptr);
    EXPECT_EQ(bitmap.used_blocks(), 0u);
    void* p = bitmap.allocate(16, 8);
    EXPECT_EQ(bitmap.reallocate(p, 32, 8), nullptr);
    EXPECT_EQ(rec->count("BitmapAllocator doesn't allow for reallocations"), 1u);
    // A pointer outside the storage, including the address one past the last block, is rejected
    // with a log line and frees nothing, so the one real block stays in use.
    int local;
    bitmap.deallocate(&local);
    bitmap.deallocate(reinterpret_cast<char*>(bitmap.mBlocks) + 4096 * 256);  // one past the end
    EXPECT_EQ(rec->count("BitmapAllocator: Memory was not allocated by this allocator."), 2u);
    EXPECT_EQ(bitmap.used_blocks(), 1u);
}

// When the count leaves the last bitmap word partly used, the word count rounds up: 65 blocks need
// (65 + 63) / 64 = 2 words. Exactly count blocks come out, so the spare bits of the last word are
// not handed out.
TEST(BitmapAllocator, CountNotMultipleOf64) {
    TrackAllocator parent;
    for (uint32_t count : {1u, 5u, 63u, 65u, 100u}) {
        BitmapAllocator bitmap(&parent, 32, count);
        EXPECT_EQ(bitmap.mBitmap.mSize, (count + 63) / 64);
        uint32_t got = 0;
        while (void* p = bitmap.allocate(32, 8)) {
            EXPECT_LT(addr(p), addr(bitmap.mBlocks) + uint64_t(32) * count);
            ++got;
            // Stops the loop if more than count blocks come out; otherwise a bitmap that never
            // returned null would loop forever.
            ASSERT_LE(got, count);
        }
        EXPECT_EQ(got, count);
    }
    EXPECT_TRUE(parent.no_leaks());
}

// ---------------------------------------------------------------- arena

TEST(ArenaAllocator, OffsetReturnsToZeroWithLastFree) {
    // The arena counts its live blocks and keeps bumping the offset while any are live. Only the
    // free that brings the count to 0 rewinds the offset to 0.
    ScopedRecordingLogger rec;
    TrackAllocator parent;
    {
        ArenaAllocator arena(&parent, 1024);
        void* a = arena.allocate(100, 8);
        void* b = arena.allocate(50, 8);
        EXPECT_EQ(arena.live_allocations(), 2u);
        const uint32_t offset = arena.offset();
        // Each block has a 16-byte header, so the two blocks take at least 100 + 50 + 2 * 16 = 182
        // bytes.
        EXPECT_GE(offset, 150u + 32u);
        arena.deallocate(a);
        EXPECT_EQ(arena.offset(), offset);  // a's space is not reused yet
        EXPECT_EQ(arena.live_allocations(), 1u);
        arena.deallocate(b);
        EXPECT_EQ(arena.offset(), 0u);
        EXPECT_EQ(arena.live_allocations(), 0u);
        // A free with no live blocks logs once and leaves the count at 0 rather than going below
        // it. Freeing null adds no log line.
        arena.deallocate(b);  // surplus free: reported, count stays 0
        EXPECT_EQ(rec->count("ArenaAllocator: deallocate called with no live allocations."), 1u);
        EXPECT_EQ(arena.live_allocations(), 0u);
        arena.deallocate(nullptr);
        EXPECT_EQ(rec->size(), 1u);
    }
    EXPECT_TRUE(parent.no_leaks());
}

TEST(ArenaAllocator, BoundaryAndAlignment) {
    ScopedRecordingLogger rec;
    TrackAllocator parent;
    ArenaAllocator arena(&parent, 64);
    EXPECT_EQ(arena.allocate(48, 1), nullptr);  // 48 + 16 reaches the end: out of memory
    EXPECT_EQ(rec->count(kArenaOom), 1u);
    // 47 bytes plus the 16-byte header give a footprint of 63, one byte short of the capacity, and
    // allocation_size reports that footprint.
    void* p = arena.allocate(47, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(arena.allocation_size(p), 63u);
    EXPECT_EQ(arena.allocation_size(nullptr), 0u);
    arena.deallocate(p);
    ArenaAllocator big(&parent, 1024);
    big.allocate(5, 1);
    // After a 5-byte block, a 32-aligned block needs both a header and padding. header[1] is the
    // distance from the previous offset to the block, so it is at least the 16 header bytes, and
    // header[2] is the footprint.
    char* q = static_cast<char*>(big.allocate(10, 32));
    EXPECT_EQ(addr(q) % 32, 0u);
    uint32_t header[3];
    std::memcpy(header, q - 16, 12);
    EXPECT_GE(header[1], 16u);
    EXPECT_EQ(header[2], 10u + header[1]);
}

// owns checks a pointer against the buffer's bounds: [start, start + 256) is owned, and every
// address outside it is not.
TEST(ArenaAllocator, OwnsItsBufferOnly) {
    TrackAllocator parent;
    ArenaAllocator arena(&parent, 256);
    void* p = arena.allocate(8, 8);
    EXPECT_TRUE(arena.owns(p));
    // The buffer's first byte is owned, the byte just past its end is not.
    const char* first = static_cast<const char*>(p) - 16;
    const uint32_t* header = reinterpret_cast<const uint32_t*>(first);
    // The buffer start is recovered from the first block's header: the pointer, minus the distance
    // in header[1], minus the previous offset in header[0], which is 0 for the first block.
    const char* start = static_cast<const char*>(p) - header[1] - header[0];
    EXPECT_TRUE(arena.owns(start));
    EXPECT_TRUE(arena.owns(start + 255));
    EXPECT_FALSE(arena.owns(start + 256));
    EXPECT_FALSE(arena.owns(start - 1));
    int local;
    EXPECT_FALSE(arena.owns(&local));
}

// reallocate makes a new block, copies the smaller of the old and new sizes, and counts the move
// as the same live block.
TEST(ArenaAllocator, ReallocateCopiesOnlyTheOldBlock) {
    ScopedRecordingLogger rec;
    TrackAllocator parent;
    ArenaAllocator arena(&parent, 4096);
    // Zero the buffer first, so that anything copied from past the old block shows.
    char* z = static_cast<char*>(arena.allocate(4000, 1));
    std::memset(z, 0, 4000);
    arena.deallocate(z);
    ASSERT_EQ(arena.offset(), 0u);
    char* a = static_cast<char*>(arena.allocate(8, 8));
    std::memcpy(a, "ABCDEFGH", 8);
    char* marker = static_cast<char*>(arena.allocate(32, 8));  // lies right after a
    std::memset(marker, 'M', 32);
    // The new block is bigger than a's footprint: only a's 8 bytes are copied.
    char* b = static_cast<char*>(arena.reallocate(a, 64, 8));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::memcmp(b, "ABCDEFGH", 8), 0);
    // Nothing past the old block (the next block's header and bytes) came along.
    for (int i = 8; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(arena.live_allocations(), 2u);  // a's count stands for b
    // Shrinking copies the new size only.
    char* c = static_cast<char*>(arena.reallocate(b, 4, 8));
    EXPECT_EQ(std::memcmp(c, "ABCD", 4), 0);
    EXPECT_EQ(arena.reallocate(c, 0, 8), nullptr);  // size 0: null, old block stays
    char* d = static_cast<char*>(arena.reallocate(nullptr, 16, 8));  // null: allocates
    EXPECT_NE(d, nullptr);
    // d is a third live block, while c, which replaced a and then b, still counts as one.
    EXPECT_EQ(arena.live_allocations(), 3u);
    EXPECT_EQ(rec->size(), 0u);
}

// Four threads each allocate, fill and free 200 blocks at the same time. Each thread reads back
// only its own byte value, which shows that blocks do not overlap. Ending with 0 live blocks and
// offset 0 shows that the count and the rewind hold under concurrency.
TEST(ArenaAllocator, ThreadsShareIt) {
    TrackAllocator parent;
    ArenaAllocator arena(&parent, 1 << 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&arena, t] {
            for (int i = 0; i < 200; ++i) {
                char* p = static_cast<char*>(arena.allocate(32, 16));
                ASSERT_NE(p, nullptr);
                std::memset(p, t, 32);
                for (int k = 0; k < 32; ++k) ASSERT_EQ(p[k], t);
                arena.deallocate(p);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(arena.live_allocations(), 0u);
    EXPECT_EQ(arena.offset(), 0u);
}

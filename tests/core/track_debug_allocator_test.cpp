// TrackDebugAllocator counters, ids, records and call stacks.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/os.h"
#include "core/track_debug_allocator.h"
#include "support/recording_logger.h"

using namespace qel;
using namespace qel::test;

namespace {

// Returns true when one of the frames lies inside `function` (within `span` bytes).
bool stack_contains(const AllocationRecord& r, const void* function, uintptr_t span = 4096) {
    // A frame matches when it lies in [f, f + span) from the function's start; callers narrow span
    // to 512 for a small function.
    const uintptr_t f = reinterpret_cast<uintptr_t>(function);
    for (uint16_t i = 0; i < r.count; ++i)
        if (r.frames[i] >= f && r.frames[i] < f + span) return true;
    return false;
}

// A return address inside allocate_from_marker_function, taken by the function
// itself next to its allocation call.
uint64_t gMarkerSite = 0;

// noinline keeps this a real call, so the return address it reads lies inside its caller just
// after the call.
__attribute__((noinline)) uint64_t return_site() {
    return reinterpret_cast<uint64_t>(__builtin_return_address(0));
}

__attribute__((noinline)) void* allocate_from_marker_function(TrackDebugAllocator* a) {
    void* p = a->allocate(24, 8);
    // Read right after the allocate call, this address lies close to that call's own return
    // address, which the captured stack should hold.
    gMarkerSite = return_site();
    asm volatile("" ::: "memory");  // keep this frame a real call frame
    return p;
}

bool stack_has_marker(const AllocationRecord& r) {
    for (uint16_t i = 0; i < r.count; ++i) {
        // A frame within 512 bytes either side of the recorded site counts as the marker function;
        // a zero site means it never ran.
        const int64_t d = static_cast<int64_t>(r.frames[i]) - static_cast<int64_t>(gMarkerSite);
        if (gMarkerSite && d > -512 && d < 512) return true;
    }
    return false;
}

}  // namespace

TEST(TrackDebugAllocator, ZeroSizeChangesNothing) {
    TrackDebugAllocator a;
    // A zero-size request returns null and changes no counter or record; deallocating null counts
    // no free.
    EXPECT_EQ(a.allocate(0, 8), nullptr);
    EXPECT_EQ(a.allocation_count(), 0u);
    EXPECT_EQ(a.allocated_bytes(), 0u);
    EXPECT_EQ(a.record_count(), 0u);
    a.deallocate(nullptr);
    EXPECT_EQ(a.free_count(), 0u);
}

TEST(TrackDebugAllocator, CountersIdsAndRecords) {
    ScopedRecordingLogger rec;
    TrackDebugAllocator a;
    void* p0 = a.allocate(100, 8);
    void* p1 = a.allocate(10, 32);
    void* p2 = a.allocate(1, 1);
    // Ids follow allocation order from 0.
    EXPECT_EQ(TrackDebugAllocator::allocation_id(p0), 0u);
    EXPECT_EQ(TrackDebugAllocator::allocation_id(p1), 1u);
    EXPECT_EQ(TrackDebugAllocator::allocation_id(p2), 2u);
    uint64_t owner;
    // The eight bytes 16 before the user pointer hold the owning allocator's address.
    std::memcpy(&owner, static_cast<char*>(p1) - 16, 8);
    EXPECT_EQ(owner, reinterpret_cast<uint64_t>(&a));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p1) % 32, 0u);
    // Recorded sizes exceed the request by 32 bytes at alignments 8 and 1 (100 to 132, 1 to 33)
    // and by 64 at alignment 32 (10 to 74).
    EXPECT_EQ(a.allocation_size(p0), 132u);
    EXPECT_EQ(a.allocation_size(p1), 74u);
    EXPECT_EQ(a.allocation_size(p2), 33u);
    EXPECT_EQ(a.live_bytes(), 132u + 74u + 33u);
    EXPECT_EQ(a.allocated_bytes(), 132u + 74u + 33u);
    EXPECT_EQ(a.record_count(), 3u);
    EXPECT_EQ(a.live_allocations(), 3u);
    EXPECT_FALSE(a.no_leaks());

    std::memset(p0, 0x77, 100);
    void* p0b = a.reallocate(p0, 200, 8);  // keeps its id
    EXPECT_EQ(TrackDebugAllocator::allocation_id(p0b), 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<unsigned char*>(p0b)[i], 0x77);
    EXPECT_EQ(a.reallocation_count(), 1u);
    // The reallocation counts the old 132 bytes as freed and the new 232 (200 plus 32) as
    // allocated, adding no allocation and no record.
    EXPECT_EQ(a.freed_bytes(), 132u);
    EXPECT_EQ(a.allocated_bytes(), 132u + 74u + 33u + 232u);
    EXPECT_EQ(a.live_bytes(), 232u + 74u + 33u);
    EXPECT_EQ(a.record_count(), 3u);
    EXPECT_TRUE(a.find_record(0, nullptr));

    a.deallocate(p1);
    a.deallocate(p0b);
    a.deallocate(p2);
    EXPECT_EQ(a.allocation_count(), 3u);
    EXPECT_EQ(a.reallocation_count(), 1u);
    EXPECT_EQ(a.free_count(), 3u);
    EXPECT_EQ(a.live_bytes(), 0u);
    // After the three frees both totals are 132 + 74 + 33 + 232.
    EXPECT_EQ(a.freed_bytes(), a.allocated_bytes());
    EXPECT_EQ(a.record_count(), 0u);
    EXPECT_FALSE(a.find_record(0, nullptr));
    EXPECT_TRUE(a.no_leaks());
    EXPECT_EQ(rec->size(), 0u);

    void* p3 = a.allocate(8, 8);
    // Ids keep counting after frees: the fourth allocation gets 3, not a reused 0.
    EXPECT_EQ(TrackDebugAllocator::allocation_id(p3), 3u);
    a.deallocate(p3);
}

TEST(TrackDebugAllocator, Reports) {
    ScopedRecordingLogger rec;
    TrackDebugAllocator a;
    // Alignment 3 is not a power of two, so the call logs a report.
    void* p = a.allocate(16, 3);
    EXPECT_EQ(rec->count("Track debug allocator: Non power of two alignment not allowed."), 1u);
    // Asking for size 0 logs the report and still returns a non-null block, which is freed later.
    p = a.reallocate(p, 0, 8);
    EXPECT_EQ(rec->count("Track debug allocator: Null reallocation not supported."), 1u);
    ASSERT_NE(p, nullptr);
    void* q = a.reallocate(nullptr, 8, 8);  // allocates
    EXPECT_EQ(a.allocation_count(), 2u);
    a.deallocate(p);
    a.deallocate(q);
    EXPECT_TRUE(a.no_leaks());
}

TEST(TrackDebugAllocator, RecordsTheAllocatingCallStack) {
    TrackDebugAllocator a;
    void* p = allocate_from_marker_function(&a);
    AllocationRecord r;
    ASSERT_TRUE(a.find_record(TrackDebugAllocator::allocation_id(p), &r));
    // The captured stack holds between three and sixteen frames.
    EXPECT_GT(r.count, 2u);
    EXPECT_LE(r.count, 16u);
    // The capture routine's own frame comes first; the allocating function is on the stack.
    EXPECT_TRUE(stack_contains(r, reinterpret_cast<const void*>(&capture_stack_trace), 512));
    ASSERT_NE(gMarkerSite, 0u);
    EXPECT_TRUE(stack_has_marker(r));
    // A reallocation captures the stack again under the same id.
    void* q = a.reallocate(p, 64, 8);
    AllocationRecord r2;
    ASSERT_TRUE(a.find_record(TrackDebugAllocator::allocation_id(q), &r2));
    // The reallocation ran from the test body, not the marker function, so the stack captured
    // again under id 0 lacks the marker frame.
    EXPECT_FALSE(stack_has_marker(r2));
    EXPECT_GT(r2.count, 2u);
    // Leak hunting: the live block's stack can be printed.
    ScopedRecordingLogger rec;
    // One header line for the live block, then one line per captured frame, hence 1 + r2.count
    // lines.
    a.report_live_blocks(LOG_ERROR);
    EXPECT_TRUE(rec->has("Live allocation 0:"));
    EXPECT_EQ(rec->size(), 1u + r2.count);
    a.deallocate(q);
    EXPECT_EQ(a.record_count(), 0u);
}

TEST(TrackDebugAllocator, ManyBlocksAndThreads) {
    TrackDebugAllocator a;
    std::vector<std::thread> threads;
    // Each of four threads allocates 300 blocks of 16 to 315 bytes, frees the 150 even ones,
    // reallocates the 150 odd ones to 64 bytes and frees them: 1200 allocations, 600 reallocations
    // and 1200 frees in all.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&a] {
            std::vector<void*> blocks;
            for (int i = 0; i < 300; ++i) blocks.push_back(a.allocate(16 + i, 8));
            for (size_t i = 0; i < blocks.size(); i += 2) a.deallocate(blocks[i]);
            for (size_t i = 1; i < blocks.size(); i += 2) blocks[i] = a.reallocate(blocks[i], 64, 8);
            for (size_t i = 1; i < blocks.size(); i += 2) a.deallocate(blocks[i]);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(a.allocation_count(), 1200u);
    EXPECT_EQ(a.reallocation_count(), 600u);
    EXPECT_EQ(a.free_count(), 1200u);
    EXPECT_EQ(a.live_bytes(), 0u);
    EXPECT_EQ(a.record_count(), 0u);
    EXPECT_TRUE(a.no_leaks());
}

TEST(TrackDebugAllocator, DestructionDiscardsLiveRecords) {
    void* block;
    {
        TrackDebugAllocator a;
        // At alignment 8 the heap block begins 32 bytes before the returned pointer, which is what
        // the free below releases.
        block = a.allocate(8, 8);
        EXPECT_EQ(a.record_count(), 1u);
        // Free the heap memory behind the allocator's back; the record stays.
        free(static_cast<char*>(block) - 32);
    }
    // The test passes if the destructor completes while a record still names memory already
    // returned to the heap.
    SUCCEED();
}

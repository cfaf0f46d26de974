// The heap's failure seam: which requests fail, on which thread, and when not.
#include "core/heap_faults.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/system_allocator.h"
#include "core/track_allocator.h"

using namespace qel;

namespace {

class HeapFaultsTest : public ::testing::Test {
protected:
    // A failing assertion must not leave the seam armed for the next test.
    void TearDown() override { heap_faults::reset(); }
};

// Makes `count` small requests and frees them; which of them came back null.
std::vector<bool> refused_requests(Allocator& allocator, int count) {
    std::vector<bool> refused;
    for (int i = 0; i < count; ++i) {
        void* p = allocator.allocate(24, 8);
        refused.push_back(p == nullptr);
        allocator.deallocate(p);
    }
    return refused;
}

TEST_F(HeapFaultsTest, OnlyTheNthRequestOfTheArmingThreadFails) {
    for (uint64_t nth : {1ull, 2ull, 5ull}) {
        TrackAllocator track;
        heap_faults::fail_heap_allocation(nth);
        const std::vector<bool> refused = refused_requests(track, 6);
        EXPECT_EQ(heap_faults::heap_allocation_count(), 6u) << "nth " << nth;
        heap_faults::reset();
        for (uint64_t i = 0; i < refused.size(); ++i)
            EXPECT_EQ(refused[i], i + 1 == nth) << "request " << i + 1 << " with nth " << nth;
        EXPECT_TRUE(track.no_leaks()) << "nth " << nth;
    }
    // 0 only counts; the system heap and a refused reallocation go through the seam too.
    SystemAllocator system;
    heap_faults::fail_heap_allocation(0);
    EXPECT_EQ(refused_requests(system, 3), std::vector<bool>(3, false));
    EXPECT_EQ(heap_faults::heap_allocation_count(), 3u);
    void* block = system.allocate(16, 8);
    ASSERT_NE(block, nullptr);
    static_cast<char*>(block)[0] = 'k';
    heap_faults::fail_heap_allocation(1);
    EXPECT_EQ(system.reallocate(block, 4096, 8), nullptr);
    EXPECT_EQ(static_cast<char*>(block)[0], 'k') << "the old block stays";
    system.deallocate(block);
}

TEST_F(HeapFaultsTest, OtherThreadsAreNotCounted) {
    TrackAllocator track;
    heap_faults::fail_heap_allocation(1);
    std::vector<bool> refusedThere;
    std::thread other([&] { refusedThere = refused_requests(track, 4); });
    other.join();
    EXPECT_EQ(refusedThere, std::vector<bool>(4, false));
    EXPECT_EQ(heap_faults::heap_allocation_count(), 0u);
    // The armed request is still this thread's next one.
    EXPECT_EQ(refused_requests(track, 2), (std::vector<bool>{true, false}));
    EXPECT_TRUE(track.no_leaks());
}

TEST_F(HeapFaultsTest, BigRequestsFailOnEveryThread) {
    constexpr uint64_t kLimit = 1u << 20;
    TrackAllocator track;
    heap_faults::fail_heap_allocations_above(kLimit);
    auto attempt = [&](bool out[2]) {
        void* big = track.allocate(2 * kLimit, 8);
        void* small = track.allocate(kLimit / 2, 8);
        out[0] = big != nullptr;
        out[1] = small != nullptr;
        track.deallocate(big);
        track.deallocate(small);
    };
    bool here[2], there[2];
    attempt(here);
    std::thread other([&] { attempt(there); });
    other.join();
    EXPECT_FALSE(here[0]);
    EXPECT_TRUE(here[1]);
    EXPECT_FALSE(there[0]);
    EXPECT_TRUE(there[1]);
    EXPECT_TRUE(track.no_leaks());
}

TEST_F(HeapFaultsTest, RequestsInsideAnExemptionNeverFail) {
    TrackAllocator track;
    heap_faults::fail_heap_allocation(1);
    heap_faults::fail_heap_allocations_above(1024);
    {
        const heap_faults::Exemption driverMemory;
        void* big = track.allocate(4096, 8);
        EXPECT_NE(big, nullptr);
        {
            const heap_faults::Exemption nested;
            EXPECT_EQ(refused_requests(track, 2), std::vector<bool>(2, false));
        }
        EXPECT_EQ(refused_requests(track, 1), std::vector<bool>{false}) << "the outer scope still holds";
        track.deallocate(big);
    }
    EXPECT_EQ(heap_faults::heap_allocation_count(), 0u) << "exempt requests are not counted";
    // Outside the scope both rules apply again.
    EXPECT_EQ(refused_requests(track, 2), (std::vector<bool>{true, false}));
    EXPECT_EQ(track.allocate(4096, 8), nullptr);
    EXPECT_TRUE(track.no_leaks());
}

TEST_F(HeapFaultsTest, ResetDisarms) {
    TrackAllocator track;
    heap_faults::fail_heap_allocation(1);
    heap_faults::fail_heap_allocations_above(1024);
    heap_faults::reset();
    EXPECT_EQ(refused_requests(track, 2), std::vector<bool>(2, false));
    void* big = track.allocate(4096, 8);
    EXPECT_NE(big, nullptr);
    track.deallocate(big);
    EXPECT_TRUE(track.no_leaks());
}

// Which requests a scope counts and fails: the engine's heap requests, the
// driver's requests at its callbacks, or both in one count. The driver's own
// heap memory (inside an exemption) is never failed at the heap.
TEST_F(HeapFaultsTest, TheScopeChoosesWhichRequestsCount) {
    struct Case {
        heap_faults::EScope scope;
        uint64_t nth;
        std::vector<bool> refused;  // engine, driver, engine, driver
        uint64_t counted;
    };
    const Case cases[] = {
        {heap_faults::EScope::Engine, 2, {false, false, true, false}, 2},
        {heap_faults::EScope::Driver, 2, {false, false, false, true}, 2},
        {heap_faults::EScope::All, 2, {false, true, false, false}, 4},
        {heap_faults::EScope::All, 3, {false, false, true, false}, 4},
    };
    for (const Case& c : cases) {
        TrackAllocator track;
        heap_faults::fail_heap_allocation(c.nth, c.scope);
        std::vector<bool> refused;
        for (int i = 0; i < 2; ++i) {
            refused.push_back(refused_requests(track, 1)[0]);
            bool driverRefused = heap_faults::driver_request_fails();
            {
                // What the callback then takes from the heap is the driver's, never failed there.
                const heap_faults::Exemption driverMemory;
                EXPECT_FALSE(refused_requests(track, 1)[0]);
            }
            refused.push_back(driverRefused);
        }
        EXPECT_EQ(refused, c.refused) << "scope " << int(c.scope) << " nth " << c.nth;
        EXPECT_EQ(heap_faults::heap_allocation_count(), c.counted) << "scope " << int(c.scope) << " nth " << c.nth;
        heap_faults::reset();
        EXPECT_TRUE(track.no_leaks());
    }
    // Unarmed, or armed on another thread, the driver's requests never fail.
    EXPECT_FALSE(heap_faults::driver_request_fails());
    heap_faults::fail_heap_allocation(1, heap_faults::EScope::Driver);
    bool refusedThere = true;
    std::thread other([&] { refusedThere = heap_faults::driver_request_fails(); });
    other.join();
    EXPECT_FALSE(refusedThere);
    EXPECT_TRUE(heap_faults::driver_request_fails());
}

// Inside a marked driver call only its first `failable` requests may fail;
// the rest are counted, so the numbering of later requests stays the same.
TEST_F(HeapFaultsTest, AFragileDriverCallFailsOnlyItsFirstRequests) {
    struct Case {
        uint32_t failable;
        uint64_t nth;
        std::vector<bool> refused;  // three requests in the call, one after it
    };
    const Case cases[] = {
        {1, 1, {true, false, false, false}},
        {1, 2, {false, false, false, false}},
        {1, 4, {false, false, false, true}},
        {0, 1, {false, false, false, false}},
        {2, 2, {false, true, false, false}},
    };
    for (const Case& c : cases) {
        heap_faults::fail_heap_allocation(c.nth, heap_faults::EScope::Driver);
        std::vector<bool> refused;
        {
            const heap_faults::FragileDriverCall call(c.failable);
            for (int i = 0; i < 3; ++i) refused.push_back(heap_faults::driver_request_fails());
        }
        refused.push_back(heap_faults::driver_request_fails());
        EXPECT_EQ(refused, c.refused) << "failable " << c.failable << " nth " << c.nth;
        EXPECT_EQ(heap_faults::heap_allocation_count(), 4u);
        heap_faults::reset();
    }
}

}  // namespace

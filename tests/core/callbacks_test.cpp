/*
 * These tests cover CallbackSystem, which holds one entry list per injection point and allocates
 * through the given allocator. add appends an entry of function, user pointer and priority, and
 * sort orders each list highest priority first. invoke calls a list in order with two integers and
 * the user pointer, stopping at the first false. Each test's TrackAllocator must show zero live
 * allocations at teardown, so destroying a system frees its list storage.
 */
#include "core/callbacks.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/track_allocator.h"
#include "support/recording_logger.h"

namespace {

using qel::CallbackEntry;
using qel::CallbackSystem;
using qel::test::ScopedRecordingLogger;

// Each callback records its tag (the user pointer) and returns its planned result.
struct Journal {
    // calls logs tags in call order, and lastA and lastB keep the arguments of the latest call.
    std::vector<int> calls;
    uint64_t lastA = 0, lastB = 0;
};
// Probe is passed as the user pointer, carrying the journal, a tag and the result record returns.
struct Probe {
    Journal* journal;
    int tag;
    bool result;
};

bool record(uint64_t a, uint64_t b, void* user) {
    Probe* p = static_cast<Probe*>(user);
    p->journal->calls.push_back(p->tag);
    p->journal->lastA = a;
    p->journal->lastB = b;
    return p->result;
}

class CallbacksTest : public ::testing::Test {
protected:
    // TearDown runs after the test body has destroyed its local systems, so any allocation still
    // live here was not released by them.
    void TearDown() override { EXPECT_EQ(alloc.live_allocations(), 0u); }
    qel::TrackAllocator alloc;
    ScopedRecordingLogger log;
    Journal journal;
};

TEST_F(CallbacksTest, SortedByPriorityHighestFirstStableForShortLists) {
    struct Case {
        const char* name;
        std::vector<uint8_t> priorities;  // in the order added; tag = index
        std::vector<int> order;           // tags in call order after sort
    };
    // In "ties among others", priorities 5, 9, 5, 9, 5 run the 9s (tags 1 and 3) in add order,
    // then the 5s (0, 2 and 4), so sorting keeps equal entries in order.
    const Case cases[] = {
        {"mixed", {10, 255, 100}, {1, 2, 0}},
        {"equal keep order", {7, 7, 7}, {0, 1, 2}},
        {"defaults before lower", {255, 0, 255, 1}, {0, 2, 3, 1}},
        {"ties among others", {5, 9, 5, 9, 5}, {1, 3, 0, 2, 4}},
    };
    for (const Case& c : cases) {
        CallbackSystem system(&alloc, qel::InjectionPoint_Count);
        std::vector<Probe> probes;
        // Reserving keeps the vector from moving its elements, so the probe addresses handed to
        // add stay valid.
        probes.reserve(c.priorities.size());
        for (size_t i = 0; i < c.priorities.size(); ++i) probes.push_back({&journal, int(i), true});
        for (size_t i = 0; i < c.priorities.size(); ++i)
            ASSERT_TRUE(system.add(qel::InjectionPoint_PreRender, {record, &probes[i], c.priorities[i]}));
        system.sort();
        journal.calls.clear();
        EXPECT_TRUE(system.invoke(qel::InjectionPoint_PreRender, 1, 2)) << c.name;
        EXPECT_EQ(journal.calls, c.order) << c.name;
    }
    EXPECT_EQ(log->size(), 0u);
}

TEST_F(CallbacksTest, LongListsAreSortedByPriority) {
    CallbackSystem system(&alloc, 1);
    std::vector<Probe> probes;
    probes.reserve(100);
    // Each tag doubles as its priority. With 100 entries only non-increasing order is checked, not
    // the order among ties.
    for (int i = 0; i < 100; ++i) probes.push_back({&journal, (i * 37) % 256, true});
    for (auto& p : probes) ASSERT_TRUE(system.add(0, {record, &p, uint8_t(p.tag)}));
    system.sort();
    system.invoke(0, 0, 0);
    ASSERT_EQ(journal.calls.size(), 100u);
    for (size_t i = 1; i < journal.calls.size(); ++i) EXPECT_GE(journal.calls[i - 1], journal.calls[i]);
}

TEST_F(CallbacksTest, FirstFailureStopsTheRest) {
    struct Case {
        std::vector<bool> results;
        std::vector<int> called;
        bool invoked;
    };
    // For {true, false, true}, tags 0 and 1 run and invoke returns false. An empty list returns
    // true.
    const Case cases[] = {
        {{false, true}, {0}, false},
        {{true, false, true}, {0, 1}, false},
        {{true, true}, {0, 1}, true},
        {{}, {}, true},
    };
    for (const Case& c : cases) {
        CallbackSystem system(&alloc, qel::InjectionPoint_Count);
        std::vector<Probe> probes;
        probes.reserve(c.results.size());
        for (size_t i = 0; i < c.results.size(); ++i) probes.push_back({&journal, int(i), c.results[i]});
        for (auto& p : probes) ASSERT_TRUE(system.add(qel::InjectionPoint_Update, {record, &p}));
        journal.calls.clear();
        EXPECT_EQ(system.invoke(qel::InjectionPoint_Update, 0xAAAA, 0xBBBB), c.invoked);
        EXPECT_EQ(journal.calls, c.called);
        if (!c.called.empty()) {
            EXPECT_EQ(journal.lastA, 0xAAAAu);
            EXPECT_EQ(journal.lastB, 0xBBBBu);
        }
    }
}

TEST_F(CallbacksTest, EntriesAddedAfterSortStayAtTheEnd) {
    CallbackSystem system(&alloc, 2);
    Probe low{&journal, 1, true}, high{&journal, 2, true}, late{&journal, 3, true};
    ASSERT_TRUE(system.add(1, {record, &low, 1}));
    ASSERT_TRUE(system.add(1, {record, &high, 200}));
    system.sort();
    // An entry added after sort is appended rather than placed by priority, so late runs last
    // despite priority 255.
    ASSERT_TRUE(system.add(1, {record, &late, 255}));
    system.invoke(1, 0, 0);
    EXPECT_EQ(journal.calls, (std::vector<int>{2, 1, 3}));
    // Points are independent lists.
    journal.calls.clear();
    EXPECT_TRUE(system.invoke(0, 0, 0));
    EXPECT_TRUE(journal.calls.empty());
    // Each list's entry storage keeps the allocator given to the system.
    EXPECT_EQ(system.lists[1].entries.mAllocator, &alloc);
}

TEST_F(CallbacksTest, PointsOutsideTheListsAreReported) {
    CallbackSystem system(&alloc, qel::InjectionPoint_Count);
    Probe p{&journal, 0, true};
    // InjectionPoint_Count is one past the last list, so add refuses it, logs an assertion failure
    // and leaves every list empty.
    EXPECT_FALSE(system.add(qel::InjectionPoint_Count, {record, &p}));
    EXPECT_EQ(log->count("Callback system: injection point not available."), 1u);
    EXPECT_EQ(log->lines.back().tag, "QEL][ASSERT_FAILURE");
    for (auto& list : system.lists) EXPECT_EQ(list.entries.mSize, 0u);

    // invoke on that point trips the list's bounds assertion and returns false without calling
    // anything.
    EXPECT_FALSE(system.invoke(qel::InjectionPoint_Count, 0, 0));
    EXPECT_EQ(log->count("Assertion failed: i < mSize"), 1u);
    EXPECT_TRUE(journal.calls.empty());
}

}  // namespace

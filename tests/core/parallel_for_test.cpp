#include "core/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qel {
namespace {

// Every item of [0, count) once, in ranges of at most `grain` items.
void expect_each_item_once(uint64_t count, uint64_t grain) {
    std::unique_ptr<std::atomic<uint32_t>[]> seen(new std::atomic<uint32_t>[count + 1]);
    for (uint64_t i = 0; i <= count; ++i) seen[i] = 0;
    std::atomic<bool> rangeOk{true};
    parallel_for(count, grain, [&](uint64_t begin, uint64_t end) {
        if (begin >= end || end > count || end - begin > (grain ? grain : 1)) rangeOk = false;
        for (uint64_t i = begin; i < end && i < count; ++i) ++seen[i];
    });
    EXPECT_TRUE(rangeOk);
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < count; ++i) wrong += seen[i] != 1;
    EXPECT_EQ(wrong, 0u);
}

TEST(ParallelFor, EveryItemRunsOnceInChunksOfAtMostTheGrain) {
    struct Case {
        uint64_t count, grain;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{5, 0}, Case{7, 3}, Case{1000, 1}, Case{1000, 7},
                          Case{100001, 4096}, Case{64, 64}, Case{65, 64}}) {
        SCOPED_TRACE(testing::Message() << c.count << " items, grain " << c.grain);
        expect_each_item_once(c.count, c.grain);
    }
}

// Nested calls run inline; calls from several threads at once each finish whole.
TEST(ParallelFor, NestedAndSimultaneousCallsFinishWhole) {
    std::atomic<uint64_t> inner{0};
    parallel_for(40, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            parallel_for(100, 10, [&](uint64_t b, uint64_t e) { inner += e - b; });
        }
    });
    EXPECT_EQ(inner.load(), 4000u);

    std::vector<std::thread> callers;
    std::atomic<uint64_t> sums[6];
    for (std::atomic<uint64_t>& s : sums) s = 0;
    for (uint32_t t = 0; t < 6; ++t) {
        callers.emplace_back([&sums, t] {
            for (int round = 0; round < 20; ++round) {
                parallel_for(3000, 17, [&](uint64_t b, uint64_t e) {
                    for (uint64_t i = b; i < e; ++i) sums[t] += i;
                });
            }
        });
    }
    for (std::thread& c : callers) c.join();
    for (std::atomic<uint64_t>& s : sums) EXPECT_EQ(s.load(), 20u * (2999u * 3000u / 2));
}

TEST(ParallelFor, AOneThreadLimitKeepsTheWorkOnTheCaller) {
    set_parallel_thread_limit(1);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    parallel_for(5000, 1, [&](uint64_t, uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
    });
    set_parallel_thread_limit(0);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
}

// With more than one thread, a chunk that waits for another thread to start one
// is joined: the pool really works beside the caller. The wait is bounded so a
// starved machine fails the check rather than hanging.
TEST(ParallelFor, PoolThreadsWorkBesideTheCaller) {
    if (parallel_thread_count() < 2) GTEST_SKIP() << "one thread on this machine";
    std::atomic<uint32_t> started{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    parallel_for(2, 1, [&](uint64_t, uint64_t) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        started.fetch_add(1);
        for (int i = 0; i < 60000 && started.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(threads.size(), 2u);
}

TEST(ParallelFor, ThreadCountFromTheOpenMpVariable) {
    struct Case {
        const char* value;
        uint32_t cores, threads;
    };
    for (const Case& c : {Case{nullptr, 8, 8}, Case{"1", 8, 1}, Case{"12", 8, 12}, Case{"4,2", 8, 4},
                          Case{"0", 8, 8}, Case{"-3", 8, 8}, Case{"", 8, 8}, Case{"many", 8, 8},
                          Case{"3x", 8, 8}, Case{nullptr, 0, 1}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(parallel_threads_from_env(c.value, c.cores), c.threads);
    }
}

}  // namespace
}  // namespace qel

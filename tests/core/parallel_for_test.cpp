#include "core/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_logger.h"

namespace qel {
namespace {

// Runs `threads` chunks, each of which waits until all of them have started:
// every thread that takes one holds it, so the distinct threads counted are
// those the call really ran on. `after(caller)` runs in each chunk once all
// have started. The wait is bounded so a pool that is short of threads fails
// the check rather than hanging.
template <typename After>
size_t threads_joining(uint32_t threads, const After& after) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<uint32_t> started{0};
    std::mutex mutex;
    std::set<std::thread::id> seen;
    parallel_for(threads, 1, [&](uint64_t, uint64_t) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(std::this_thread::get_id());
        }
        started.fetch_add(1);
        for (int i = 0; i < 60000 && started.load() < threads; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        after(std::this_thread::get_id() == caller);
    });
    return seen.size();
}

size_t threads_joining(uint32_t threads) {
    return threads_joining(threads, [](bool) {});
}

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

// With more than one thread, the pool really works beside the caller.
TEST(ParallelFor, PoolThreadsWorkBesideTheCaller) {
    if (parallel_thread_count() < 2) GTEST_SKIP() << "one thread on this machine";
    EXPECT_EQ(threads_joining(2), 2u);
}

// The checks below run in a process of their own: the pool is made once per
// process, and the code before these checks ended the process on a throw.
// They print what failed and exit with 1, or exit with 0.
constexpr uint32_t kChildThreads = 4;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(1);
}

void start_child_process() {
    setenv("OMP_NUM_THREADS", "4", 1);
    check(parallel_thread_count() == kChildThreads, "the child asks for four threads");
}

// A chunk on the caller or on pool threads throws once all chunks are taken:
// the first exception reaches the caller after the other chunks finished, and
// the pool works on all its threads again.
void throw_from_a_chunk(bool onCaller) {
    start_child_process();
    std::atomic<uint32_t> finished{0};
    std::string caught;
    try {
        threads_joining(kChildThreads, [&](bool isCaller) {
            if (isCaller == onCaller) throw std::runtime_error(isCaller ? "caller" : "pool thread");
            finished.fetch_add(1);
        });
    } catch (const std::runtime_error& e) {
        caught = e.what();
    }
    check(caught == (onCaller ? "caller" : "pool thread"), "the chunk's exception reaches the caller");
    if (onCaller) check(finished.load() == kChildThreads - 1, "the pool's chunks finish before the throw");
    if (!onCaller) check(finished.load() == 1, "the caller's chunk finishes");
    for (int round = 0; round < 3; ++round) {
        check(threads_joining(kChildThreads) == kChildThreads, "later calls run on every thread");
    }
    std::_Exit(0);
}

TEST(ParallelFor, AThrowingChunkReachesTheCallerAndThePoolStaysUsable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(throw_from_a_chunk(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(throw_from_a_chunk(false), ::testing::ExitedWithCode(0), "");
}

// The system refuses the nth pool thread: the pool keeps those it made, warns
// once, and asks no more on later calls even when threads could be had again.
void refuse_thread(uint32_t nth) {
    test::RecordingLogger log(LOG_WARNING);
    log_globals::override_logger(&log);
    start_child_process();
    fail_pool_thread_start(nth);
    const uint32_t made = nth - 1;
    for (int round = 0; round < 3; ++round) {
        if (made > 0) {
            check(threads_joining(made + 1) == made + 1, "the threads made work beside the caller");
        } else {
            std::mutex mutex;
            std::set<std::thread::id> seen;
            parallel_for(1000, 1, [&](uint64_t, uint64_t) {
                std::lock_guard<std::mutex> lock(mutex);
                seen.insert(std::this_thread::get_id());
            });
            check(seen.size() == 1 && *seen.begin() == std::this_thread::get_id(), "without threads the caller works");
        }
        fail_pool_thread_start(0);
    }
    const std::string said = "work runs on " + std::to_string(made + 1) + " threads.";
    check(log.count_containing(said) == 1 && log.size() == 1, "one warning names the threads that work");
    std::_Exit(0);
}

TEST(ParallelFor, RefusedThreadsLeaveThePoolWithThoseMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(refuse_thread(1), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(refuse_thread(3), ::testing::ExitedWithCode(0), "");
}

// A value that is not a positive integer counts as unset, with one warning.
TEST(ParallelFor, ThreadCountFromTheOpenMpVariable) {
    struct Case {
        const char* value;
        uint32_t cores, threads, warnings;
    };
    test::RecordingLogger log(LOG_WARNING);
    log_globals::override_logger(&log);
    for (const Case& c :
         {Case{nullptr, 8, 8, 0}, Case{"1", 8, 1, 0}, Case{"12", 8, 12, 0}, Case{"4,2", 8, 4, 0},
          Case{" 6 ", 8, 6, 0}, Case{"+3", 8, 3, 0}, Case{"5000", 8, 4096, 0}, Case{"0", 8, 8, 1},
          Case{"-3", 8, 8, 1}, Case{" -1", 8, 8, 1}, Case{"", 8, 8, 1}, Case{"many", 8, 8, 1},
          Case{"3x", 8, 8, 1}, Case{"4 2", 8, 8, 1}, Case{"4294967296", 8, 8, 1},
          Case{"99999999999999999999999", 8, 8, 1}, Case{nullptr, 0, 1, 0}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        log.clear();
        EXPECT_EQ(parallel_threads_from_env(c.value, c.cores), c.threads);
        EXPECT_EQ(log.size(), c.warnings);
    }
    log_globals::reset_logger();
}

}  // namespace
}  // namespace qel

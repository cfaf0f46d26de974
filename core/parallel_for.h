#pragma once
// CPU work split over a small process-wide pool of threads. The caller works
// too and hands out chunks one at a time, so a pool thread that the machine
// does not schedule holds nothing up: the caller waits only for chunks already
// taken. Idle pool threads block on a condition variable and never spin, so
// they cost nothing while other processes hold the cores.
//
// Results must not depend on the split: every item is computed on its own.
// A call made from inside a chunk, or while another thread's call runs, runs
// on the calling thread alone.
//
// When a chunk throws, no further chunk starts, the chunks already taken
// finish, and the first exception is thrown again on the caller. When the
// system gives the pool fewer threads than asked, it works with those it got,
// or on the caller alone.
#include <cstdint>

namespace qel {

// Called with half-open item ranges [begin, end).
using ParallelBody = void (*)(void* context, uint64_t begin, uint64_t end);

// Items [0, count) in chunks of `grain` items (0 counts as 1). One chunk or
// less, or a pool of one thread, runs on the caller alone without waking anyone.
void parallel_for(uint64_t count, uint64_t grain, ParallelBody body, void* context);

template <typename F>
void parallel_for(uint64_t count, uint64_t grain, const F& body) {
    const ParallelBody call = [](void* context, uint64_t begin, uint64_t end) {
        (*static_cast<const F*>(context))(begin, end);
    };
    parallel_for(count, grain, call, const_cast<F*>(&body));
}

// Threads asked to work on a call, the caller included: OMP_NUM_THREADS when
// it names a positive count (users limit CPU work with it), else the cores this
// process may run on. At least 1.
uint32_t parallel_thread_count();

// Caps the threads of later calls (1 runs everything on the caller); 0 lifts
// the cap. For comparing a parallel result with a one-thread run.
void set_parallel_thread_limit(uint32_t threads);

// The thread count an OMP_NUM_THREADS value gives on `cores` cores: its first
// entry when that is a positive integer (at most 4096), else `cores` (at least
// 1). A value set but not a positive integer is ignored with a warning.
uint32_t parallel_threads_from_env(const char* value, uint32_t cores);

// A test's seam: a pool made from now on (the first in a process) fails to
// start its nth thread and every later one, as a system out of threads does
// (0: none fails).
void fail_pool_thread_start(uint32_t nth);

}  // namespace qel

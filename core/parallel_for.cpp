#include "core/parallel_for.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace qel {
namespace {

// Set while this thread runs a chunk: a nested call runs inline.
thread_local bool tInsideChunk = false;

std::atomic<uint32_t> gThreadLimit{0};

uint32_t available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<uint32_t>(count);
    }
    const uint32_t hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

// One call's work; constant while the call is open.
struct Call {
    ParallelBody body = nullptr;
    void* context = nullptr;
    uint64_t count = 0;
    uint64_t grain = 1;
    std::atomic<uint64_t> next{0};
};

void run_chunks(Call& call) {
    tInsideChunk = true;
    for (;;) {
        const uint64_t begin = call.next.fetch_add(call.grain, std::memory_order_relaxed);
        if (begin >= call.count) break;
        const uint64_t end = call.count - begin > call.grain ? begin + call.grain : call.count;
        call.body(call.context, begin, end);
    }
    tInsideChunk = false;
}

// Made on first use and never destroyed: its threads stay blocked in `wake`
// until the process ends. The standard containers are filled once.
struct Pool {
    std::mutex calls;  // one open call at a time; others run inline
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::vector<std::thread> threads;
    Call call;
    uint32_t wanted = 0;   // workers still to join the open call
    uint32_t working = 0;  // workers inside it
    pid_t owner = 0;

    void work() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return wanted > 0; });
            --wanted;
            ++working;
            lock.unlock();
            run_chunks(call);
            lock.lock();
            if (--working == 0) idle.notify_one();
        }
    }
};

std::mutex gPoolMutex;
Pool* gPool = nullptr;

// The pool of this process; a child made by fork has none of its parent's
// threads and gets a pool of its own (the parent's is left behind unused).
Pool* pool() {
    std::lock_guard<std::mutex> lock(gPoolMutex);
    const pid_t self = getpid();
    if (gPool && gPool->owner == self) return gPool;
    Pool* p = new Pool;
    p->owner = self;
    const uint32_t threads = parallel_thread_count();
    p->threads.reserve(threads - 1);
    for (uint32_t i = 1; i < threads; ++i) p->threads.emplace_back([p] { p->work(); });
    for (std::thread& t : p->threads) t.detach();
    gPool = p;
    return p;
}

}  // namespace

uint32_t parallel_threads_from_env(const char* value, uint32_t cores) {
    if (value) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(value, &end, 10);
        const bool number = end != value && (*end == '\0' || *end == ',' || *end == ' ');
        if (number && n > 0 && value[0] != '-') return n > 4096 ? 4096u : static_cast<uint32_t>(n);
    }
    return cores > 0 ? cores : 1;
}

uint32_t parallel_thread_count() {
    static const uint32_t count = parallel_threads_from_env(std::getenv("OMP_NUM_THREADS"), available_cores());
    return count;
}

void set_parallel_thread_limit(uint32_t threads) { gThreadLimit.store(threads, std::memory_order_relaxed); }

void parallel_for(uint64_t count, uint64_t grain, ParallelBody body, void* context) {
    if (count == 0 || !body) return;
    if (grain == 0) grain = 1;
    const uint64_t chunks = count / grain + (count % grain != 0);
    uint32_t threads = parallel_thread_count();
    const uint32_t limit = gThreadLimit.load(std::memory_order_relaxed);
    if (limit > 0 && limit < threads) threads = limit;
    if (chunks <= 1 || threads <= 1 || tInsideChunk) {
        body(context, 0, count);
        return;
    }
    Pool* p = pool();
    std::unique_lock<std::mutex> call(p->calls, std::try_to_lock);
    if (!call.owns_lock()) {
        body(context, 0, count);
        return;
    }
    const uint64_t helpers = chunks - 1 < threads - 1 ? chunks - 1 : threads - 1;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->call.body = body;
        p->call.context = context;
        p->call.count = count;
        p->call.grain = grain;
        p->call.next.store(0, std::memory_order_relaxed);
        p->wanted = static_cast<uint32_t>(helpers);
    }
    for (uint64_t i = 0; i < helpers; ++i) p->wake.notify_one();
    run_chunks(p->call);
    // Workers not yet started stay out; wait only for those inside the call.
    std::unique_lock<std::mutex> lock(p->mutex);
    p->wanted = 0;
    p->idle.wait(lock, [p] { return p->working == 0; });
}

}  // namespace qel

#include "core/parallel_for.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"

namespace qel {
namespace {

constexpr const char* kTag = "ParallelFor";

// Set while this thread runs a chunk: a nested call runs inline.
thread_local bool tInsideChunk = false;

std::atomic<uint32_t> gThreadLimit{0};
std::atomic<uint32_t> gFailThreadStart{0};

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
    // Set by the first chunk that throws: no chunk starts after it. Its
    // exception is written once, by the thread that set the flag.
    std::atomic<bool> failed{false};
    std::exception_ptr error;
};

// Catches what a chunk throws: on a pool thread it would end the process, on
// the caller it would leave while pool threads still read the caller's frame.
void run_chunks(Call& call) {
    tInsideChunk = true;
    try {
        while (!call.failed.load(std::memory_order_relaxed)) {
            const uint64_t begin = call.next.fetch_add(call.grain, std::memory_order_relaxed);
            if (begin >= call.count) break;
            const uint64_t end = call.count - begin > call.grain ? begin + call.grain : call.count;
            call.body(call.context, begin, end);
        }
    } catch (...) {
        if (!call.failed.exchange(true)) call.error = std::current_exception();
    }
    tInsideChunk = false;
}

// Made on first use and never destroyed: its threads stay blocked in `wake`
// until the process ends.
struct Pool {
    std::mutex calls;  // one open call at a time; others run inline
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    uint32_t workers = 0;  // threads started; fewer than asked when the system refused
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

// Starts one pool thread; false when the system has no thread to give.
bool start_worker(Pool* p) {
    const uint32_t fail = gFailThreadStart.load(std::memory_order_relaxed);
    try {
        if (fail > 0 && p->workers + 1 >= fail) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::thread([p] { p->work(); }).detach();
    } catch (const std::exception& e) {  // std::system_error, or no memory for the thread's state
        QEL_LOG_WARNING(kTag, "Could not start a pool thread (%s): work runs on %u threads.", e.what(),
                        p->workers + 1);
        return false;
    }
    ++p->workers;
    return true;
}

// The pool of this process; a child made by fork has none of its parent's
// threads and gets a pool of its own (the parent's is left behind unused).
// Made once: the threads the system gave are kept, and a pool without any
// runs every call on its caller rather than asking again on each.
Pool* pool() {
    std::lock_guard<std::mutex> lock(gPoolMutex);
    const pid_t self = getpid();
    if (gPool && gPool->owner == self) return gPool;
    Pool* p = new Pool;
    p->owner = self;
    const uint32_t threads = parallel_thread_count();
    for (uint32_t i = 1; i < threads; ++i) {
        if (!start_worker(p)) break;
    }
    gPool = p;
    return p;
}

}  // namespace

uint32_t parallel_threads_from_env(const char* value, uint32_t cores) {
    const uint32_t fallback = cores > 0 ? cores : 1;
    if (!value) return fallback;
    // Digits (after a plus at most) with blanks around them: strtoul would take
    // " -1" as the largest number. The first entry of a list counts.
    const char* c = value;
    while (*c == ' ' || *c == '\t') ++c;
    if (*c == '+') ++c;
    uint64_t n = 0;
    const char* digits = c;
    for (; *c >= '0' && *c <= '9' && n <= UINT32_MAX; ++c) n = n * 10 + static_cast<uint64_t>(*c - '0');
    while (*c == ' ' || *c == '\t') ++c;
    if (c == digits || (*c != '\0' && *c != ',') || n == 0 || n > UINT32_MAX) {
        QEL_LOG_WARNING(kTag, "OMP_NUM_THREADS=\"%s\" is not a positive integer: ignored, %u threads.", value,
                        fallback);
        return fallback;
    }
    return n > 4096 ? 4096u : static_cast<uint32_t>(n);
}

void fail_pool_thread_start(uint32_t nth) { gFailThreadStart.store(nth, std::memory_order_relaxed); }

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
    if (p->workers == 0) {
        body(context, 0, count);
        return;
    }
    std::unique_lock<std::mutex> call(p->calls, std::try_to_lock);
    if (!call.owns_lock()) {
        body(context, 0, count);
        return;
    }
    uint64_t helpers = chunks - 1 < threads - 1 ? chunks - 1 : threads - 1;
    if (helpers > p->workers) helpers = p->workers;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->call.body = body;
        p->call.context = context;
        p->call.count = count;
        p->call.grain = grain;
        p->call.next.store(0, std::memory_order_relaxed);
        p->call.failed.store(false, std::memory_order_relaxed);
        p->wanted = static_cast<uint32_t>(helpers);
    }
    for (uint64_t i = 0; i < helpers; ++i) p->wake.notify_one();
    run_chunks(p->call);
    // Workers not yet started stay out; wait only for those inside the call.
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(p->mutex);
        p->wanted = 0;
        p->idle.wait(lock, [p] { return p->working == 0; });
        error = p->call.error;
        p->call.error = nullptr;
    }
    call.unlock();
    // Only now: no pool thread reads the caller's frame any more.
    if (error) std::rethrow_exception(error);
}

}  // namespace qel

#pragma once
// Test seam for the engine's heap: makes chosen requests of the aligned heap
// behind every heap allocator (system, tracking, debug tracking), or of the
// host memory the graphics driver asks for through its callbacks, fail, so
// that out-of-memory paths can be walked one allocation at a time.
//
// Counting is per thread: only the thread that armed the seam counts and fails
// its nth request, so a sweep gives the same run every time whatever pool and
// driver threads do. A size limit applies on every thread, to the engine's own
// requests only. Which requests the count sees is the armed scope's choice:
// the engine's own (the driver's exempt), the driver's, or both in one count.
#include <cstdint>

namespace qel::heap_faults {

enum class EScope : uint32_t {
    Engine,  // the engine's heap requests; the driver's never fail
    Driver,  // host memory the driver asks for, at its callbacks
    All,     // both, in one count
};

// Starts counting the calling thread's requests of `scope`; its nth from now
// fails (1 is the next one). With 0 it only counts.
void fail_heap_allocation(uint64_t nth, EScope scope = EScope::Engine);
// Every engine heap request of more than `bytes` bytes fails, on any thread; 0 disarms.
void fail_heap_allocations_above(uint64_t bytes);
// Requests the arming thread made since it last armed the count.
uint64_t heap_allocation_count();
// Stops the calling thread's count and lifts the size limit.
void reset();

// Whether this engine heap request fails (called by the heap itself).
bool should_fail(uint64_t bytes);
// Whether this request of the driver fails (called by its allocation callbacks).
bool driver_request_fails();

// Marks the driver's host memory: heap requests made inside its scope are the
// driver's, counted by driver_request_fails at the callback instead, and never
// fail at the heap.
class Exemption {
public:
    Exemption();
    ~Exemption();
    Exemption(const Exemption&) = delete;
    Exemption& operator=(const Exemption&) = delete;
};

// Marks a command the driver copies into its command list, whose error paths
// past its first `failable` requests do not survive a failure: they read or
// free through the copy that failed, or drop the command without marking the
// recording failed (seen in the software device). The seam counts those
// requests but never fails them; the engine cannot see or mend such a loss.
// Outside a sweep it costs two thread-local stores.
class FragileDriverCall {
public:
    explicit FragileDriverCall(uint32_t failable);
    ~FragileDriverCall();
    FragileDriverCall(const FragileDriverCall&) = delete;
    FragileDriverCall& operator=(const FragileDriverCall&) = delete;
};

}  // namespace qel::heap_faults

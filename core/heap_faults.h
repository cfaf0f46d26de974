#pragma once
// Test seam for the engine's heap: makes chosen requests of the aligned heap
// behind every heap allocator (system, tracking, debug tracking) fail, so that
// out-of-memory paths can be walked one allocation at a time.
//
// Counting is per thread: only the thread that armed the seam counts and fails
// its nth request, so a sweep gives the same run every time whatever pool and
// driver threads do. A size limit applies on every thread. Host memory that the
// graphics driver asks for through its callbacks is exempt: the seam tests the
// engine, not the driver.
#include <cstdint>

namespace qel::heap_faults {

// Starts counting the calling thread's heap requests; its nth from now fails (1
// is the next one). With 0 it only counts.
void fail_heap_allocation(uint64_t nth);
// Every heap request of more than `bytes` bytes fails, on any thread; 0 disarms.
void fail_heap_allocations_above(uint64_t bytes);
// Heap requests the arming thread made since it last armed the count.
uint64_t heap_allocation_count();
// Stops the count and disarms both.
void reset();

// Whether this request fails (called by the heap itself).
bool should_fail(uint64_t bytes);

// Requests made inside its scope never fail (the driver's own host memory).
class Exemption {
public:
    Exemption();
    ~Exemption();
    Exemption(const Exemption&) = delete;
    Exemption& operator=(const Exemption&) = delete;
};

}  // namespace qel::heap_faults

// The heap's failure seam: two relaxed loads on the hot path when it is unarmed.
#include "core/heap_faults.h"

#include <atomic>

namespace qel::heap_faults {

namespace {

// Threads counting now; the hot path reads one word to see that nothing is armed.
std::atomic<uint32_t> gCountingThreads{0};
std::atomic<uint64_t> gAbove{0};
thread_local uint64_t tCount = 0;
thread_local uint64_t tFailAt = 0;
thread_local bool tCounting = false;
thread_local uint32_t tExempt = 0;

}  // namespace

void fail_heap_allocation(uint64_t nth) {
    tCount = 0;
    tFailAt = nth;
    if (!tCounting) gCountingThreads.fetch_add(1);
    tCounting = true;
}

void fail_heap_allocations_above(uint64_t bytes) { gAbove.store(bytes); }

uint64_t heap_allocation_count() { return tCount; }

void reset() {
    tFailAt = 0;
    if (tCounting) gCountingThreads.fetch_sub(1);
    tCounting = false;
    gAbove.store(0);
}

bool should_fail(uint64_t bytes) {
    const uint64_t above = gAbove.load(std::memory_order_relaxed);
    if ((gCountingThreads.load(std::memory_order_relaxed) == 0 && above == 0) || tExempt) return false;
    if (above && bytes > above) return true;
    if (!tCounting) return false;
    return ++tCount == tFailAt;
}

Exemption::Exemption() { ++tExempt; }
Exemption::~Exemption() { --tExempt; }

}  // namespace qel::heap_faults

// The heap's failure seam: one relaxed load on the hot path when it is unarmed.
#include "core/heap_faults.h"

#include <atomic>

namespace qel::heap_faults {

namespace {

std::atomic<bool> gArmed{false};
std::atomic<uint64_t> gAbove{0};
thread_local uint64_t tCount = 0;
thread_local uint64_t tFailAt = 0;
thread_local bool tCounting = false;
thread_local uint32_t tExempt = 0;

void update_armed() { gArmed.store(tCounting || gAbove.load() != 0); }

}  // namespace

void fail_heap_allocation(uint64_t nth) {
    tCount = 0;
    tFailAt = nth;
    tCounting = true;
    update_armed();
}

void fail_heap_allocations_above(uint64_t bytes) {
    gAbove.store(bytes);
    update_armed();
}

uint64_t heap_allocation_count() { return tCount; }

void reset() {
    tFailAt = 0;
    tCounting = false;
    gAbove.store(0);
    gArmed.store(false);
}

bool should_fail(uint64_t bytes) {
    if (!gArmed.load(std::memory_order_relaxed) || tExempt) return false;
    const uint64_t above = gAbove.load(std::memory_order_relaxed);
    if (above && bytes > above) return true;
    if (!tCounting) return false;
    return ++tCount == tFailAt;
}

Exemption::Exemption() { ++tExempt; }
Exemption::~Exemption() { --tExempt; }

}  // namespace qel::heap_faults

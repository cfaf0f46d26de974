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
thread_local EScope tScope = EScope::Engine;
thread_local uint32_t tExempt = 0;
thread_local bool tFragile = false;       // inside a marked driver call
thread_local uint32_t tFailable = 0;      // its first requests that may fail
thread_local uint32_t tCallRequests = 0;  // driver requests the marked call made so far

bool counts(EScope request) { return tScope == EScope::All || tScope == request; }

// Every failed request passes here: where a debugger stops to see who asked.
[[gnu::noinline]] bool failing_now() {
    asm volatile("");
    return true;
}

}  // namespace

void fail_heap_allocation(uint64_t nth, EScope scope) {
    tCount = 0;
    tFailAt = nth;
    tScope = scope;
    if (!tCounting) gCountingThreads.fetch_add(1);
    tCounting = true;
}

void fail_heap_allocations_above(uint64_t bytes) { gAbove.store(bytes); }

uint64_t heap_allocation_count() { return tCount; }

void reset() {
    tFailAt = 0;
    if (tCounting) gCountingThreads.fetch_sub(1);
    tCounting = false;
    tScope = EScope::Engine;
    gAbove.store(0);
}

bool should_fail(uint64_t bytes) {
    const uint64_t above = gAbove.load(std::memory_order_relaxed);
    if ((gCountingThreads.load(std::memory_order_relaxed) == 0 && above == 0) || tExempt) return false;
    if (above && bytes > above) return true;
    if (!tCounting || !counts(EScope::Engine)) return false;
    return ++tCount == tFailAt && failing_now();
}

bool driver_request_fails() {
    if (gCountingThreads.load(std::memory_order_relaxed) == 0) return false;
    if (!tCounting || !counts(EScope::Driver)) return false;
    const bool fragile = tFragile && ++tCallRequests > tFailable;
    return ++tCount == tFailAt && !fragile && failing_now();
}

Exemption::Exemption() { ++tExempt; }
Exemption::~Exemption() { --tExempt; }

FragileDriverCall::FragileDriverCall(uint32_t failable) {
    tFragile = true;
    tFailable = failable;
    tCallRequests = 0;
}
FragileDriverCall::~FragileDriverCall() { tFragile = false; }

}  // namespace qel::heap_faults

// Core containers and allocators against their standard counterparts:
//   HashMap vs std::unordered_map (64-bit keys: insert, lookup hits and misses),
//   string interning (new and already stored texts),
//   LinearAllocator vs malloc/free.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/hash_map.h"
#include "core/linear_allocator.h"
#include "core/memory_globals.h"
#include "core/string_cache.h"
#include "core/system_allocator.h"

namespace {

// Allocator handed to every HashMap below; as a namespace-scope object it outlives every map the
// benchmarks create.
qel::SystemAllocator gHeap;

// Random 64-bit keys, or (seed 0) the dense ids 1..n that counters hand out.
std::vector<uint64_t> random_keys(size_t n, uint64_t seed) {
    // The generator is seeded even in the dense case but is then never drawn from. For n = 3, seed
    // 0 gives 1, 2, 3, and any other seed gives three draws from a fixed stream, so a seed yields
    // the same keys on every run.
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> keys(n);
    uint64_t next = 1;
    for (auto& k : keys) k = seed ? rng() : next++;
    return keys;
}

// ---- HashMap vs std::unordered_map -------------------------------------------

void BM_HashMap_Insert(benchmark::State& state) {
    const auto keys = random_keys(static_cast<size_t>(state.range(0)), 1);
    // The map is built inside the timed loop, so each iteration measures growth from empty plus
    // destruction, not inserts into a warm table.
    for (auto _ : state) {
        qel::HashMap<uint64_t, uint64_t> map(&gHeap);
        for (uint64_t k : keys) map[k] = k;
        // Reading the count after the loop keeps the inserts from being discarded as dead work.
        benchmark::DoNotOptimize(map.mUsed);
    }
    // Throughput is counted per key: iterations times the key count, e.g. 10 iterations at 1 << 16
    // keys count 655,360 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_StdUnorderedMap_Insert(benchmark::State& state) {
    const auto keys = random_keys(static_cast<size_t>(state.range(0)), 1);
    // Built per iteration for the same reason as the HashMap case.
    for (auto _ : state) {
        std::unordered_map<uint64_t, uint64_t> map;
        for (uint64_t k : keys) map[k] = k;
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Lookups of present keys in an order unrelated to insertion.
void BM_HashMap_LookupHit(benchmark::State& state) {
    // range(1) is the seed, so 2 selects random keys and 0 the dense ids 1..n.
    const auto keys = random_keys(static_cast<size_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
    qel::HashMap<uint64_t, uint64_t> map(&gHeap);
    for (uint64_t k : keys) map[k] = k;
    auto probes = keys;
    // A fixed shuffle seed gives both containers the same probe order on every run, unrelated to
    // insertion order.
    std::shuffle(probes.begin(), probes.end(), std::mt19937_64(3));
    for (auto _ : state) {
        uint64_t sum = 0;
        // find_index is used directly as an index with no not-found check, since every probe is
        // one of the inserted keys.
        for (uint64_t k : probes) sum += map.mEntries[map.find_index(k)].value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_StdUnorderedMap_LookupHit(benchmark::State& state) {
    const auto keys = random_keys(static_cast<size_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
    std::unordered_map<uint64_t, uint64_t> map;
    for (uint64_t k : keys) map[k] = k;
    auto probes = keys;
    std::shuffle(probes.begin(), probes.end(), std::mt19937_64(3));
    for (auto _ : state) {
        uint64_t sum = 0;
        // find is dereferenced without comparing to end() for the same reason.
        for (uint64_t k : probes) sum += map.find(k)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_HashMap_LookupMiss(benchmark::State& state) {
    // Two seeds give two unrelated streams; the second supplies lookup keys that were not
    // inserted.
    const auto keys = random_keys(static_cast<size_t>(state.range(0)), 2);
    const auto absent = random_keys(static_cast<size_t>(state.range(0)), 4);
    qel::HashMap<uint64_t, uint64_t> map(&gHeap);
    for (uint64_t k : keys) map[k] = k;
    for (auto _ : state) {
        uint64_t found = 0;
        // Counting hits makes each comparison part of the result; a key of the second stream that
        // happens to equal an inserted one is counted.
        for (uint64_t k : absent) found += map.find_index(k) != map.kNotFound;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_StdUnorderedMap_LookupMiss(benchmark::State& state) {
    const auto keys = random_keys(static_cast<size_t>(state.range(0)), 2);
    const auto absent = random_keys(static_cast<size_t>(state.range(0)), 4);
    std::unordered_map<uint64_t, uint64_t> map;
    for (uint64_t k : keys) map[k] = k;
    for (auto _ : state) {
        uint64_t found = 0;
        for (uint64_t k : absent) found += map.find(k) != map.end();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Map sizes of 1,024, 65,536 and 1,048,576 keys.
#define QEL_MAP_SIZES ->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)
BENCHMARK(BM_HashMap_Insert) QEL_MAP_SIZES;
BENCHMARK(BM_StdUnorderedMap_Insert) QEL_MAP_SIZES;
// Second argument: 2 = random keys, 0 = dense ids.
#define QEL_LOOKUP_CASES ->ArgsProduct({{1 << 10, 1 << 16, 1 << 20}, {2, 0}})
// Each lookup-hit benchmark runs 3 sizes times 2 key kinds, 6 cases.
BENCHMARK(BM_HashMap_LookupHit) QEL_LOOKUP_CASES;
BENCHMARK(BM_StdUnorderedMap_LookupHit) QEL_LOOKUP_CASES;
BENCHMARK(BM_HashMap_LookupMiss) QEL_MAP_SIZES;
BENCHMARK(BM_StdUnorderedMap_LookupMiss) QEL_MAP_SIZES;

// ---- string interning -----------------------------------------------------------

std::vector<std::string> asset_names(size_t n) {
    std::vector<std::string> names(n);
    // Distinct texts that differ only in the number, e.g. i = 7 gives
    // assets/models/part_7/Mesh.gltf.
    for (size_t i = 0; i < n; ++i) names[i] = "assets/models/part_" + std::to_string(i) + "/Mesh.gltf";
    return names;
}

// Texts seen for the first time: hash, insert, copy.
void BM_StringCache_InternNew(benchmark::State& state) {
    const auto names = asset_names(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // A fresh cache per iteration, so every text is new to it on each pass.
        qel::StringCache cache(qel::memory_globals::system_allocator());
        for (const auto& n : names) benchmark::DoNotOptimize(cache.intern(n.c_str()));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Texts already stored: one hash and one lookup each.
void BM_StringCache_InternExisting(benchmark::State& state) {
    const auto names = asset_names(static_cast<size_t>(state.range(0)));
    qel::StringCache cache(qel::memory_globals::system_allocator());
    // Filled before the timed loop, so the loop interns only texts already stored.
    for (const auto& n : names) cache.intern(n.c_str());
    for (auto _ : state) {
        for (const auto& n : names) benchmark::DoNotOptimize(cache.intern(n.c_str()));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_StringCache_InternCaseInsensitive(benchmark::State& state) {
    const auto names = asset_names(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        qel::StringCache cache(qel::memory_globals::system_allocator());
        // The same first-sight workload as InternNew, with intern's last argument set to true.
        for (const auto& n : names) benchmark::DoNotOptimize(cache.intern(n.c_str(), 0, 0, true));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_StringCache_InternNew)->Arg(1 << 12);
BENCHMARK(BM_StringCache_InternExisting)->Arg(1 << 12);
BENCHMARK(BM_StringCache_InternCaseInsensitive)->Arg(1 << 12);

// ---- linear allocator vs malloc ---------------------------------------------------

// A frame's worth of small scratch blocks, released together.
void BM_LinearAllocator_Frame(benchmark::State& state) {
    qel::LinearAllocator* linear = qel::memory_globals::thread_linear_allocator();
    const int64_t count = state.range(0);
    for (auto _ : state) {
        // The offset is saved so the whole frame can be dropped in one step, leaving the thread's
        // allocator as it was before the iteration.
        const uint32_t mark = linear->mOffset;
        for (int64_t i = 0; i < count; ++i) {
            // Sizes cycle through seven values, 16 to 160 bytes in steps of 24; i = 10 gives 10 %
            // 7 = 3, so 16 + 72 = 88 bytes, 8-byte aligned.
            void* p = linear->allocate(16 + static_cast<uint64_t>(i % 7) * 24, 8);
            benchmark::DoNotOptimize(p);
        }
        linear->reset(mark);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void BM_Malloc_Frame(benchmark::State& state) {
    const int64_t count = state.range(0);
    // The pointer array is allocated once outside the timed loop, so only malloc and free are
    // measured.
    std::vector<void*> blocks(static_cast<size_t>(count));
    for (auto _ : state) {
        for (int64_t i = 0; i < count; ++i) {
            blocks[static_cast<size_t>(i)] = std::malloc(16 + static_cast<size_t>(i % 7) * 24);
            benchmark::DoNotOptimize(blocks[static_cast<size_t>(i)]);
        }
        // Each block is freed on its own, the counterpart of the single reset in the linear case.
        for (void* p : blocks) std::free(p);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

BENCHMARK(BM_LinearAllocator_Frame)->Arg(1 << 10)->Arg(1 << 14);
BENCHMARK(BM_Malloc_Frame)->Arg(1 << 10)->Arg(1 << 14);

}  // namespace

int main(int argc, char** argv) {
    // The same start-up as a module: process allocator and this thread's scratch.
    qel::memory_globals::initialize(qel::SystemAllocatorType_Track);
    // Gives this thread the linear allocator that BM_LinearAllocator_Frame draws from.
    qel::memory_globals::register_thread();

    benchmark::Initialize(&argc, argv);
    // Returns 1 when an argument is not one the benchmark library knows.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    qel::memory_globals::unregister_thread();
    // The leak check is read before shutdown, and the exit code is 1 when it reports a leak, so a
    // leaking run fails even when every benchmark ran.
    const bool clean = qel::memory_globals::no_leaks();
    qel::memory_globals::shutdown();
    if (!clean) std::fprintf(stderr, "core_benchmark: memory leak detected.\n");
    return clean ? 0 : 1;
}

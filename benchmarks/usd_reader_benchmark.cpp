// The USD reader on one stage named by QEL_USD_BENCH_STAGE: open and compose
// it, then read what mesh import reads of every Mesh (points, topology,
// normals, texture coordinates, world transform, bound material). The same
// work done by the reference reader is timed by benchmarks/usd_reader_peer.py,
// which runs this program in the same run and prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "importers/usd/usd_geom.h"
#include "importers/usd/usd_shade.h"
#include "importers/usd/usd_stage.h"

namespace {

void BM_UsdOpenAndReadMeshes(benchmark::State& state) {
    const char* path = std::getenv("QEL_USD_BENCH_STAGE");
    if (!path) {
        state.SkipWithError("QEL_USD_BENCH_STAGE names no stage");
        return;
    }
    size_t values = 0;
    for (auto _ : state) {
        std::string error;
        auto stage = qel::usd::Stage::open(path, error);
        if (!stage) {
            state.SkipWithError(error.c_str());
            return;
        }
        qel::usd::XformCache xforms(*stage);
        for (const std::string& prim : stage->traverse()) {
            if (stage->type_name(prim) != "Mesh") continue;
            values += stage->attribute(prim, "points").value.numbers.size();
            values += stage->attribute(prim, "faceVertexCounts").value.numbers.size();
            values += stage->attribute(prim, "faceVertexIndices").value.numbers.size();
            values += stage->attribute(prim, "normals").value.numbers.size();
            qel::usd::Primvar st;
            if (qel::usd::read_primvar(*stage, prim, "st", st)) values += st.values.numbers.size();
            benchmark::DoNotOptimize(xforms.local_to_world(prim));
            benchmark::DoNotOptimize(qel::usd::compute_bound_material(*stage, prim));
        }
    }
    state.counters["values"] = double(values) / double(state.iterations());
}
BENCHMARK(BM_UsdOpenAndReadMeshes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Loading a 100k-triangle glTF model through the mesh kind's steps (import,
// smoothing, tangents, meshlets), and in the same run the same file through
// trimesh.load in the reference tools' python; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "asset_db/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "importers/mesh_loader.h"
#include "processing/mesh_asset.h"

namespace {

constexpr int kGridQuads = 224;  // 2 * 224^2 = 100352 triangles
// Path of the generated model, set in main before the benchmarks run; all three benchmarks read
// the same file.
std::string gModel;
// Seconds per load, filled by RatioReporter for the two qel benchmarks and by BM_TrimeshLoad for
// trimesh; main prints a ratio only when both of its figures are above zero.
double gOurSeconds = 0.0;
double gTrimeshSeconds = 0.0;
double gImportSeconds = 0.0;

// Each benchmark call builds memory globals, string cache and asset database with the mesh loader
// registered, and tears them down in reverse order when the call ends.
struct Engine {
    Engine() {
        qel::memory_globals::initialize(qel::SystemAllocatorType_Track);
        qel::memory_globals::register_thread();
        qel::Singleton<qel::StringCache>::create(qel::memory_globals::system_allocator());
        qel::Singleton<qel::AssetDB>::create(qel::memory_globals::system_allocator());
        qel::register_mesh_loader(*qel::Singleton<qel::AssetDB>::get());
    }
    ~Engine() {
        qel::Singleton<qel::AssetDB>::destroy();
        qel::Singleton<qel::StringCache>::destroy();
        qel::memory_globals::unregister_thread();
        qel::memory_globals::shutdown();
    }
};

void BM_LoadGltfMeshSteps(benchmark::State& state) {
    Engine engine;
    qel::AssetDB& db = *qel::Singleton<qel::AssetDB>::get();
    uint32_t triangles = 0;
    for (auto _ : state) {
        // Each iteration acquires the mesh, checks that it is Ready before reading it, then
        // releases it, so every acquire is paired with its own release.
        const qel::AssetRef ref = db.acquire(gModel.c_str(), qel::EAssetType::Mesh, -1, {},
                                             qel::asset_flags::kMeshSmooth, true);
        const qel::AssetRecord* record = db.find_record(ref);
        if (record->status != qel::EAssetStatus::Ready) {
            state.SkipWithError("the model did not load");
            break;
        }
        // The index count over three gives the triangle slots, e.g. 301056 indices for 100352
        // triangles; the counter keeps the last pass's value.
        triangles = static_cast<const qel::MeshAsset*>(record->params.data)->indices.size() / 3;
        db.release(ref, true);
    }
    state.counters["triangle_slots"] = triangles;
    gOurSeconds = 0.0;
}

// The import alone (parse, bake nodes, de-duplicate), for comparison with the peer's load.
void BM_ImportGltfOnly(benchmark::State& state) {
    Engine engine;
    for (auto _ : state) {
        qel::AssetRecord record;
        record.kind = qel::EAssetType::Mesh;
        record.fileType = qel::EAssetFileType::Glb;
        // load_mesh runs only after read_mesh succeeds, because || stops at the first failure, and
        // either failure skips the benchmark.
        if (qel::read_mesh(gModel.c_str(), &record, 0, 0) != qel::EAssetResult::Success ||
            qel::load_mesh(gModel.c_str(), &record, 0, 0) != qel::EAssetResult::Success) {
            state.SkipWithError("the model did not import");
            break;
        }
        auto* mesh = static_cast<qel::MeshAsset*>(record.params.data);
        benchmark::DoNotOptimize(mesh->vertices.data());
        // The imported mesh is freed through the allocator stored on it, so passes do not
        // accumulate meshes.
        mesh->allocator->make_delete(mesh);
    }
    // The material named gltf:<path>:surface is released while this call's AssetDB still exists,
    // before engine's destructor destroys it.
    qel::Singleton<qel::AssetDB>::get()->release(
        qel::make_asset_ref(("gltf:" + gModel + ":surface").c_str(), qel::EAssetType::Material), true);
}

void BM_TrimeshLoad(benchmark::State& state) {
    const std::string command = std::string(QEL_REFERENCE_PYTHON) + " " + QEL_SOURCE_DIR +
                                "/benchmarks/importers/trimesh_load.py " + gModel + " 5";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        double seconds = 0.0;
        unsigned faces = 0;
        if (!pipe || std::fscanf(pipe, "%lf %u", &seconds, &faces) != 2) {
            if (pipe) pclose(pipe);
            state.SkipWithError("trimesh (tools/setup.sh installs it into .deps/venv) did not run");
            break;
        }
        pclose(pipe);
        // With UseManualTime the script's own seconds are reported, leaving python start-up out;
        // the last of the three iterations is kept for the ratio.
        state.SetIterationTime(seconds);
        state.counters["faces"] = faces;
        gTrimeshSeconds = seconds;
    }
}

BENCHMARK(BM_LoadGltfMeshSteps)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ImportGltfOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TrimeshLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Keeps the mean time of our benchmark for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Real time is kept, to set against the manual time trimesh reports; names are matched
            // by prefix because arguments may follow them.
            if (run.benchmark_name().rfind("BM_LoadGltfMeshSteps", 0) == 0 && run.iterations > 0) {
                gOurSeconds = run.GetAdjustedRealTime() / 1e3;  // reported in milliseconds
            }
            if (run.benchmark_name().rfind("BM_ImportGltfOnly", 0) == 0 && run.iterations > 0) {
                gImportSeconds = run.GetAdjustedRealTime() / 1e3;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The grid size is part of the file name, e.g. /tmp/qel_bench_grid_224.glb, and the file is
    // written again on every start.
    gModel = "/tmp/qel_bench_grid_" + std::to_string(kGridQuads) + ".glb";
    const std::string make = "python3 " + std::string(QEL_SOURCE_DIR) + "/benchmarks/importers/make_gltf_grid.py " +
                             std::to_string(kGridQuads) + " " + gModel;
    // A non-zero status from the generator script ends the program before any benchmark runs.
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not write %s\n", gModel.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (gOurSeconds > 0.0 && gTrimeshSeconds > 0.0) {
        std::printf("glTF %d triangles: qel (import, smoothing, tangents, meshlets) %.1f ms, trimesh.load %.1f ms, "
                    "trimesh / qel = %.2f\n",
                    2 * kGridQuads * kGridQuads, gOurSeconds * 1e3, gTrimeshSeconds * 1e3,
                    gTrimeshSeconds / gOurSeconds);
    }
    if (gImportSeconds > 0.0 && gTrimeshSeconds > 0.0) {
        std::printf("import alone: qel %.1f ms, trimesh / qel = %.2f\n", gImportSeconds * 1e3,
                    gTrimeshSeconds / gImportSeconds);
    }
    return 0;
}

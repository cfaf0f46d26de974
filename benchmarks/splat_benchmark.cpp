// Gaussian splats on the software device: a whole 512 x 512 frame of as many
// as the device binds in one storage buffer, up to one million (932,067 on
// the software device), through the rendering server (keys, GPU sort,
// projection, draw, composite, post-processing); and the GPU radix sort of one
// million keys with their payload beside std::sort of the same pairs on one
// CPU thread, in the same run. The keys are what the splatting pass sorts:
// the bits of positive float distances. A scene or device that does not start
// skips the benchmarks that need it, with the reason.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "asset_db/scene_json.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "render/passes/gaussian_splatting_pass.h"
#include "render/passes/gpu_radix_sort.h"
#include "render/rendering_server.h"
#include "render/scene/gpu_records.h"
#include "render/transient_pool.h"

namespace qel {
namespace {

constexpr uint32_t kSize = 512;
constexpr uint32_t kSplats = 1u << 20;  // keys of the sort, and the most splats the frame draws

// The splats of the frame: the splat array is bound whole as one storage buffer.
uint32_t frame_splats(const DeviceLimits& limits) {
    const uint64_t fit = limits.maxStorageBufferBytes / sizeof(GpuSplat);
    return uint32_t(std::min<uint64_t>({kSplats, fit, GaussianSplattingPass::kMaxSplats}));
}

// A trained-layout PLY of degree 0: small gaussians filling a cube before the camera.
bool write_ply(const std::string& path, uint32_t count) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "ply\nformat binary_little_endian 1.0\nelement vertex %u\n", count);
    for (const char* name : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2",
                             "rot_0", "rot_1", "rot_2", "rot_3"})
        std::fprintf(f, "property float %s\n", name);
    std::fprintf(f, "end_header\n");
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> row(14);
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i) {
        for (int k = 0; k < 3; ++k) row[k] = unit(random);
        for (int k = 3; k < 6; ++k) row[k] = 1.5f * unit(random);
        row[6] = 2.0f * unit(random);
        for (int k = 7; k < 10; ++k) row[k] = std::log(0.012f + 0.008f * unit(random));
        for (int k = 10; k < 14; ++k) row[k] = unit(random) + (k == 10 ? 2.0f : 0.0f);
        ok = std::fwrite(row.data(), 4, row.size(), f) == row.size();
    }
    return std::fclose(f) == 0 && ok;
}

struct Bench {
    Bench() {
        memory_globals::initialize(SystemAllocatorType_Track);
        memory_globals::register_thread();
        Allocator* a = memory_globals::system_allocator();
        Singleton<StringCache>::create(a);
        dir = (std::filesystem::temp_directory_path() / "qel_splat_benchmark").string();
        std::filesystem::create_directories(dir);

        // The server sets the graphics backend itself.
        server = new RenderingServer(a);
        RenderingServerStartupParams params;
        params.width = params.height = kSize;
        params.resourcesPath = QEL_ASSETS_DIR;
        if (!server->startup(params)) {
            failure = "the rendering server did not start";
            return;
        }
        device = server->device();
        start_sort();
        start_scene();
    }
    ~Bench() {
        if (sort) sort->release();
        delete sort;
        if (pool) pool->shutdown();
        delete pool;
        for (GraphicsBuffer* b : {staging, keyBuffer, payloadBuffer})
            if (b) backend::destroy_graphics_buffer(b);
        if (cmd) backend::destroy_command_buffer(cmd);
        if (server) {
            if (server->scene()) server->unload_scene();
            server->shutdown();
            delete server;
        }
        if (GraphicsAPI::get().backend != EGraphicsBackend::None) GraphicsAPI::reset_backend();
        Singleton<StringCache>::destroy();
        memory_globals::unregister_thread();
        memory_globals::shutdown();
        std::filesystem::remove_all(dir);
    }

    // The sort's own keys: distances as float bits with their indices.
    void start_sort() {
        queue = backend::request_command_queue(device, ECommandBufferType::Graphics, 0);
        cmd = backend::create_command_buffer(device, ECommandBufferType::Graphics);
        pool = new TransientPool(memory_globals::system_allocator());
        pool->init(device, 8, 8);
        sort = new GpuRadixSort(memory_globals::system_allocator());
        std::mt19937 random(11);
        std::uniform_real_distribution<float> distance(0.5f, 8.0f);
        keys.resize(kSplats);
        for (uint32_t i = 0; i < kSplats; ++i) {
            const float d = distance(random);
            std::memcpy(&keys[i], &d, 4);
        }
        const uint64_t bytes = uint64_t(kSplats) * 4;
        staging = backend::create_graphics_buffer(device, 2 * bytes, 4, EGraphicsBufferType::Upload,
                                                  EGraphicsBufferFlags::None, "sort input");
        keyBuffer = backend::create_graphics_buffer(device, bytes, 4, EGraphicsBufferType::GPU,
                                                    EGraphicsBufferFlags::None, "keys");
        payloadBuffer = backend::create_graphics_buffer(device, bytes, 4, EGraphicsBufferType::GPU,
                                                        EGraphicsBufferFlags::None, "payload");
        if (!queue || !cmd || !staging || !keyBuffer || !payloadBuffer || !sort->init(device)) {
            sortFailure = "the sort's buffers or programs could not be made";
            return;
        }
        std::vector<uint32_t> indices(kSplats);
        for (uint32_t i = 0; i < kSplats; ++i) indices[i] = i;
        if (!backend::set_buffer_data(staging, keys.data(), bytes, 0) ||
            !backend::set_buffer_data(staging, indices.data(), bytes, bytes)) {
            sortFailure = "the sort's input could not be staged";
            return;
        }
        // The device compiles programs at their first use: warm up.
        const bool restored = restore();
        backend::reset_command_buffer(cmd);
        const bool sorted = sort->sort({pool, kSplats, cmd, keyBuffer, payloadBuffer});
        const bool ran = submit();
        if (!sorted) sortFailure = "the sort refused its keys";
        else if (!restored || !ran) sortFailure = "the warm-up sort did not run";
    }

    void start_scene() {
        splats = frame_splats(backend::get_device_limits(device));
        const std::string ply = dir + "/splats.ply";
        if (!write_ply(ply, splats)) {
            failure = "the splat file could not be written";
            return;
        }
        SceneAsset scene(memory_globals::system_allocator());
        LightFieldAsset field;
        field.uuid = 1;
        field.uri = Singleton<StringCache>::get()->intern(ply.c_str());
        CameraAsset camera;
        camera.position = float3(0.0f, 0.0f, 4.0f);
        camera.resolution = {kSize, kSize};
        if (!scene.lightFieldArray.push_back(field) || !scene.cameraArray.push_back(camera)) {
            failure = "no memory for the benchmark scene";
            return;
        }
        const std::string scenePath = dir + "/scene.json";
        if (!write_scene_json_file(scene, scenePath.c_str(), true) || !server->load_scene(scenePath.c_str())) {
            failure = "the benchmark scene did not load";
            return;
        }
        // The device compiles programs at their first use: warm up.
        if (!server->render_frame(0)) failure = "the first frame was not rendered";
    }

    // False when the recorded work did not run.
    bool submit() {
        backend::close_command_buffer(cmd);
        return backend::submit_command_buffer(queue, cmd) && backend::wait_command_queue(queue);
    }
    // Puts the unsorted keys and their indices back.
    bool restore() {
        const uint64_t bytes = uint64_t(kSplats) * 4;
        backend::reset_command_buffer(cmd);
        backend::cmdb_copy_buffer(cmd, staging, 0, keyBuffer, 0, bytes);
        backend::cmdb_copy_buffer(cmd, staging, bytes, payloadBuffer, 0, bytes);
        return submit();
    }

    std::string dir;
    const char* failure = nullptr;      // why the frame cannot run
    const char* sortFailure = nullptr;  // why the GPU sort cannot run
    uint32_t splats = 0;
    RenderingServer* server = nullptr;
    VulkanDevice* device = nullptr;
    CommandQueue* queue = nullptr;
    CommandBuffer* cmd = nullptr;
    TransientPool* pool = nullptr;
    GpuRadixSort* sort = nullptr;
    GraphicsBuffer* staging = nullptr;
    GraphicsBuffer* keyBuffer = nullptr;
    GraphicsBuffer* payloadBuffer = nullptr;
    std::vector<uint32_t> keys;
};

// CPU time of every thread of the process: the software device's worker
// threads included, which wall time on a loaded machine hides.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

Bench& bench() {
    static Bench b;
    return b;
}

void BM_SplatFrame512(benchmark::State& state) {
    Bench& b = bench();
    if (b.failure) {
        state.SkipWithError(b.failure);
        return;
    }
    for (auto _ : state)
        if (!b.server->render_frame(0)) {
            state.SkipWithError("the frame was not rendered");
            break;
        }
    state.counters["splats"] = b.splats;
}
BENCHMARK(BM_SplatFrame512)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GpuRadixSort1M(benchmark::State& state) {
    Bench& b = bench();
    const char* failure = !b.device ? b.failure : b.sortFailure;
    if (failure) {
        state.SkipWithError(failure);
        return;
    }
    double cpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool restored = b.restore();
        backend::reset_command_buffer(b.cmd);
        const double start = process_cpu_seconds();
        state.ResumeTiming();
        b.sort->sort({b.pool, kSplats, b.cmd, b.keyBuffer, b.payloadBuffer});
        if (!restored || !b.submit()) {
            state.SkipWithError("a submission did not run");
            break;
        }
        cpu += process_cpu_seconds() - start;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSplats);
    state.counters["all_threads_cpu_ms"] = 1e3 * cpu / double(state.iterations());
}
BENCHMARK(BM_GpuRadixSort1M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StdSort1M(benchmark::State& state) {
    Bench& b = bench();
    if (b.keys.size() != kSplats) {
        state.SkipWithError(b.failure ? b.failure : "the keys were not made");
        return;
    }
    std::vector<std::pair<uint32_t, uint32_t>> input(kSplats), pairs;
    for (uint32_t i = 0; i < kSplats; ++i) input[i] = {b.keys[i], i};
    double cpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        pairs = input;
        const double start = process_cpu_seconds();
        state.ResumeTiming();
        std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        benchmark::DoNotOptimize(pairs.data());
        cpu += process_cpu_seconds() - start;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSplats);
    state.counters["all_threads_cpu_ms"] = 1e3 * cpu / double(state.iterations());
}
BENCHMARK(BM_StdSort1M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qel

BENCHMARK_MAIN();

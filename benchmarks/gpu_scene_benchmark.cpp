// Building and updating the GPU scene for 10,000 instances of 100 meshes on
// the software device: the CPU gather alone, the gather plus upload (buffers,
// bottom- and top-level builds), and one frame's update (entity transforms,
// uploads, top-level rebuild, submission) with one instance or all of them moving.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/memory_globals.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "render/scene/rendering_scene.h"
#include "scene_fixture.h"

namespace qel {
namespace {

constexpr uint32_t kMeshes = 100;
constexpr uint32_t kInstances = 10000;

// Shared fixture: memory globals, the string cache and asset database singletons, a device with
// one graphics queue and command buffer, 100 sphere meshes, 10,000 mesh entities, a camera, and
// the RenderingScene under test. The destructor tears these down in reverse order.
struct Bench {
    Bench() {
        memory_globals::initialize(SystemAllocatorType_Track);
        memory_globals::register_thread();
        Singleton<StringCache>::create(memory_globals::system_allocator());
        Singleton<AssetDB>::create(memory_globals::system_allocator());
        GraphicsAPI::set_backend(EGraphicsBackend::Vulkan);
        device = backend::create_device(EDeviceSelection::Best, 0);
        queue = backend::request_command_queue(device, ECommandBufferType::Graphics, 0);
        cmd = backend::create_command_buffer(device, ECommandBufferType::Graphics);
        Allocator* a = memory_globals::system_allocator();
        assets = new test::TestAssets(a);
        instance = new SceneInstance(a);
        AssetRef meshes[kMeshes];
        for (uint32_t m = 0; m < kMeshes; ++m) {
            const std::string uri = "bench_mesh_" + std::to_string(m);
            // Segment counts cycle from 4 to 15, so the meshes differ in size; mesh 13 gets 4 + 13
            // % 12 = 5.
            const uint32_t segments = 4 + m % 12;
            meshes[m] = assets->mesh(uri.c_str(), [segments](MeshAsset& mesh) {
                generate_sphere_mesh(&mesh, 0.5f, segments);
            });
        }
        // Instance i uses mesh i % 100 and sits on a 100 by 100 grid two units apart: i = 250 is
        // at x = 100, y = 4.
        for (uint32_t i = 0; i < kInstances; ++i)
            test::add_mesh_entity(*instance, meshes[i % kMeshes],
                                  float3(float(i % 100) * 2.0f, float(i / 100) * 2.0f, 0.0f));
        if (!instance->add_camera(a->make_new<CameraEntity>())) std::fprintf(stderr, "No memory for the camera.\n");
        scene = new RenderingScene(a);
        scene->init(device);
    }
    ~Bench() {
        scene->shutdown();
        delete scene;
        delete instance;
        delete assets;
        backend::destroy_command_buffer(cmd);
        backend::destroy_device(device);
        GraphicsAPI::reset_backend();
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
        memory_globals::unregister_thread();
        memory_globals::shutdown();
    }
    // False when the recorded work did not run.
    bool submit() {
        // The buffer is closed before submission, and the wait makes each call include the device
        // finishing the work, not only its recording.
        backend::close_command_buffer(cmd);
        return backend::submit_command_buffer(queue, cmd) && backend::wait_command_queue(queue);
    }

    VulkanDevice* device = nullptr;
    CommandQueue* queue = nullptr;
    CommandBuffer* cmd = nullptr;
    test::TestAssets* assets = nullptr;
    SceneInstance* instance = nullptr;
    RenderingScene* scene = nullptr;
};

Bench& bench() {
    // Built on first use by whichever benchmark runs first and shared by all of them; as a
    // function-local static it is destroyed after main returns.
    static Bench b;
    return b;
}

void BM_SceneBuild(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        // Cleared first so each iteration measures a build from an empty scene.
        b.scene->clear();
        b.scene->build(*b.instance);
        benchmark::DoNotOptimize(b.scene->instance_count());
    }
    state.counters["instances"] = b.scene->instance_count();
}
BENCHMARK(BM_SceneBuild)->Unit(benchmark::kMillisecond);

void BM_SceneBuildAndUpload(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        b.scene->clear();
        b.scene->build(*b.instance);
        if (!b.scene->upload(b.queue, b.cmd)) {
            state.SkipWithError("the scene was not uploaded");
            break;
        }
    }
}
// Only five iterations, since each one includes the buffer uploads and acceleration structure
// builds.
BENCHMARK(BM_SceneBuildAndUpload)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SceneUpdateFrame(benchmark::State& state) {
    Bench& b = bench();
    // The scene is shared with the other benchmarks, so it is rebuilt and uploaded here, outside
    // the timed loop, to start from a known state.
    b.scene->clear();
    b.scene->build(*b.instance);
    if (!b.scene->upload(b.queue, b.cmd)) {
        state.SkipWithError("the scene was not uploaded");
        return;
    }
    float t = 0.0f;
    for (auto _ : state) {
        // Only the first instance moves, 0.01 further along z each iteration.
        b.instance->meshInstances[0]->position.z = (t += 0.01f);
        if (!b.scene->update(*b.instance, true)) {
            state.SkipWithError("the scene update found no memory");
            break;
        }
        // The command buffer is reset before recording this frame's uploads and top-level rebuild,
        // which submit() then runs and waits on.
        backend::reset_command_buffer(b.cmd);
        b.scene->upload_entities(b.cmd);
        b.scene->upload_lights_and_materials(b.cmd);
        b.scene->update_rtas(b.cmd);
        if (!b.submit()) {
            state.SkipWithError("the frame's submission did not run");
            break;
        }
    }
}
BENCHMARK(BM_SceneUpdateFrame)->Unit(benchmark::kMillisecond);

// Every instance moves every frame: all entity records and top-level instances change.
void BM_SceneUpdateFrameAllMoving(benchmark::State& state) {
    Bench& b = bench();
    b.scene->clear();
    b.scene->build(*b.instance);
    if (!b.scene->upload(b.queue, b.cmd)) {
        state.SkipWithError("the scene was not uploaded");
        return;
    }
    float t = 0.0f;
    for (auto _ : state) {
        t += 0.01f;
        // All 10,000 entities get the same z, so every entity record changes each frame.
        for (MeshInstanceEntity* e : b.instance->meshInstances) e->position.z = t;
        if (!b.scene->update(*b.instance, true)) {
            state.SkipWithError("the scene update found no memory");
            break;
        }
        backend::reset_command_buffer(b.cmd);
        b.scene->upload_entities(b.cmd);
        b.scene->upload_lights_and_materials(b.cmd);
        b.scene->update_rtas(b.cmd);
        if (!b.submit()) {
            state.SkipWithError("the frame's submission did not run");
            break;
        }
    }
}
BENCHMARK(BM_SceneUpdateFrameAllMoving)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel

BENCHMARK_MAIN();

// CPU cost of recording a command buffer of 1,000 compute dispatches that
// bind five resources by name each, and of submitting it. Runs without the
// validation layer; counts heap allocations of the binds.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/memory_globals.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "heap_counter.h"
#include "named_binding_scene.h"

namespace qel {
namespace {

constexpr uint32_t kDispatches = 1000;

struct Scene {
    VulkanDevice* device = nullptr;
    CommandQueue* queue = nullptr;
    CommandBuffer* cmd = nullptr;
    ShaderLibrary* library = nullptr;
    test::NamedBindingScene named;

    bool start() {
        memory_globals::initialize(SystemAllocatorType_Track);
        memory_globals::register_thread();
        if (!GraphicsAPI::set_backend(EGraphicsBackend::Vulkan)) return false;
        device = backend::create_device(EDeviceSelection::Best, 0);
        if (!device) return false;
        library = memory_globals::system_allocator()->make_new<ShaderLibrary>(memory_globals::system_allocator());
        library->set_directory(QEL_TEST_SHADER_DIR);
        if (!library->load()) return false;
        queue = backend::request_command_queue(device, ECommandBufferType::Graphics, 0);
        cmd = backend::create_command_buffer(device, ECommandBufferType::Graphics);
        named.create(device, library->get_shader(1));
        return true;
    }

    void stop() {
        if (device) {
            named.destroy();
            backend::destroy_command_buffer(cmd);
            backend::destroy_device(device);
        }
        if (library) memory_globals::system_allocator()->make_delete(library);
        GraphicsAPI::reset_backend();
        memory_globals::unregister_thread();
        memory_globals::shutdown();
    }

    // Returns the heap allocations made by the binds.
    uint64_t record() {
        uint64_t allocations = 0;
        backend::reset_command_buffer(cmd);
        for (uint32_t i = 0; i < kDispatches; ++i) {
            test::begin_heap_count();
            named.bind(cmd);
            allocations += test::end_heap_count();
            backend::cmdb_dispatch(cmd, named.shader, 1, 1, 1, true);
        }
        backend::close_command_buffer(cmd);
        return allocations;
    }

    void submit_and_wait() {
        backend::submit_command_buffer(queue, cmd);
        backend::wait_command_queue(queue);
    }
};

Scene gScene;

void BM_Record1000NamedDispatches(benchmark::State& state) {
    // The first frame makes the descriptor pools; later frames reuse them.
    gScene.record();
    gScene.submit_and_wait();
    uint64_t allocations = 0;
    for (auto _ : state) {
        allocations += gScene.record();
        state.PauseTiming();
        gScene.submit_and_wait();
        state.ResumeTiming();
    }
    state.counters["bind_heap_allocs_per_dispatch"] =
        benchmark::Counter(double(allocations) / double(kDispatches), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(int64_t(state.iterations()) * kDispatches);
}
BENCHMARK(BM_Record1000NamedDispatches)->Unit(benchmark::kMicrosecond);

void BM_Submit1000Dispatches(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        gScene.record();
        state.ResumeTiming();
        backend::submit_command_buffer(gScene.queue, gScene.cmd);
        state.PauseTiming();
        backend::wait_command_queue(gScene.queue);
        state.ResumeTiming();
    }
}
// Each iteration also records and waits outside the timing: keep the count fixed.
BENCHMARK(BM_Submit1000Dispatches)->Unit(benchmark::kMicrosecond)->Iterations(50);

// Submission plus the blocking wait, which on the software device includes
// running the dispatches.
void BM_SubmitAndWait1000Dispatches(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        gScene.record();
        state.ResumeTiming();
        gScene.submit_and_wait();
    }
}
BENCHMARK(BM_SubmitAndWait1000Dispatches)->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!qel::gScene.start()) {
        std::fprintf(stderr, "gpu_benchmark: no device\n");
        qel::gScene.stop();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qel::gScene.stop();
    return 0;
}

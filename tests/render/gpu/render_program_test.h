#pragma once
// Rendering GPU tests: the device fixture, the rendering tests' shader library
// (tests/render/shaders) and buffer helpers.
#include <cstring>
#include <vector>

#include "core/memory_globals.h"
#include "gpu/shader_library.h"
#include "gpu_test_fixture.h"

namespace qel::test {

// Slots of tests/render/shaders/manifest.txt.
enum RenderTestProgram : uint32_t {
    kRecordEcho = 0,
    kConvention = 1,
    kSceneRayQuery = 2,
    kRecordEchoFields = 12,
};

class RenderProgramTest : public GpuTest {
protected:
    static void SetUpTestSuite() {
        GpuTest::SetUpTestSuite();
        sLibrary = new ShaderLibrary(memory_globals::system_allocator());
        sLibrary->set_directory(QEL_RENDER_TEST_SHADER_DIR);
        ASSERT_TRUE(sLibrary->load());
    }
    static void TearDownTestSuite() {
        delete sLibrary;
        sLibrary = nullptr;
        GpuTest::TearDownTestSuite();
    }
    void SetUp() override {
        GpuTest::SetUp();
        mCmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
        backend::reset_command_buffer(mCmd);
    }
    void TearDown() override {
        for (GraphicsBuffer* b : mBuffers) backend::destroy_graphics_buffer(b);
        for (ComputeShader* s : mShaders) backend::destroy_compute_shader(s);
        backend::destroy_command_buffer(mCmd);
        GpuTest::TearDown();
    }

    ComputeShader* shader(RenderTestProgram index) {
        ComputeShader* s = backend::create_compute_shader(device(), sLibrary->get_shader(index));
        mShaders.push_back(s);
        return s;
    }
    GraphicsBuffer* buffer(uint64_t size, EGraphicsBufferType type = EGraphicsBufferType::GPU) {
        GraphicsBuffer* b = backend::create_graphics_buffer(device(), size, 4, type, EGraphicsBufferFlags::None, "test");
        mBuffers.push_back(b);
        return b;
    }
    GraphicsBuffer* upload(const void* data, uint64_t size) {
        GraphicsBuffer* b = buffer(size, EGraphicsBufferType::Upload);
        backend::set_buffer_data(b, data, size, 0);
        return b;
    }
    // Closes, submits and waits; the command buffer records again after.
    void run() {
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(queue(), mCmd);
        backend::wait_command_queue(queue());
        backend::reset_command_buffer(mCmd);
    }
    template <typename T>
    std::vector<T> read(GraphicsBuffer* source, uint32_t count, uint64_t offset = 0) {
        GraphicsBuffer* staging = buffer(count * sizeof(T), EGraphicsBufferType::Readback);
        backend::cmdb_buffer_barrier(mCmd, source);
        backend::cmdb_copy_buffer(mCmd, source, offset, staging, 0, count * sizeof(T));
        run();
        std::vector<T> out(count);
        void* mapped = backend::map_buffer(staging);
        if (mapped) std::memcpy(out.data(), mapped, count * sizeof(T));
        backend::unmap_buffer(staging);
        return out;
    }

    CommandBuffer* mCmd = nullptr;
    std::vector<GraphicsBuffer*> mBuffers;
    std::vector<ComputeShader*> mShaders;
    static inline ShaderLibrary* sLibrary = nullptr;
};

}  // namespace qel::test

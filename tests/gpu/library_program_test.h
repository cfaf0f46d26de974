#pragma once
// GPU tests that run programs of a test shader library: the device fixture,
// the library (loaded once per suite from the directory the derived fixture
// names) and helpers for command buffers, buffers and read-back.
#include <cstring>
#include <vector>

#include "core/memory_globals.h"
#include "gpu/shader_library.h"
#include "gpu_test_fixture.h"

namespace qel::test {

class LibraryProgramTest : public GpuTest {
protected:
    static void load_library(const char* directory) {
        GpuTest::SetUpTestSuite();
        sLibrary = new ShaderLibrary(memory_globals::system_allocator());
        sLibrary->set_directory(directory);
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

    static const ShaderCode* program(uint32_t index) { return sLibrary->get_shader(index); }
    // A compute pipeline of the library's program, destroyed after the test.
    ComputeShader* shader(uint32_t index) {
        ComputeShader* s = backend::create_compute_shader(device(), program(index));
        mShaders.push_back(s);
        return s;
    }
    // Buffers made here are destroyed after the test.
    GraphicsBuffer* buffer(uint64_t size, EGraphicsBufferType type = EGraphicsBufferType::GPU,
                           EGraphicsBufferFlags flags = EGraphicsBufferFlags::None) {
        GraphicsBuffer* b = backend::create_graphics_buffer(device(), size, 4, type, flags, "test buffer");
        mBuffers.push_back(b);
        return b;
    }
    GraphicsBuffer* upload(const void* data, uint64_t size) {
        GraphicsBuffer* b = buffer(size, EGraphicsBufferType::Upload);
        backend::set_buffer_data(b, data, size, 0);
        return b;
    }
    // Closes, submits and waits; the command buffer is recording again after.
    void run() {
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(queue(), mCmd);
        backend::wait_command_queue(queue());
        backend::reset_command_buffer(mCmd);
    }
    // Copies a buffer back to the host (runs the command buffer), after a
    // barrier that makes shader writes visible to the copy.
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

// Submissions and waits that fail on the real device: the failed cycle says
// so at once (no wait on a fence nothing signals), and the same queue and
// command buffer run the next cycle as if nothing had happened.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "program_fixture.h"

namespace qel::test {
namespace {

using vk_backend::EVkCall;

class SubmissionFailureTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        mShader = shader(kWriteBuffer);
        mParams = backend::create_constant_buffer(device(), 8, EConstantBufferType::HostVisible);
        mOut = buffer(kCount * 4);
        mReadback = buffer(kCount * 4, EGraphicsBufferType::Readback);
    }
    void TearDown() override {
        vk_backend::reset_vulkan_call_faults();
        backend::destroy_constant_buffer(mParams);
        ProgramTest::TearDown();
    }
    // Records into the (already reset) command buffer: out[i] = base + 3 i, copied to the readback.
    void record(uint32_t base) {
        const uint32_t params[2] = {base, kCount};
        backend::set_constant_buffer_data(mParams, params, sizeof(params));
        uint32_t constants[16] = {3};
        backend::cmdb_set_compute_shader_constants(mCmd, mShader, constants);
        backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
        backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", mOut);
        backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, true);
        backend::cmdb_buffer_barrier(mCmd, mOut);
        backend::cmdb_copy_buffer(mCmd, mOut, 0, mReadback, 0, kCount * 4);
        backend::close_command_buffer(mCmd);
    }
    std::vector<uint32_t> readback() {
        std::vector<uint32_t> values(kCount, 0);
        if (const void* mapped = backend::map_buffer(mReadback)) {
            std::memcpy(values.data(), mapped, kCount * 4);
            backend::unmap_buffer(mReadback);
        }
        return values;
    }
    static std::vector<uint32_t> expected(uint32_t base) {
        std::vector<uint32_t> values(kCount);
        for (uint32_t i = 0; i < kCount; ++i) values[i] = base + 3 * i;
        return values;
    }

    static constexpr uint32_t kCount = 64;
    ComputeShader* mShader = nullptr;
    ConstantBuffer* mParams = nullptr;
    GraphicsBuffer* mOut = nullptr;
    GraphicsBuffer* mReadback = nullptr;
};

TEST_F(SubmissionFailureTest, AFailedCycleSaysSoAndTheNextCycleComputes) {
    struct Fault {
        EVkCall call;
        uint64_t nth;
    };
    const struct {
        const char* what;
        std::vector<Fault> faults;
        bool recordingFails;
        bool submitted;    // what submit_command_buffer answers
        const char* line;  // a line the failed cycle logs
    } cases[] = {
        {"submit fails", {{EVkCall::QueueSubmit, 1}}, false, false, "Failed to submit command buffer"},
        {"wait fails", {{EVkCall::WaitForFences, 1}}, false, true, "Failed to wait on fence"},
        {"reset fails", {{EVkCall::ResetFences, 1}}, false, true, "Failed to reset fence"},
        // The settle after the failed wait fails too: the next submission settles first.
        {"wait and settle fail", {{EVkCall::WaitForFences, 1}, {EVkCall::ResetFences, 1}}, false, true,
         "could not be settled"},
        {"recording refused", {}, true, false, "Submission refused"},
    };
    uint32_t base = 0;
    for (const auto& c : cases) {
        log().clear();
        // Results nobody wrote: what the failed cycle reads back must not pass for them.
        const std::vector<uint32_t> stale = readback();
        backend::reset_command_buffer(mCmd);
        base += 1000;
        record(base);
        if (c.recordingFails) vk_backend::fail_recording(mCmd, "the test fails the recording");
        for (const Fault& f : c.faults) vk_backend::fail_vulkan_call(f.call, f.nth, VK_ERROR_DEVICE_LOST);
        EXPECT_EQ(backend::submit_command_buffer(queue(), mCmd), c.submitted) << c.what;
        EXPECT_FALSE(backend::wait_command_queue(queue())) << c.what;
        EXPECT_FALSE(backend::wait_command_queue(queue())) << c.what << ": nothing is left in flight";
        vk_backend::reset_vulkan_call_faults();
        EXPECT_TRUE(log().contains(c.line)) << c.what;
        if (!c.submitted) {
            EXPECT_EQ(readback(), stale) << c.what;
        }

        // The same queue and command buffer: the next cycle runs and computes.
        log().clear();
        backend::reset_command_buffer(mCmd);
        base += 1000;
        record(base);
        EXPECT_TRUE(backend::submit_command_buffer(queue(), mCmd)) << c.what;
        EXPECT_TRUE(backend::wait_command_queue(queue())) << c.what;
        EXPECT_EQ(readback(), expected(base)) << c.what;
        EXPECT_EQ(log().validationMessages, 0u) << c.what;
        EXPECT_FALSE(log().contains("Failed to")) << c.what;
    }
}

}  // namespace
}  // namespace qel::test

// Constant buffers whose storage could not be mapped on the software device:
// the write or the upload is refused with a line, nothing that read the old
// constants passes for work done with the new ones, and the next write or
// upload reaches a dispatch that reads the constants.
#include <cstdint>
#include <vector>

#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "program_fixture.h"

namespace qel::test {
namespace {

constexpr uint32_t kCapacity = 64;  // values the output buffer holds

struct Params {
    uint32_t base;
    uint32_t count;
};

class ConstantWriteFailureTest : public ProgramTest {
protected:
    void TearDown() override {
        vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 0);
        ProgramTest::TearDown();
    }

    // One recording: `uploadsBefore` staged uploads, then the upload and a
    // dispatch of write_buffer (multiplier 1) that reads the constants into
    // a zeroed buffer. Answers what the dispatch wrote.
    std::vector<uint32_t> frame(ConstantBuffer* cb, ComputeShader* shader, uint32_t uploadsBefore = 0,
                                uint64_t failMapping = 0) {
        const std::vector<uint32_t> zeros(kCapacity, 0);
        GraphicsBuffer* out = buffer(kCapacity * 4);
        backend::cmdb_copy_buffer(mCmd, upload(zeros.data(), kCapacity * 4), 0, out, 0, kCapacity * 4);
        backend::cmdb_buffer_barrier(mCmd, out);
        const bool staged = cb->type == EConstantBufferType::Staged;
        for (uint32_t i = 0; staged && i < uploadsBefore; ++i) backend::cmdb_upload_constant_buffer(mCmd, cb);
        if (failMapping) vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, failMapping);
        if (staged) backend::cmdb_upload_constant_buffer(mCmd, cb);
        vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 0);
        const uint32_t multiplier[16] = {1};
        backend::cmdb_set_compute_shader_cbuffer(mCmd, shader, "_ParamsCB", cb);
        backend::cmdb_set_compute_shader_buffer(mCmd, shader, "_OutputBufferRW", out);
        backend::cmdb_set_compute_shader_constants(mCmd, shader, multiplier);
        backend::cmdb_dispatch(mCmd, shader, 1, 1, 1, true);
        return read<uint32_t>(out, kCapacity);
    }

    static std::vector<uint32_t> expected(Params p) {
        std::vector<uint32_t> v(kCapacity, 0);
        for (uint32_t i = 0; i < p.count; ++i) v[i] = p.base + i;
        return v;
    }
};

// Which mapping fails: the host write's, or the carry of the current staging
// storage into the next one (its source or its target, into a storage of the
// ring or one grown because the recording took every other).
enum class EFault { Write, CarrySource, CarryTarget, CarryIntoGrown };

TEST_F(ConstantWriteFailureTest, AnUnmappedStorageRefusesItsWriteOrUploadAndTheNextOneLands) {
    struct Case {
        const char* name;
        EConstantBufferType type;
        EFault fault;
        const char* line;
    };
    const char* const kWriteLine = "Constant buffer write of 8 bytes failed: its storage could not be mapped.";
    const char* const kCarryLine = "Constant upload refused: the next staging storage could not be made a copy.";
    const Case cases[] = {
        {"write, staged", EConstantBufferType::Staged, EFault::Write, kWriteLine},
        {"write, host visible", EConstantBufferType::HostVisible, EFault::Write, kWriteLine},
        {"carry source", EConstantBufferType::Staged, EFault::CarrySource, kCarryLine},
        {"carry target", EConstantBufferType::Staged, EFault::CarryTarget, kCarryLine},
        {"carry into a grown storage", EConstantBufferType::Staged, EFault::CarryIntoGrown, kCarryLine},
    };
    const Params a{100, 32}, b{200, 64};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComputeShader* program = shader(kWriteBuffer);
        ASSERT_NE(program, nullptr);
        ConstantBuffer* cb = backend::create_constant_buffer(device(), sizeof(Params), c.type);
        ASSERT_NE(cb, nullptr);
        // Every storage of the ring holds `a` after a frame on each.
        ASSERT_TRUE(backend::set_constant_buffer_data(cb, &a, sizeof(a)));
        for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(frame(cb, program), expected(a));
        log().clear();
        const uint32_t refused = backend::get_refused_work_count(mCmd);

        if (c.fault == EFault::Write) {
            vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 1);
            EXPECT_FALSE(backend::set_constant_buffer_data(cb, &b, sizeof(b)));
            vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 0);
            EXPECT_EQ(log().count_containing(c.line), 1u);
            // Written again, the new constants reach the dispatch.
            ASSERT_TRUE(backend::set_constant_buffer_data(cb, &b, sizeof(b)));
            EXPECT_EQ(frame(cb, program), expected(b));
            EXPECT_EQ(backend::get_refused_work_count(mCmd), refused);
        } else {
            ASSERT_TRUE(backend::set_constant_buffer_data(cb, &b, sizeof(b)));
            const uint32_t before = c.fault == EFault::CarryIntoGrown ? 2u : 0u;
            const uint64_t nth = c.fault == EFault::CarryTarget ? 2u : 1u;
            const uint32_t storages = cb->staging.size();
            const uint32_t start = cb->stagingIndex;
            frame(cb, program, before, nth);
            // The ring is as the uploads before the refused one left it.
            EXPECT_EQ(cb->stagingIndex, (start + before) % storages);
            EXPECT_EQ(cb->uploadsInFrame, before);
            EXPECT_EQ(cb->staging.size(), storages) << "a storage grown for the refused upload does not stay";
            // The upload is refused work: the frame that read the old constants fails.
            EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + 1u);
            EXPECT_EQ(log().count_containing(c.line), 1u);
            // Host writes still go to the storage that holds `b`: a write of
            // its first word alone keeps `b`'s count.
            const uint32_t base = 300;
            ASSERT_TRUE(backend::set_constant_buffer_data(cb, &base, sizeof(base)));
            const uint32_t refusedAfter = backend::get_refused_work_count(mCmd);
            EXPECT_EQ(frame(cb, program), expected(Params{base, b.count}));
            EXPECT_EQ(backend::get_refused_work_count(mCmd), refusedAfter);
        }
        EXPECT_EQ(log().validationMessages, 0u);
        backend::destroy_constant_buffer(cb);
    }
}

}  // namespace
}  // namespace qel::test

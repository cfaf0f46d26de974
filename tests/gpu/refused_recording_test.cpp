// Recordings that cannot go wrong silently, on the real device: work refused
// for want of room, of a descriptor pool or of its constants fails the whole
// recording, which is then not submitted; a buffer takes commands only from
// its begin to its close; and a pipeline's bind-less work reads the bindings
// of its own frame.
#include <cstdint>
#include <vector>

#include "core/memory_globals.h"
#include "core/stack_allocator.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_pipeline.h"
#include "program_fixture.h"

namespace qel::test {
namespace {

struct Params {
    uint32_t base;
    uint32_t count;
};

constexpr uint32_t kValues = 64;

// Takes every byte of the calling thread's scratch room while it lives, so
// that the next scratch request of the recording finds none.
class ExhaustedScratch {
public:
    ExhaustedScratch() : mStack(memory_globals::thread_stack_allocator()) {
        for (uint64_t size = uint64_t(1) << 26; size; size >>= 1)
            while (void* block = mStack->allocate(size, 8)) mBlocks.push_back(block);
    }
    ~ExhaustedScratch() {
        for (auto it = mBlocks.rbegin(); it != mBlocks.rend(); ++it) mStack->deallocate(*it);
    }
    ExhaustedScratch(const ExhaustedScratch&) = delete;
    ExhaustedScratch& operator=(const ExhaustedScratch&) = delete;

private:
    StackAllocator* mStack;
    std::vector<void*> mBlocks;
};

class RefusedRecordingTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        mShader = shader(kWriteBuffer);
        mParams = backend::create_constant_buffer(device(), sizeof(Params), EConstantBufferType::HostVisible);
        const Params p{10, kValues};
        backend::set_constant_buffer_data(mParams, &p, sizeof(p));
    }
    void TearDown() override {
        vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 0);
        backend::destroy_constant_buffer(mParams);
        ProgramTest::TearDown();
    }

    void set_multiplier(uint32_t multiplier) {
        uint32_t constants[16] = {multiplier};
        backend::cmdb_set_compute_shader_constants(mCmd, mShader, constants);
    }
    // A dispatch that binds `out` (none: binds nothing and reads what the
    // pipeline's sets hold) and moves on to the next sets.
    void dispatch(GraphicsBuffer* out, uint32_t multiplier) {
        if (out) {
            backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
            backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", out);
        }
        set_multiplier(multiplier);
        backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, true);
    }
    // What write_buffer leaves with base 10.
    static std::vector<uint32_t> written(uint32_t multiplier, uint32_t base = 10) {
        std::vector<uint32_t> v(kValues);
        for (uint32_t i = 0; i < kValues; ++i) v[i] = base + i * multiplier;
        return v;
    }
    // Closes and submits; false when the submission was refused.
    bool submit() {
        backend::close_command_buffer(mCmd);
        const bool submitted = backend::submit_command_buffer(queue(), mCmd);
        const bool waited = backend::wait_command_queue(queue());
        EXPECT_EQ(submitted, waited);
        backend::reset_command_buffer(mCmd);
        return submitted;
    }

    ComputeShader* mShader = nullptr;
    ConstantBuffer* mParams = nullptr;
};

// Bindings carry over between a pipeline's dispatches within one recording,
// also onto the next sets; in a later frame the next sets hold what an
// earlier frame bound, and must take this frame's bindings instead.
TEST_F(RefusedRecordingTest, ABindlessDispatchInALaterFrameReadsThatFramesBindings) {
    GraphicsBuffer* first = buffer(kValues * 4);
    GraphicsBuffer* second = buffer(kValues * 4);
    dispatch(first, 1);
    dispatch(nullptr, 1);
    ASSERT_TRUE(submit());
    ASSERT_EQ(mShader->descriptors.pools.size(), 2u);

    dispatch(second, 1);
    dispatch(nullptr, 2);
    ASSERT_TRUE(submit());
    EXPECT_EQ(read<uint32_t>(first, kValues), written(1));
    EXPECT_EQ(read<uint32_t>(second, kValues), written(2));
    EXPECT_EQ(log().validationMessages, 0u);
}

// The next sets take over this frame's bindings by a copy that needs scratch
// room. Without it the pool made for them holds nothing: the dispatch that
// would read it is refused with its recording, and a later frame copies
// into the same pool before it is read.
TEST_F(RefusedRecordingTest, APoolWhoseCopyFailedIsNotHandedOut) {
    GraphicsBuffer* first = buffer(kValues * 4);
    GraphicsBuffer* second = buffer(kValues * 4);
    dispatch(first, 1);
    ASSERT_TRUE(submit());
    ASSERT_EQ(read<uint32_t>(first, kValues), written(1));

    const uint32_t refused = backend::get_refused_work_count(mCmd);
    log().clear();
    dispatch(first, 3);
    {
        ExhaustedScratch full;
        dispatch(nullptr, 2);
    }
    dispatch(nullptr, 2);
    EXPECT_TRUE(log().contains("no room to copy 2 descriptor bindings into the next pool"));
    EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + 1);
    EXPECT_FALSE(submit());
    // Nothing of the refused recording ran.
    EXPECT_EQ(read<uint32_t>(first, kValues), written(1));

    dispatch(second, 1);
    dispatch(nullptr, 2);
    ASSERT_TRUE(submit());
    EXPECT_EQ(read<uint32_t>(second, kValues), written(2));
    EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + 1);
    EXPECT_EQ(log().validationMessages, 0u);
}

// Commands go in only between a successful begin and the close: work given
// to a buffer never begun or closed already is refused and fails it, a second
// close ends nothing, and only a closed recording is submitted. The next
// recording of the buffer runs.
TEST_F(RefusedRecordingTest, ABufferTakesCommandsOnlyBetweenItsBeginAndItsClose) {
    const struct {
        const char* name;
        bool begun;
        bool closedFirst;  // closed before the work comes
        bool closedAfter;
        const char* line;
    } cases[] = {
        {"never begun", false, false, true, "Work given to a command buffer that was not begun was refused"},
        {"closed", true, true, true, "Work given to a closed command buffer was refused"},
        {"not closed", true, false, false, "Submission refused: the command buffer is not a closed recording."},
    };
    const std::vector<uint8_t> pattern(32, 0x5A), other(32, 0x33);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandBuffer* cmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
        ASSERT_NE(cmd, nullptr);
        GraphicsBuffer* target = buffer(32);
        GraphicsBuffer* back = buffer(32, EGraphicsBufferType::Readback);
        if (c.begun) backend::reset_command_buffer(cmd);
        if (c.closedFirst) backend::close_command_buffer(cmd);
        log().clear();
        const bool refusesWork = !c.begun || c.closedFirst;
        backend::cmdb_copy_buffer(cmd, upload(other.data(), 32), 0, target, 0, 32);
        EXPECT_EQ(backend::get_refused_work_count(cmd), refusesWork ? 1u : 0u);
        if (c.closedAfter) backend::close_command_buffer(cmd);
        EXPECT_FALSE(backend::submit_command_buffer(queue(), cmd));
        EXPECT_FALSE(backend::wait_command_queue(queue()));
        EXPECT_TRUE(log().contains(c.line));
        EXPECT_TRUE(log().contains("Submission refused"));

        backend::reset_command_buffer(cmd);
        backend::cmdb_copy_buffer(cmd, upload(pattern.data(), 32), 0, target, 0, 32);
        backend::cmdb_copy_buffer(cmd, target, 0, back, 0, 32);
        backend::close_command_buffer(cmd);
        EXPECT_TRUE(backend::submit_command_buffer(queue(), cmd));
        EXPECT_TRUE(backend::wait_command_queue(queue()));
        const void* mapped = backend::map_buffer(back);
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(mapped), static_cast<const uint8_t*>(mapped) + 32),
                  pattern);
        backend::unmap_buffer(back);
        EXPECT_EQ(log().validationMessages, 0u);
        backend::destroy_command_buffer(cmd);
    }
}

// An upload whose copy regions find no scratch room is refused before it
// moves the texture into any layout: nothing passes for uploaded, the
// recording is not submitted, and the next upload lands.
TEST_F(RefusedRecordingTest, ATextureUploadWithoutRoomForItsRegionsIsRefused) {
    const struct {
        const char* name;
        bool wholeTexture;  // else one mip
    } cases[] = {{"whole texture", true}, {"one mip", false}};
    std::vector<uint8_t> first(2 * 64), second(2 * 64);
    for (uint32_t i = 0; i < first.size(); ++i) {
        first[i] = uint8_t(i);
        second[i] = uint8_t(200 - i);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2DArray, 4, 4, 2, 1,
                                                   ETextureFlags::None, ETextureFormat::RGBA8, nullptr, "no room");
        ASSERT_NE(texture, nullptr);
        auto upload_into = [&](GraphicsBuffer* source) {
            if (c.wholeTexture) backend::cmdb_upload_texture(mCmd, source, 0, texture);
            else backend::cmdb_upload_texture_mip(mCmd, source, 0, texture, 0);
        };
        GraphicsBuffer* firstSource = upload(first.data(), first.size());
        const uint32_t refused = backend::get_refused_work_count(mCmd);
        log().clear();
        {
            ExhaustedScratch full;
            upload_into(firstSource);
        }
        EXPECT_TRUE(log().contains("no room for the 2 copy regions of a texture upload"));
        EXPECT_EQ(texture->layout, VK_IMAGE_LAYOUT_UNDEFINED);
        EXPECT_EQ(texture->pendingBarrier, kNoPendingBarrier);
        EXPECT_EQ(mCmd->imageBarriers.size(), 0u);
        EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + 1);
        EXPECT_FALSE(submit());

        upload_into(upload(second.data(), second.size()));
        GraphicsBuffer* back = buffer(second.size(), EGraphicsBufferType::Readback);
        backend::cmdb_readback_texture_subresource(mCmd, texture, 0, 0, back, 0);
        backend::cmdb_readback_texture_subresource(mCmd, texture, 1, 0, back, 64);
        ASSERT_TRUE(submit());
        const uint8_t* texels = static_cast<const uint8_t*>(backend::map_buffer(back));
        ASSERT_NE(texels, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(texels, texels + second.size()), second);
        backend::unmap_buffer(back);
        EXPECT_EQ(log().validationMessages, 0u);
        backend::destroy_texture(texture);
    }
}

// A staged constant upload that cannot be made would leave the work after it
// reading the old constants: the recording fails, nothing of it runs, and the
// next recording reads the new constants.
TEST_F(RefusedRecordingTest, ARefusedConstantUploadFailsItsRecording) {
    ConstantBuffer* staged = backend::create_constant_buffer(device(), sizeof(Params), EConstantBufferType::Staged);
    ASSERT_NE(staged, nullptr);
    const Params old{10, kValues}, fresh{500, kValues};
    ASSERT_TRUE(backend::set_constant_buffer_data(staged, &old, sizeof(old)));
    GraphicsBuffer* out = buffer(kValues * 4);
    auto record = [&](uint64_t failMapping) {
        vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, failMapping);
        backend::cmdb_upload_constant_buffer(mCmd, staged);
        vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 0);
        backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", staged);
        backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", out);
        set_multiplier(1);
        backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, true);
    };
    record(0);
    ASSERT_TRUE(submit());
    ASSERT_EQ(read<uint32_t>(out, kValues), written(1));

    ASSERT_TRUE(backend::set_constant_buffer_data(staged, &fresh, sizeof(fresh)));
    const uint32_t refused = backend::get_refused_work_count(mCmd);
    log().clear();
    record(1);
    EXPECT_TRUE(log().contains("Constant upload refused"));
    EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + 1);
    EXPECT_FALSE(submit());
    EXPECT_EQ(read<uint32_t>(out, kValues), written(1)) << "the dispatch of the refused recording ran";

    record(0);
    ASSERT_TRUE(submit());
    EXPECT_EQ(read<uint32_t>(out, kValues), written(1, fresh.base));
    EXPECT_EQ(log().validationMessages, 0u);
    backend::destroy_constant_buffer(staged);
}

}  // namespace
}  // namespace qel::test

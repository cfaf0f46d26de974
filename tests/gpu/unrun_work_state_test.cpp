// Recording tracks each texture's layout and each resource's last access as
// if the recorded work ran. Work that never runs (its recording failed, its
// submission was refused or failed, it was reset unsubmitted) leaves the
// tracked state where the device has it, so the next recording's barriers
// start from the real layout; work that was accepted keeps what it did.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/heap_faults.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "program_fixture.h"

namespace qel::test {
namespace {

using vk_backend::EVkCall;

class UnrunWorkStateTest : public ProgramTest {
protected:
    void TearDown() override {
        vk_backend::reset_vulkan_call_faults();
        for (Texture* t : mTextures) backend::destroy_texture(t);
        ProgramTest::TearDown();
    }
    Texture* texture(const char* name) {
        Texture* t = backend::create_texture(device(), ETextureDimension::Tex2D, 4, 4, 1, 1, ETextureFlags::None,
                                             ETextureFormat::RGBA8, nullptr, name);
        mTextures.push_back(t);
        return t;
    }
    static std::vector<uint8_t> texels(uint8_t value) { return std::vector<uint8_t>(kBytes, value); }

    static constexpr uint32_t kBytes = 4 * 4 * 4;
    std::vector<Texture*> mTextures;
};

bool same(const AccessState& a, const AccessState& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// A recording moves a texture out of the layout the last run left (an
// upload into it) and reads a buffer; its work then does not run, or runs.
TEST_F(UnrunWorkStateTest, WorkThatDidNotRunLeavesTheTrackedStateAsTheDeviceHasIt) {
    enum class EFault { BeginFails, CloseFails, SubmitFails, ResetUnsubmitted, WaitFails };
    const struct {
        const char* what;
        EFault fault;
        bool ran;
    } cases[] = {
        {"begin fails", EFault::BeginFails, false},
        {"close fails", EFault::CloseFails, false},
        {"submit fails", EFault::SubmitFails, false},
        {"reset unsubmitted", EFault::ResetUnsubmitted, false},
        // Accepted: the queue is settled after the failed wait, so the work ran.
        {"wait fails", EFault::WaitFails, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Texture* image = texture("kept");
        GraphicsBuffer* written = buffer(kBytes);
        GraphicsBuffer* first = upload(texels(0x11).data(), kBytes);
        GraphicsBuffer* second = upload(texels(0x77).data(), kBytes);

        // A run leaves the image in the transfer-source layout.
        backend::cmdb_upload_texture(mCmd, first, 0, image);
        backend::cmdb_copy_texture_to_buffer(mCmd, image, 0, written, 0);
        run();
        ASSERT_EQ(image->layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        const AccessState imageBefore = image->access;
        const AccessState bufferBefore = written->access;
        log().clear();

        if (c.fault == EFault::BeginFails) {
            vk_backend::fail_vulkan_call(EVkCall::BeginCommandBuffer, 1);
            backend::reset_command_buffer(mCmd);
        }
        backend::cmdb_upload_texture(mCmd, second, 0, image);
        backend::cmdb_copy_buffer(mCmd, written, 0, buffer(kBytes), 0, kBytes);
        if (c.fault != EFault::BeginFails) {
            // The recording itself moved both on (an upload leaves the image general).
            EXPECT_EQ(image->layout, VK_IMAGE_LAYOUT_GENERAL);
            EXPECT_FALSE(same(written->access, bufferBefore));
        }
        if (c.fault == EFault::CloseFails) vk_backend::fail_vulkan_call(EVkCall::EndCommandBuffer, 1);
        if (c.fault == EFault::SubmitFails) vk_backend::fail_vulkan_call(EVkCall::QueueSubmit, 1, VK_ERROR_DEVICE_LOST);
        if (c.fault == EFault::WaitFails)
            vk_backend::fail_vulkan_call(EVkCall::WaitForFences, 1, VK_ERROR_DEVICE_LOST);
        if (c.fault == EFault::ResetUnsubmitted) {
            backend::reset_command_buffer(mCmd);
        } else {
            backend::close_command_buffer(mCmd);
            EXPECT_EQ(backend::submit_command_buffer(queue(), mCmd), c.fault == EFault::WaitFails);
            EXPECT_FALSE(backend::wait_command_queue(queue()));
        }
        vk_backend::reset_vulkan_call_faults();

        // Back where the device has it, or kept where the work left it.
        EXPECT_TRUE(mCmd->savedStates.empty());
        EXPECT_EQ(image->layout, c.ran ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        EXPECT_EQ(same(image->access, imageBefore), !c.ran);
        EXPECT_EQ(same(written->access, bufferBefore), !c.ran);

        // The next recording starts from that layout: no validation message,
        // and the values the work that ran wrote.
        log().clear();
        backend::reset_command_buffer(mCmd);
        GraphicsBuffer* back = buffer(kBytes);
        backend::cmdb_copy_texture_to_buffer(mCmd, image, 0, back, 0);
        EXPECT_EQ(read<uint8_t>(back, kBytes), texels(c.ran ? 0x77 : 0x11));
        EXPECT_EQ(read<uint8_t>(written, kBytes), texels(0x11));
        EXPECT_EQ(log().validationMessages, 0u);
        EXPECT_FALSE(log().contains("Failed"));
    }
}

// A texture destroyed while a recording keeps its state, with its barrier
// still in the batch: the batch drops the barrier (the driver never sees the
// destroyed image), and neither the failed submission nor the reset reaches
// the destroyed record; the other image's state goes back as before.
TEST_F(UnrunWorkStateTest, ATextureDestroyedWhileKeptIsLeftOut) {
    Texture* kept = texture("kept");
    Texture* gone = backend::create_texture(device(), ETextureDimension::Tex2D, 4, 4, 1, 1, ETextureFlags::None,
                                            ETextureFormat::RGBA8, nullptr, "gone");
    ASSERT_NE(gone, nullptr);
    GraphicsBuffer* source = upload(texels(0x33).data(), kBytes);
    backend::cmdb_upload_texture(mCmd, source, 0, kept);
    run();
    ASSERT_EQ(kept->layout, VK_IMAGE_LAYOUT_GENERAL);
    log().clear();

    // Both images wait in the batch for the next command.
    vk_backend::transition_image_layout(mCmd, gone, VK_IMAGE_LAYOUT_GENERAL);
    vk_backend::transition_image_layout(mCmd, kept, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    ASSERT_EQ(mCmd->imageBarriers.size(), 2u);
    ASSERT_EQ(mCmd->savedStates.size(), 2u);
    backend::destroy_texture(gone);
    ASSERT_EQ(mCmd->imageBarriers.size(), 1u);
    EXPECT_EQ(mCmd->pendingImages[0], kept);
    EXPECT_EQ(kept->pendingBarrier, 0u);
    EXPECT_EQ(mCmd->imageBarriers[0].image, kept->image);

    GraphicsBuffer* back = buffer(kBytes);
    backend::cmdb_copy_texture_to_buffer(mCmd, kept, 0, back, 0);
    backend::close_command_buffer(mCmd);
    vk_backend::fail_vulkan_call(EVkCall::QueueSubmit, 1, VK_ERROR_DEVICE_LOST);
    EXPECT_FALSE(backend::submit_command_buffer(queue(), mCmd));
    vk_backend::reset_vulkan_call_faults();
    EXPECT_EQ(kept->layout, VK_IMAGE_LAYOUT_GENERAL);
    backend::reset_command_buffer(mCmd);

    backend::cmdb_copy_texture_to_buffer(mCmd, kept, 0, back, 0);
    EXPECT_EQ(read<uint8_t>(back, kBytes), texels(0x33));
    EXPECT_EQ(log().validationMessages, 0u);
}

// A change whose state finds no room to be kept fails the recording, as a
// barrier without room does: the texture keeps its state and gets no
// barrier, the submission is refused, and the next recording (whose list
// grows again) moves it as asked.
TEST_F(UnrunWorkStateTest, AStateThatCannotBeKeptFailsTheRecording) {
    Texture* image = texture("unkept");
    mCmd->savedStates.deallocate();
    const uint32_t refused = backend::get_refused_work_count(mCmd);
    heap_faults::fail_heap_allocations_above(1);
    vk_backend::transition_image_layout(mCmd, image, VK_IMAGE_LAYOUT_GENERAL);
    heap_faults::reset();
    EXPECT_EQ(image->layout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_TRUE(mCmd->imageBarriers.empty());
    EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + 1);
    EXPECT_TRUE(log().contains("Out of memory for a resource's saved state"));
    backend::close_command_buffer(mCmd);
    EXPECT_FALSE(backend::submit_command_buffer(queue(), mCmd));
    EXPECT_EQ(image->layout, VK_IMAGE_LAYOUT_UNDEFINED);

    log().clear();
    backend::reset_command_buffer(mCmd);
    GraphicsBuffer* source = upload(texels(0x42).data(), kBytes);
    backend::cmdb_upload_texture(mCmd, source, 0, image);
    GraphicsBuffer* back = buffer(kBytes);
    backend::cmdb_copy_texture_to_buffer(mCmd, image, 0, back, 0);
    EXPECT_EQ(read<uint8_t>(back, kBytes), texels(0x42));
    EXPECT_EQ(log().validationMessages, 0u);
    EXPECT_FALSE(log().contains("Failed"));
}

}  // namespace
}  // namespace qel::test

// Submission with and without a present, on a window of a private Xvfb.
#include <gtest/gtest.h>

#include "core/math/types.h"
#include "gpu/graphics_api.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_window.h"
#include "gpu_test_fixture.h"
#include "xvfb_server.h"

namespace qel::test {
namespace {

// The device fixture with a private X server started before the device, so
// that the device has GLFW and can make windows.
class PresentTest : public GpuTest {
protected:
    static void SetUpTestSuite() {
        sXvfb = new XvfbServer();
        ASSERT_TRUE(sXvfb->start(640, 480)) << "Xvfb did not start";
        GpuTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        GpuTest::TearDownTestSuite();
        delete sXvfb;
        sXvfb = nullptr;
    }
    void SetUp() override {
        GpuTest::SetUp();
        mQueue = queue();
        mCmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
    }
    void TearDown() override {
        backend::destroy_command_buffer(mCmd);
        GpuTest::TearDown();
    }

    static inline XvfbServer* sXvfb = nullptr;
    CommandQueue* mQueue = nullptr;
    CommandBuffer* mCmd = nullptr;
};

TEST_F(PresentTest, WorkWithoutAPresentLeavesTheRingsAlone) {
    const uint32_t slot = mQueue->frameSlot;
    for (int i = 0; i < 3; ++i) {
        backend::reset_command_buffer(mCmd);
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(mQueue, mCmd);
        backend::wait_command_queue(mQueue);
    }
    EXPECT_EQ(mQueue->frameSlot, slot);
    EXPECT_FALSE(log().contains("Vulkan API"));
}

TEST_F(PresentTest, EveryPresentAdvancesTheFrameSlotAndClearsTheMark) {
    Window* window = backend::create_window(device(), 160, 120, "present");
    ASSERT_NE(window, nullptr);
    SwapChain* swap = backend::create_swap_chain(device(), window, mQueue, ETextureFormat::BGRA8);
    ASSERT_NE(swap, nullptr);
    const uint32_t start = mQueue->frameSlot;
    const float4 colour(0.2f, 0.4f, 0.6f, 1.0f);
    for (uint32_t frame = 0; frame < 3; ++frame) {
        RenderTexture* image = backend::acquire_swap_chain_render_texture(swap);
        ASSERT_NE(image, nullptr);
        backend::reset_command_buffer(mCmd);
        backend::cmdb_clear_render_texture(mCmd, image, &colour);
        backend::cmdb_present(mCmd, image, swap);
        EXPECT_EQ(image->layout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(mQueue, mCmd);
        backend::wait_command_queue(mQueue);
        EXPECT_EQ(mCmd->presents, 0u);
        EXPECT_EQ(mCmd->swapChain, nullptr);
        EXPECT_EQ(mQueue->frameSlot, (start + frame + 1) % kQueueFrameCount);
    }
    EXPECT_EQ(mQueue->frameSlot, start);  // round the ring once
    EXPECT_FALSE(log().contains("Vulkan API"));
    backend::destroy_swap_chain(swap);
    backend::destroy_window(window);
}

// A present mark with no swap chain to present to: the work still runs, the
// failure is reported and the mark is gone.
TEST_F(PresentTest, PresentWithoutASwapChainIsReported) {
    Texture* image = backend::create_render_texture(device(), ETextureDimension::Tex2D, 4, 4, 1, 1, ESampleCount::One,
                                                    ETextureFlags::None, ETextureFormat::RGBA8, nullptr, "image");
    backend::reset_command_buffer(mCmd);
    const float4 colour(1.0f, 0.0f, 0.0f, 1.0f);
    backend::cmdb_clear_render_texture(mCmd, image, &colour);
    backend::cmdb_present(mCmd, image, nullptr);
    backend::close_command_buffer(mCmd);
    backend::submit_command_buffer(mQueue, mCmd);
    backend::wait_command_queue(mQueue);
    EXPECT_TRUE(log().contains("Vulkan API: Failed to present the swap chain image."));
    EXPECT_EQ(mCmd->presents, 0u);
    backend::destroy_render_texture(image);
}

// A present the driver fails leaves it unknown whether the image was queued:
// the chain is marked stale with a line, its next acquire gives nothing, and a
// chain made anew presents again.
TEST_F(PresentTest, AFailedPresentMakesTheChainStaleAndANewChainPresents) {
    Window* window = backend::create_window(device(), 160, 120, "present");
    ASSERT_NE(window, nullptr);
    SwapChain* swap = backend::create_swap_chain(device(), window, mQueue, ETextureFormat::BGRA8);
    ASSERT_NE(swap, nullptr);
    const float4 colour(0.2f, 0.4f, 0.6f, 1.0f);
    auto present_once = [&](SwapChain* chain) {
        RenderTexture* image = backend::acquire_swap_chain_render_texture(chain);
        if (!image) return false;
        backend::reset_command_buffer(mCmd);
        backend::cmdb_clear_render_texture(mCmd, image, &colour);
        backend::cmdb_present(mCmd, image, chain);
        backend::close_command_buffer(mCmd);
        return backend::submit_command_buffer(mQueue, mCmd) && backend::wait_command_queue(mQueue);
    };
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::QueuePresent, 1, VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_TRUE(present_once(swap)) << "the work itself ran";
    vk_backend::reset_vulkan_call_faults();
    EXPECT_TRUE(log().contains("Failed to present the swap chain image (VkResult"));
    EXPECT_TRUE(swap->stale);
    EXPECT_EQ(backend::acquire_swap_chain_render_texture(swap), nullptr);
    backend::destroy_swap_chain(swap);
    log().clear();
    swap = backend::create_swap_chain(device(), window, mQueue, ETextureFormat::BGRA8);
    ASSERT_NE(swap, nullptr);
    for (int frame = 0; frame < 2; ++frame) EXPECT_TRUE(present_once(swap)) << "frame " << frame;
    EXPECT_FALSE(swap->stale);
    EXPECT_FALSE(log().contains("Vulkan API"));
    backend::destroy_swap_chain(swap);
    backend::destroy_window(window);
}

// A present that cannot go ahead (its render-finished semaphore is missing,
// or the batch that should consume the acquired image's signal fails) answers
// false and marks the chain stale; the chain made anew has every semaphore
// again and presents round the whole ring, which meets no semaphore left
// signalled.
TEST_F(PresentTest, APresentThatCannotGoAheadIsRefusedAndANewChainPresents) {
    VkDevice vkDevice = device()->device;
    struct Case {
        const char* name;
        // Breaks the present of the image just recorded, before its submission.
        void (*breakPresent)(CommandQueue* queue, VkDevice device);
        const char* message;
    } cases[] = {
        {"no render-finished semaphore",
         [](CommandQueue* queue, VkDevice device) {
             vkDestroySemaphore(device, queue->renderFinished[queue->imageIndex], vk_backend::allocation_callbacks());
             queue->renderFinished[queue->imageIndex] = VK_NULL_HANDLE;
         },
         "Submission refused: a semaphore of the present is missing"},
        {"the signal cannot be consumed",
         [](CommandQueue*, VkDevice) {
             // The recording fails, and so does the batch that takes the signal instead.
             vk_backend::fail_vulkan_call(vk_backend::EVkCall::EndCommandBuffer, 1);
             vk_backend::fail_vulkan_call(vk_backend::EVkCall::QueueSubmit, 1);
         },
         "The acquired swap-chain image's signal could not be consumed"},
    };
    Window* window = backend::create_window(device(), 160, 120, "present");
    ASSERT_NE(window, nullptr);
    const float4 colour(0.2f, 0.4f, 0.6f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwapChain* swap = backend::create_swap_chain(device(), window, mQueue, ETextureFormat::BGRA8);
        ASSERT_NE(swap, nullptr);
        auto present_once = [&](SwapChain* chain, bool broken) {
            RenderTexture* image = backend::acquire_swap_chain_render_texture(chain);
            if (!image) return false;
            backend::reset_command_buffer(mCmd);
            backend::cmdb_clear_render_texture(mCmd, image, &colour);
            backend::cmdb_present(mCmd, image, chain);
            if (broken) c.breakPresent(mQueue, vkDevice);
            backend::close_command_buffer(mCmd);
            const bool submitted = backend::submit_command_buffer(mQueue, mCmd);
            vk_backend::reset_vulkan_call_faults();
            return submitted && backend::wait_command_queue(mQueue);
        };
        log().clear();
        EXPECT_FALSE(present_once(swap, true));
        EXPECT_TRUE(log().contains(c.message));
        EXPECT_TRUE(swap->stale);
        EXPECT_EQ(backend::acquire_swap_chain_render_texture(swap), nullptr);
        backend::destroy_swap_chain(swap);

        log().clear();
        swap = backend::create_swap_chain(device(), window, mQueue, ETextureFormat::BGRA8);
        ASSERT_NE(swap, nullptr);
        for (uint32_t i = 0; i < kQueueFrameCount; ++i) {
            EXPECT_NE(mQueue->imageAvailable[i], VK_NULL_HANDLE);
            EXPECT_NE(mQueue->renderFinished[i], VK_NULL_HANDLE);
        }
        for (uint32_t frame = 0; frame < kQueueFrameCount + 1; ++frame)
            EXPECT_TRUE(present_once(swap, false)) << "frame " << frame;
        EXPECT_FALSE(swap->stale);
        EXPECT_FALSE(log().contains("Vulkan API"));
        backend::destroy_swap_chain(swap);
    }
    backend::destroy_window(window);
}

}  // namespace
}  // namespace qel::test

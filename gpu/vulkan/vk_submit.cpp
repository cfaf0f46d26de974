// Submission: one command buffer at a time, then a blocking wait on the
// queue's fence before anything reads the results or records again. A command
// buffer that ends with a present is presented right after its submission.
#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_window.h"

namespace qel::vk_backend {

namespace {

void present(CommandQueue* queue, CommandBuffer* cmd, bool signalled) {
    SwapChain* swapChain = cmd->swapChain;
    CommandQueue* presentQueue = swapChain ? swapChain->presentQueue : nullptr;
    if (!swapChain || !presentQueue || !signalled) {
        QEL_ASSERT_MSG("Vulkan API: Failed to present the swap chain image.");
    } else {
        VkPresentInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &queue->renderFinished[queue->imageIndex];
        info.swapchainCount = 1;
        info.pSwapchains = &swapChain->swapChain;
        info.pImageIndices = &presentQueue->imageIndex;
        const VkResult result = vkQueuePresentKHR(queue->queue, &info);
        if (result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR) {
            // The next acquire returns null and the caller makes a new chain.
            swapChain->stale = true;
            QEL_LOG_WARNING("Vulkan API", "Swap chain is out of date or suboptimal, it needs to be recreated.");
        } else if (result != VK_SUCCESS)
            QEL_ASSERT_MSG("Vulkan API: Failed to present the swap chain image.");
    }
    if (presentQueue) presentQueue->frameSlot = (presentQueue->frameSlot + 1) % kQueueFrameCount;
    cmd->presents = 0;
    cmd->swapChain = nullptr;
}

// A failed recording never reaches the queue. An empty submission still
// signals the fence that the caller waits on, and consumes the acquired
// image's signal; that image is not presented (its barriers were dropped), so
// the chain is marked stale and the caller makes a new one.
void refuse_submission(CommandQueue* queue, CommandBuffer* cmd) {
    QEL_LOG_ERROR("Vulkan API", "Submission refused: the command buffer's recording failed.");
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    if (cmd->presents && cmd->swapChain) {
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &queue->imageAvailable[queue->frameSlot % kQueueFrameCount];
        submit.pWaitDstStageMask = &waitStage;
        cmd->swapChain->stale = true;
        if (CommandQueue* presentQueue = cmd->swapChain->presentQueue)
            presentQueue->frameSlot = (presentQueue->frameSlot + 1) % kQueueFrameCount;
    }
    if (vkQueueSubmit(queue->queue, 1, &submit, queue->fence) != VK_SUCCESS)
        QEL_ASSERT_MSG("Vulkan API: Failed to submit command buffer.");
    cmd->presents = 0;
    cmd->swapChain = nullptr;
}

}  // namespace

void submit_command_buffer(CommandQueue* queue, CommandBuffer* cmd) {
    if (cmd->recordingFailed) {
        refuse_submission(queue, cmd);
        return;
    }
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd->commandBuffer;
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    // The rings hold one render-finished semaphore per swap-chain image.
    // Without a swap chain nothing was acquired: there is nothing to wait for.
    const bool presents = cmd->presents != 0 && cmd->swapChain;
    const bool signals = presents && queue->imageIndex < kQueueFrameCount;
    if (presents) {
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &queue->imageAvailable[queue->frameSlot % kQueueFrameCount];
        submit.pWaitDstStageMask = &waitStage;
    }
    if (signals) {
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &queue->renderFinished[queue->imageIndex];
    }
    if (vkQueueSubmit(queue->queue, 1, &submit, queue->fence) != VK_SUCCESS)
        QEL_ASSERT_MSG("Vulkan API: Failed to submit command buffer.");
    if (cmd->presents) present(queue, cmd, signals);
}

void wait_command_queue(CommandQueue* queue) {
    VkDevice device = queue->device->device;
    if (vkWaitForFences(device, 1, &queue->fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS)
        QEL_ASSERT_MSG("Vulkan API: Failed to wait on fence.");
    if (vkResetFences(device, 1, &queue->fence) != VK_SUCCESS) QEL_ASSERT_MSG("Vulkan API: Failed to reset fence.");
}

}  // namespace qel::vk_backend

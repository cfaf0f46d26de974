// Submission: one command buffer at a time, then a blocking wait on the
// queue's fence before anything reads the results or records again.
#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_command_buffer.h"

namespace qel::vk_backend {

void submit_command_buffer(CommandQueue* queue, CommandBuffer* cmd) {
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd->commandBuffer;
    // Presenting needs the window's swap chain, which this backend does not
    // drive yet: such a submission runs its work and reports the present.
    if (vkQueueSubmit(queue->queue, 1, &submit, queue->fence) != VK_SUCCESS)
        QEL_ASSERT_MSG("Vulkan API: Failed to submit command buffer.");
    if (cmd->presents) {
        QEL_ASSERT_MSG("Vulkan API: Failed to present the swap chain image.");
        queue->frameSlot = (queue->frameSlot + 1) % kQueueFrameCount;
        cmd->presents = 0;
        cmd->swapChain = nullptr;
    }
}

void wait_command_queue(CommandQueue* queue) {
    VkDevice device = queue->device->device;
    if (vkWaitForFences(device, 1, &queue->fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS)
        QEL_ASSERT_MSG("Vulkan API: Failed to wait on fence.");
    if (vkResetFences(device, 1, &queue->fence) != VK_SUCCESS) QEL_ASSERT_MSG("Vulkan API: Failed to reset fence.");
}

}  // namespace qel::vk_backend

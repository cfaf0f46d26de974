// Submission: one command buffer at a time, then a blocking wait on the
// queue's fence before anything reads the results or records again. A command
// buffer that ends with a present is presented right after its submission.
//
// The queue remembers whether a submission is in flight: a wait after a
// submission that never reached the queue answers false at once, instead of
// waiting for a fence that nothing will signal. The wait for an accepted
// submission has no time limit: a heavy frame on a software device can take
// minutes, and a limit would fail healthy work while it still runs on the
// buffers its caller is about to reuse. A lost device is answered by the
// driver's result, not by a wait that never ends.
#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_window.h"

namespace qel::vk_backend {

namespace {

VkSemaphore make_semaphore(VkDevice device) {
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    if (vkCreateSemaphore(device, &info, allocation_callbacks(), &semaphore) != VK_SUCCESS) return VK_NULL_HANDLE;
    return semaphore;
}

// Puts a new semaphore in the place of one that may be left signalled. The
// old one is destroyed once the queue is idle, and left to the device when
// the queue does not come to rest. Null, with a line, when no new one can be
// made: presents that need it are refused and the next swap chain tries again.
void renew_semaphore(CommandQueue* queue, VkSemaphore* semaphore) {
    VkDevice device = queue->device->device;
    if (vkQueueWaitIdle(queue->queue) == VK_SUCCESS)
        vkDestroySemaphore(device, *semaphore, allocation_callbacks());
    else
        QEL_LOG_ERROR("Vulkan API", "The queue did not come to rest; a semaphore of its presents is left undestroyed.");
    *semaphore = make_semaphore(device);
    if (!*semaphore)
        QEL_LOG_ERROR("Vulkan API", "A semaphore of the queue's presents could not be made again; its presents are refused.");
}

void present(CommandQueue* queue, CommandBuffer* cmd) {
    SwapChain* swapChain = cmd->swapChain;
    CommandQueue* presentQueue = swapChain ? swapChain->presentQueue : nullptr;
    if (!swapChain || !presentQueue) {
        QEL_ASSERT_MSG("Vulkan API: Failed to present the swap chain image.");
    } else {
        VkPresentInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &queue->renderFinished[queue->imageIndex];
        info.swapchainCount = 1;
        info.pSwapchains = &swapChain->swapChain;
        info.pImageIndices = &presentQueue->imageIndex;
        VkResult result = injected_result(EVkCall::QueuePresent);
        if (result == VK_SUCCESS) result = vkQueuePresentKHR(queue->queue, &info);
        if (result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR) {
            // The next acquire returns null and the caller makes a new chain.
            swapChain->stale = true;
            QEL_LOG_WARNING("Vulkan API", "Swap chain is out of date or suboptimal, it needs to be recreated.");
        } else if (result != VK_SUCCESS) {
            // Whether the image was queued is unknown: the chain is made anew, as an out-of-date one is.
            swapChain->stale = true;
            QEL_LOG_ERROR("Vulkan API", "Failed to present the swap chain image (VkResult %d); the swap chain is made anew.",
                          static_cast<int>(result));
            // A lost surface still waits on the semaphore; other failures may
            // not, and a semaphore left signalled cannot be signalled again.
            if (result != VK_ERROR_SURFACE_LOST_KHR) renew_semaphore(queue, &queue->renderFinished[queue->imageIndex]);
        }
    }
    if (presentQueue) presentQueue->frameSlot = (presentQueue->frameSlot + 1) % kQueueFrameCount;
    cmd->presents = 0;
    cmd->swapChain = nullptr;
}

// Work that never reaches the queue still consumes the acquired image's
// signal (see give_back_acquired_signal). That image is not presented, so the
// chain is marked stale and the caller makes a new one.
void drop_present(CommandQueue* queue, CommandBuffer* cmd) {
    if (cmd->presents && cmd->swapChain) {
        give_back_acquired_signal(queue);
        cmd->swapChain->stale = true;
        if (CommandQueue* presentQueue = cmd->swapChain->presentQueue)
            presentQueue->frameSlot = (presentQueue->frameSlot + 1) % kQueueFrameCount;
    }
    cmd->presents = 0;
    cmd->swapChain = nullptr;
}

// After a failed wait or reset the work may still run and the fence may be
// signalled: both must be over before the caller resets its command buffer or
// the fence goes into another submission. On failure the queue stays
// unsettled and its next submission tries again.
bool settle(CommandQueue* queue) {
    VkResult result = vkQueueWaitIdle(queue->queue);
    if (result == VK_SUCCESS) {
        result = injected_result(EVkCall::ResetFences);
        if (result == VK_SUCCESS) result = vkResetFences(queue->device->device, 1, &queue->fence);
    }
    queue->unsettled = result != VK_SUCCESS;
    if (queue->unsettled)
        QEL_LOG_ERROR("Vulkan API", "The queue could not be settled after a failed wait (VkResult %d).",
                      static_cast<int>(result));
    return !queue->unsettled;
}

}  // namespace

void give_back_acquired_signal(CommandQueue* queue) {
    VkSemaphore* semaphore = &queue->imageAvailable[queue->frameSlot % kQueueFrameCount];
    if (!*semaphore) return;
    // An empty batch waits for the signal (and is waited for, having no fence
    // of its own).
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = semaphore;
    submit.pWaitDstStageMask = &waitStage;
    VkResult result = injected_result(EVkCall::QueueSubmit);
    if (result == VK_SUCCESS) result = vkQueueSubmit(queue->queue, 1, &submit, VK_NULL_HANDLE);
    if (result == VK_SUCCESS) result = vkQueueWaitIdle(queue->queue);
    if (result == VK_SUCCESS) return;
    // Left signalled, the semaphore would meet the ring's next acquire: a new
    // one takes its place.
    QEL_LOG_ERROR("Vulkan API", "The acquired swap-chain image's signal could not be consumed (VkResult %d); "
                  "its semaphore is made anew.", static_cast<int>(result));
    renew_semaphore(queue, semaphore);
}

bool make_missing_semaphores(CommandQueue* queue) {
    VkDevice device = queue->device->device;
    bool made = true;
    for (uint32_t i = 0; i < kQueueFrameCount; ++i) {
        VkSemaphore* ring[2] = {&queue->imageAvailable[i], &queue->renderFinished[i]};
        for (VkSemaphore* semaphore : ring)
            if (!*semaphore) made = (*semaphore = make_semaphore(device)) != VK_NULL_HANDLE && made;
    }
    if (!made) QEL_LOG_ERROR("Vulkan API", "The semaphores of the queue's presents could not all be made.");
    return made;
}

bool submit_command_buffer(CommandQueue* queue, CommandBuffer* cmd) {
    if (queue->inFlight) {
        // One submission per queue: the earlier one ends before the fence is reused.
        QEL_LOG_ERROR("Vulkan API", "The queue's last submission was not waited for; it is waited for first.");
        wait_command_queue(queue);
    }
    // Work that never reaches the queue leaves every resource as it found it.
    if (queue->unsettled && !settle(queue)) {
        QEL_LOG_ERROR("Vulkan API", "Submission refused: the queue's last submission could not be settled.");
        restore_saved_states(cmd);
        drop_present(queue, cmd);
        return false;
    }
    if (cmd->recordingFailed) {
        if (!cmd->failureReported)
            QEL_LOG_ERROR("Vulkan API", "Submission refused: the command buffer's recording failed.");
        cmd->failureReported = true;
        restore_saved_states(cmd);
        drop_present(queue, cmd);
        return false;
    }
    // Only a recording that was begun and closed is whole.
    if (cmd->state != ERecordingState::Closed) {
        QEL_LOG_ERROR("Vulkan API", "Submission refused: the command buffer is not a closed recording.");
        restore_saved_states(cmd);
        drop_present(queue, cmd);
        return false;
    }
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd->commandBuffer;
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    // The rings hold one render-finished semaphore per swap-chain image.
    // Without a swap chain nothing was acquired: there is nothing to wait for.
    const bool presents = cmd->presents != 0 && cmd->swapChain;
    if (presents && (queue->imageIndex >= kQueueFrameCount || !queue->renderFinished[queue->imageIndex] ||
                     !queue->imageAvailable[queue->frameSlot % kQueueFrameCount])) {
        // Nothing could wait for the rendering: the image goes back unpresented
        // and the next chain is made with the semaphores it lacks.
        QEL_LOG_ERROR("Vulkan API", "Submission refused: a semaphore of the present is missing; "
                      "the swap chain is made anew.");
        restore_saved_states(cmd);
        drop_present(queue, cmd);
        return false;
    }
    if (presents) {
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &queue->imageAvailable[queue->frameSlot % kQueueFrameCount];
        submit.pWaitDstStageMask = &waitStage;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &queue->renderFinished[queue->imageIndex];
    }
    VkResult result = injected_result(EVkCall::QueueSubmit);
    if (result == VK_SUCCESS) result = vkQueueSubmit(queue->queue, 1, &submit, queue->fence);
    if (result != VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to submit command buffer (VkResult %d).", static_cast<int>(result));
        restore_saved_states(cmd);
        drop_present(queue, cmd);
        return false;
    }
    // The work runs: a wait that fails later still settles the queue first.
    drop_saved_states(cmd);
    cmd->failureReported = false;
    queue->inFlight = true;
    if (cmd->presents) present(queue, cmd);
    return true;
}

bool wait_command_queue(CommandQueue* queue) {
    // Nothing reached the queue: its submission said why.
    if (!queue->inFlight) return false;
    queue->inFlight = false;
    VkDevice device = queue->device->device;
    VkResult result = injected_result(EVkCall::WaitForFences);
    if (result == VK_SUCCESS) result = vkWaitForFences(device, 1, &queue->fence, VK_TRUE, UINT64_MAX);
    if (result != VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to wait on fence (VkResult %d).", static_cast<int>(result));
        settle(queue);
        return false;
    }
    result = injected_result(EVkCall::ResetFences);
    if (result == VK_SUCCESS) result = vkResetFences(device, 1, &queue->fence);
    if (result != VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to reset fence (VkResult %d).", static_cast<int>(result));
        settle(queue);
        return false;
    }
    return true;
}

}  // namespace qel::vk_backend

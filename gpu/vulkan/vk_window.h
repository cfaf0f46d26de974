#pragma once
// The native window with its Vulkan surface, and the swap chain that presents
// into it. Submission reads the swap chain and its present queue from here.
#include <vulkan/vulkan.h>

#include "core/vector.h"
#include "gpu/graphics_api.h"
#include "gpu/vulkan/vk_types.h"

struct GLFWwindow;

namespace qel {

struct Window {
    Allocator* allocator = nullptr;
    VulkanDevice* device = nullptr;
    GLFWwindow* window = nullptr;
    // Null when the driver would not make it: the window still takes input,
    // but create_swap_chain refuses it.
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    uint32_t width = 0;  // the size asked for at creation
    uint32_t height = 0;
};

// Only the first kSwapChainImages images get render-texture records: the
// present queue's semaphore rings have that many entries.
inline constexpr uint32_t kSwapChainImages = kQueueFrameCount;

struct SwapChain {
    explicit SwapChain(Allocator* a) : allocator(a), images(a), renderTextures(a) {}

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    CommandQueue* presentQueue = nullptr;
    VkSwapchainKHR swapChain = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkExtent2D extent = {};  // the surface's extent the images were made with
    // Set once the presentation engine called the chain suboptimal or out of
    // date: from then on acquiring hands out nothing, so the chain never holds
    // more images than it may, and the caller makes a new one.
    bool stale = false;
    Vector<VkImage> images;
    Vector<RenderTexture> renderTextures;  // one per image
};

namespace vk_backend {

// Stores the window, swap-chain and ImGui operations in their slots.
void fill_window_operations(GraphicsOperations& ops);

// For an acquired image that is not presented: consumes the signal its
// acquire left on the queue's image-available semaphore of the current frame
// slot, or, when that fails, puts a new semaphore in its place, so that no
// signalled semaphore is signalled again (vk_submit.cpp).
void give_back_acquired_signal(CommandQueue* queue);
// Makes the semaphores of the queue's rings that a failure left null; false,
// with a line, when one still cannot be made.
bool make_missing_semaphores(CommandQueue* queue);

}  // namespace vk_backend
}  // namespace qel

// The swap chain of the window: three images presented without vertical
// synchronisation, handed out as render textures of the surface's extent.
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include <algorithm>

#include "core/allocator.h"
#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_window.h"

namespace qel::vk_backend {

namespace {

VkPresentModeKHR choose_present_mode(VkPhysicalDevice physical, VkSurfaceKHR surface) {
    VkPresentModeKHR modes[16];
    uint32_t count = 16;
    // A list cut at its room still holds modes; a failed query holds none.
    const VkResult result = vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &count, modes);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) count = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (modes[i] == VK_PRESENT_MODE_IMMEDIATE_KHR) return VK_PRESENT_MODE_IMMEDIATE_KHR;
    return VK_PRESENT_MODE_FIFO_KHR;  // every surface offers it
}

// The surface's extent; a surface that leaves it to the swap chain takes the
// window's framebuffer size within the surface's limits.
VkExtent2D surface_extent(const VkSurfaceCapabilitiesKHR& caps, Window* window) {
    if (caps.currentExtent.width != 0xFFFFFFFFu) return caps.currentExtent;
    int w = 0, h = 0;
    glfwGetFramebufferSize(window->window, &w, &h);
    return VkExtent2D{std::clamp(static_cast<uint32_t>(w), caps.minImageExtent.width, caps.maxImageExtent.width),
                      std::clamp(static_cast<uint32_t>(h), caps.minImageExtent.height, caps.maxImageExtent.height)};
}

void destroy_records(SwapChain* swap) {
    VkDevice device = swap->device->device;
    for (uint32_t i = 0; i < swap->renderTextures.size(); ++i)
        if (swap->renderTextures[i].view) vkDestroyImageView(device, swap->renderTextures[i].view, allocation_callbacks());
    if (swap->swapChain) vkDestroySwapchainKHR(device, swap->swapChain, allocation_callbacks());
    swap->allocator->make_delete(swap);
}

}  // namespace

SwapChain* create_swap_chain(VulkanDevice* device, Window* window, CommandQueue* present_queue,
                             ETextureFormat format) {
    if (!device || !device->glfwAvailable || !window || !window->surface) return nullptr;
    VkSurfaceCapabilitiesKHR caps{};
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device->physicalDevice, window->surface, &caps) != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to query the surface capabilities.");
        return nullptr;
    }
    const VkExtent2D extent = surface_extent(caps, window);
    if (extent.width == 0 || extent.height == 0) return nullptr;  // minimised

    VkBool32 supported = VK_FALSE;
    if (vkGetPhysicalDeviceSurfaceSupportKHR(device->physicalDevice, static_cast<uint32_t>(device->graphicsFamily),
                                             window->surface, &supported) != VK_SUCCESS)
        supported = VK_FALSE;
    if (!supported) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create swap chain");
        return nullptr;
    }
    // A chain presents only with the queue's semaphores, which a failed
    // present or a signal that could not be given back may have left null.
    if (!present_queue || !make_missing_semaphores(present_queue)) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create the swap chain: its queue has no semaphores to present with.");
        return nullptr;
    }

    Allocator* allocator = GraphicsAPI::get_allocator();
    SwapChain* swap = allocator->make_new<SwapChain>(allocator);
    if (!swap) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a swap chain record.");
        return nullptr;
    }
    swap->device = device;
    swap->presentQueue = present_queue;
    swap->format = to_vk_format(format);
    swap->extent = extent;

    uint32_t minImages = std::max(kSwapChainImages, caps.minImageCount);
    if (caps.maxImageCount != 0) minImages = std::min(minImages, caps.maxImageCount);
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = window->surface;
    info.minImageCount = minImages;
    info.imageFormat = swap->format;
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                            ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                            : caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = choose_present_mode(device->physicalDevice, window->surface);
    info.clipped = VK_FALSE;
    info.oldSwapchain = VK_NULL_HANDLE;
    if (vkCreateSwapchainKHR(device->device, &info, allocation_callbacks(), &swap->swapChain) != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create the swap chain.");
        swap->swapChain = VK_NULL_HANDLE;
        destroy_records(swap);
        return nullptr;
    }

    // A chain whose images are not known has nothing to render into.
    uint32_t count = 0;
    VkResult result = vkGetSwapchainImagesKHR(device->device, swap->swapChain, &count, nullptr);
    if (result != VK_SUCCESS || count == 0) {
        QEL_LOG_ERROR("Vulkan API", "Failed to query the swap chain images (VkResult %d).", result);
        destroy_records(swap);
        return nullptr;
    }
    if (!swap->images.resize(count) || !swap->renderTextures.resize(count)) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the records of %u swap chain images.", count);
        destroy_records(swap);
        return nullptr;
    }
    result = vkGetSwapchainImagesKHR(device->device, swap->swapChain, &count, swap->images.data());
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to query the swap chain images (VkResult %d).", result);
        destroy_records(swap);
        return nullptr;
    }

    for (uint32_t i = 0; i < count; ++i) {
        RenderTexture& rt = swap->renderTextures[i];
        rt.allocator = allocator;
        rt.renderTexture = true;
        rt.pendingBarrier = kNoPendingBarrier;
        if (i >= kSwapChainImages) continue;
        rt.image = swap->images[i];
        rt.layout = VK_IMAGE_LAYOUT_UNDEFINED;
        reset_access(&rt, false);
        // The images are as large as the surface, whatever size the window was asked for.
        rt.width = extent.width;
        rt.height = extent.height;
        rt.depthOrLayers = 1;
        rt.mips = 1;
        rt.format = swap->format;
        rt.dimension = ETextureDimension::Tex2D;

        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = rt.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = swap->format;
        view.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                           VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        result = vkCreateImageView(device->device, &view, allocation_callbacks(), &rt.view);
        if (result != VK_SUCCESS) {
            QEL_LOG_ERROR("Vulkan API", "Failed to create the view of swap chain image %u (VkResult %d).", i, result);
            rt.view = VK_NULL_HANDLE;
            destroy_records(swap);
            return nullptr;
        }
    }
    return swap;
}

void destroy_swap_chain(SwapChain* swap_chain) {
    if (!swap_chain) return;
    destroy_records(swap_chain);
}

RenderTexture* acquire_swap_chain_render_texture(SwapChain* swap_chain) {
    // A stale chain may still count an image as acquired (an out-of-date
    // present does not hand it back): acquiring again could wait forever.
    if (swap_chain->stale) return nullptr;
    CommandQueue* queue = swap_chain->presentQueue;
    // Without its semaphore the acquire has nothing to signal: the next chain makes it.
    if (!queue->imageAvailable[queue->frameSlot]) {
        QEL_LOG_ERROR("Vulkan API", "No image is acquired: the frame slot has no semaphore; the swap chain is made anew.");
        swap_chain->stale = true;
        return nullptr;
    }
    uint32_t index = 0;
    const VkResult result = vkAcquireNextImageKHR(swap_chain->device->device, swap_chain->swapChain, UINT64_MAX,
                                                  queue->imageAvailable[queue->frameSlot], VK_NULL_HANDLE, &index);
    switch (result) {
        case VK_SUCCESS:
            break;
        case VK_SUBOPTIMAL_KHR:
            // The image is handed out and presented; the next acquire reports the chain stale.
            swap_chain->stale = true;
            break;
        case VK_ERROR_DEVICE_LOST:
            QEL_LOG_ERROR("Vulkan API", "Vulkan Device lost.");
            QEL_ASSERT_MSG("Vulkan API: Device lost while acquiring swap chain image.");
            return nullptr;
        case VK_ERROR_OUT_OF_DATE_KHR:
        case VK_ERROR_SURFACE_LOST_KHR:
            swap_chain->stale = true;
            return nullptr;
        default:
            QEL_ASSERT_MSG("Vulkan API: Failed to acquire swap chain RT, unsupported error %d.", result);
            return nullptr;
    }
    // Images past the semaphore rings have no record to render into. The
    // image stays with the chain until it is destroyed; its image-available
    // signal is consumed here so that the ring entry can be signalled again.
    if (index >= kSwapChainImages || index >= swap_chain->renderTextures.size()) {
        QEL_ASSERT_MSG("Vulkan API: Failed to acquire swap chain RT, image index %u.", index);
        swap_chain->stale = true;
        give_back_acquired_signal(queue);
        return nullptr;
    }
    queue->imageIndex = index;
    return &swap_chain->renderTextures[index];
}

}  // namespace qel::vk_backend

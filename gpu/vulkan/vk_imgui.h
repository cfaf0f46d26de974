#pragma once
// The ImGui overlay's records: its render pass and the instance that owns the
// ImGui context, descriptor pool and one frame buffer per target drawn into.
#include <vulkan/vulkan.h>

#include "core/hash_map.h"
#include "gpu/vulkan/vk_types.h"

namespace qel {

struct RenderPass {
    Allocator* allocator = nullptr;
    VulkanDevice* device = nullptr;
    VkRenderPass renderPass = VK_NULL_HANDLE;
};

struct ImGuiInstance {
    explicit ImGuiInstance(Allocator* a) : allocator(a), frameBuffers(a) {}

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    RenderPass* renderPass = nullptr;
    HashMap<RenderTexture*, VkFramebuffer> frameBuffers;
    bool backendsUp = false;  // both ImGui back ends initialised
    bool frameBegun = false;  // imgui_new_frame ran, imgui_render has not yet
};

namespace vk_backend {

// One colour attachment loaded and stored in colour-attachment layout.
RenderPass* create_render_pass(VulkanDevice* device, VkFormat format, VkSampleCountFlagBits samples);
void destroy_render_pass(RenderPass* pass);
// The ImGui Vulkan back end's result hook: logs any failure and goes on.
void imgui_check_vk_result(VkResult result);

}  // namespace vk_backend
}  // namespace qel

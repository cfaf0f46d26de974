// The ImGui overlay of the native window, drawn with Dear ImGui's GLFW and
// Vulkan back ends into the swap-chain images.
#include "gpu/vulkan/vk_imgui.h"

#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>

#include "core/heap_faults.h"
#include "core/allocator.h"
#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_window.h"

namespace qel::vk_backend {

namespace {

constexpr uint32_t kPoolDescriptors = 1000;
constexpr uint32_t kImageCount = 3;

// Set by the back end's result hook, which cannot stop the call it is made
// from; read once the call is back (see overlay_failed). Process-wide, as the
// ImGui context is.
bool gResultFailed = false;

// This ImGui version uploads its font atlas through a command buffer of ours:
// recorded, submitted on graphics queue 0 through the one submission path and
// waited for here. False, logged, when the atlas did not reach its image;
// `in_use` then says whether the upload may still run, in which case its
// objects are left alone rather than destroyed under it.
bool upload_fonts(VulkanDevice* device, bool* in_use) {
    *in_use = false;
    CommandQueue* queue = &device->graphicsQueues[0];
    CommandBuffer* cmd = create_command_buffer(device, ECommandBufferType::Graphics);
    if (!cmd || !cmd->commandBuffer) {
        QEL_LOG_ERROR("Vulkan API", "Failed to upload the ImGui fonts: no command buffer.");
        if (cmd) destroy_command_buffer(cmd);
        return false;
    }
    reset_command_buffer(cmd);
    // The library answers true whatever its calls returned: its hook says.
    gResultFailed = false;
    if (recording(cmd)) ImGui_ImplVulkan_CreateFontsTexture(cmd->commandBuffer);
    if (gResultFailed) fail_recording(cmd, "Failed to record the ImGui font upload");
    close_command_buffer(cmd);
    bool uploaded = submit_command_buffer(queue, cmd) && wait_command_queue(queue);
    if (!uploaded) {
        QEL_LOG_ERROR("Vulkan API", "Failed to upload the ImGui fonts.");
        if (queue->unsettled) {
            // The upload may still run: its objects and command buffer stay.
            *in_use = true;
            QEL_LOG_ERROR("Vulkan API", "The ImGui font upload did not come to rest; its objects are left undestroyed.");
            return false;
        }
    }
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    destroy_command_buffer(cmd);
    return uploaded;
}

bool init_vulkan_backend(ImGuiInstance* imgui) {
    VulkanDevice* device = imgui->device;
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(device->device, static_cast<uint32_t>(device->graphicsFamily), 0, &queue);
    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = device->instance;
    info.PhysicalDevice = device->physicalDevice;
    info.Device = device->device;
    info.QueueFamily = static_cast<uint32_t>(device->graphicsFamily);
    info.Queue = queue;
    info.PipelineCache = VK_NULL_HANDLE;
    info.DescriptorPool = imgui->descriptorPool;
    info.Subpass = 0;
    info.MinImageCount = kImageCount;
    info.ImageCount = kImageCount;
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    info.Allocator = allocation_callbacks();
    info.CheckVkResultFn = imgui_check_vk_result;
    gResultFailed = false;
    if (!ImGui_ImplVulkan_Init(&info, imgui->renderPass->renderPass) || gResultFailed) {
        QEL_LOG_ERROR("Vulkan API", "Failed to start the ImGui Vulkan back end.");
        if (gResultFailed) ImGui_ImplVulkan_Shutdown();
        gResultFailed = false;
        return false;
    }
    // Without its font image the overlay would sample an image never written.
    bool inUse = false;
    const bool uploaded = upload_fonts(device, &inUse);
    gResultFailed = false;
    if (!uploaded) {
        // Shutting down destroys the font image and its upload buffer: not
        // while the upload may still write them.
        if (!inUse) ImGui_ImplVulkan_Shutdown();
        return false;
    }
    return true;
}

void shutdown_backends(ImGuiInstance* imgui) {
    if (!imgui->backendsUp) return;
    // A frame left open would outlive the back ends it was begun with.
    if (imgui->frameBegun) ImGui::EndFrame();
    imgui->frameBegun = false;
    ImGui_ImplVulkan_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    imgui->backendsUp = false;
}

// A failed result reported by the back end turns the overlay off, with one
// line: the back ends go down and the overlay's calls do nothing until
// imgui_set_window brings them up again.
bool overlay_failed(ImGuiInstance* imgui) {
    if (!gResultFailed) return false;
    gResultFailed = false;
    QEL_LOG_ERROR("Vulkan API", "A Vulkan call of the ImGui overlay failed; the overlay is turned off.");
    shutdown_backends(imgui);
    return true;
}

void destroy_frame_buffers(ImGuiInstance* imgui) {
    for (auto& entry : imgui->frameBuffers)
        vkDestroyFramebuffer(imgui->device->device, entry.value, allocation_callbacks());
    imgui->frameBuffers.clear();
}

}  // namespace

void imgui_check_vk_result(VkResult result) {
    // The library goes on after the hook; its caller turns the overlay off
    // once the call is back. One line per failed call, not per result.
    if (result == VK_SUCCESS || gResultFailed) return;
    gResultFailed = true;
    QEL_LOG_ERROR("Vulkan API", "Error: VkResult = %d", result);
}

RenderPass* create_render_pass(VulkanDevice* device, VkFormat format, VkSampleCountFlagBits samples) {
    Allocator* allocator = GraphicsAPI::get_allocator();
    RenderPass* pass = allocator->make_new<RenderPass>();
    if (!pass) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a render pass record.");
        return nullptr;
    }
    pass->allocator = allocator;
    pass->device = device;

    VkAttachmentDescription attachment{};
    attachment.format = format;
    attachment.samples = samples;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &color;
    VkSubpassDependency dependency{};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.srcAccessMask = 0;
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 1;
    info.pAttachments = &attachment;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 1;
    info.pDependencies = &dependency;
    const VkResult result = vkCreateRenderPass(device->device, &info, allocation_callbacks(), &pass->renderPass);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create a render pass (VkResult %d).", result);
        pass->renderPass = VK_NULL_HANDLE;
        destroy_render_pass(pass);
        return nullptr;
    }
    return pass;
}

void destroy_render_pass(RenderPass* pass) {
    if (!pass) return;
    if (pass->renderPass) vkDestroyRenderPass(pass->device->device, pass->renderPass, allocation_callbacks());
    pass->allocator->make_delete(pass);
}

ImGuiInstance* create_imgui_instance(VulkanDevice* device, Window* window, ETextureFormat format) {
    if (!device || !window) return nullptr;
    Allocator* allocator = GraphicsAPI::get_allocator();
    ImGuiInstance* imgui = allocator->make_new<ImGuiInstance>(allocator);
    if (!imgui) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the ImGui overlay's record.");
        return nullptr;
    }
    imgui->device = device;

    // The installed ImGui's own version and data layout.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // No layout file is read from or written into the caller's working directory.
    ImGui::GetIO().IniFilename = nullptr;

    VkDescriptorPoolSize sizes[11];
    for (uint32_t i = 0; i < 11; ++i) sizes[i] = {static_cast<VkDescriptorType>(i), kPoolDescriptors};
    VkDescriptorPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    poolInfo.maxSets = kPoolDescriptors;
    poolInfo.poolSizeCount = 11;
    poolInfo.pPoolSizes = sizes;
    // An overlay missing any part would draw through what was never made: none is handed out.
    const VkResult result =
        vkCreateDescriptorPool(device->device, &poolInfo, allocation_callbacks(), &imgui->descriptorPool);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create the ImGui overlay's descriptor pool (VkResult %d).", result);
        imgui->descriptorPool = VK_NULL_HANDLE;
        destroy_imgui_instance(imgui);
        return nullptr;
    }
    imgui->renderPass = create_render_pass(device, to_vk_format(format), VK_SAMPLE_COUNT_1_BIT);
    if (!imgui->renderPass) {
        destroy_imgui_instance(imgui);
        return nullptr;
    }
    if (!ImGui_ImplGlfw_InitForVulkan(window->window, true)) {
        QEL_LOG_ERROR("Vulkan API", "Failed to start the ImGui GLFW back end.");
        destroy_imgui_instance(imgui);
        return nullptr;
    }
    if (!init_vulkan_backend(imgui)) {
        ImGui_ImplGlfw_Shutdown();
        destroy_imgui_instance(imgui);
        return nullptr;
    }
    imgui->backendsUp = true;
    ImGui::StyleColorsDark();
    return imgui;
}

void destroy_imgui_instance(ImGuiInstance* imgui) {
    if (!imgui) return;
    shutdown_backends(imgui);
    ImGui::DestroyContext();
    VulkanDevice* device = imgui->device;
    if (imgui->descriptorPool) vkDestroyDescriptorPool(device->device, imgui->descriptorPool, allocation_callbacks());
    destroy_render_pass(imgui->renderPass);
    destroy_frame_buffers(imgui);
    imgui->allocator->make_delete(imgui);
}

void imgui_new_frame(ImGuiInstance* imgui) {
    if (overlay_failed(imgui) || !imgui->backendsUp) return;
    ImGui_ImplVulkan_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    imgui->frameBegun = true;
}

// ImGui aborts on a render without a frame (back ends down at the new frame).
void imgui_render(ImGuiInstance* imgui) {
    if (!imgui->frameBegun) return;
    ImGui::Render();
    imgui->frameBegun = false;
}

void cmdb_render_imgui(CommandBuffer* cmd, ImGuiInstance* imgui, RenderTexture* target) {
    if (!imgui || !target || !recording(cmd)) return;
    // An overlay turned off now is left out of the frame, which renders without it.
    if (overlay_failed(imgui)) return;
    cmdb_set_render_targets_1(cmd, target);

    // The frame buffer is as large as its target: a viewport larger than the
    // target would describe memory the image does not have.
    auto found = imgui->frameBuffers.find(target);
    VkFramebuffer frameBuffer = VK_NULL_HANDLE;
    if (found != imgui->frameBuffers.end()) {
        frameBuffer = found->value;
    } else {
        VkFramebufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        info.renderPass = imgui->renderPass->renderPass;
        info.attachmentCount = 1;
        info.pAttachments = &target->view;
        info.width = target->width;
        info.height = target->height;
        info.layers = 1;
        if (vkCreateFramebuffer(imgui->device->device, &info, allocation_callbacks(), &frameBuffer) != VK_SUCCESS) {
            QEL_LOG_ERROR("Vulkan API", "Failed to create the overlay's frame buffer; not drawn.");
            return;
        }
        // Kept for the target's later frames; one the map cannot keep would
        // never be destroyed, so the overlay is left out of this frame.
        VkFramebuffer* kept = imgui->frameBuffers.find_or_insert(target);
        if (!kept) {
            QEL_LOG_ERROR("Vulkan API", "Out of memory: no room to keep the overlay's frame buffer; not drawn.");
            vkDestroyFramebuffer(imgui->device->device, frameBuffer, allocation_callbacks());
            return;
        }
        *kept = frameBuffer;
    }

    flush_barriers(cmd);

    const int32_t x = std::clamp<int32_t>(cmd->viewportX, 0, static_cast<int32_t>(target->width));
    const int32_t y = std::clamp<int32_t>(cmd->viewportY, 0, static_cast<int32_t>(target->height));
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = imgui->renderPass->renderPass;
    begin.framebuffer = frameBuffer;
    begin.renderArea.offset = {x, y};
    begin.renderArea.extent = {std::min(cmd->viewportWidth, target->width - static_cast<uint32_t>(x)),
                               std::min(cmd->viewportHeight, target->height - static_cast<uint32_t>(y))};
    const heap_faults::FragileDriverCall copied(1);
    vkCmdBeginRenderPass(cmd->commandBuffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // With the back ends down the last frame's draw data is still valid, but
    // there is no Vulkan back end left to record it.
    ImDrawData* drawData = imgui->backendsUp ? ImGui::GetDrawData() : nullptr;
    if (drawData && drawData->Valid) ImGui_ImplVulkan_RenderDrawData(drawData, cmd->commandBuffer);
    vkCmdEndRenderPass(cmd->commandBuffer);
    // What the library recorded after a failed call (a buffer it could not
    // make or map) must not run: this recording is given up, and the next
    // frame renders without the overlay.
    if (gResultFailed) {
        fail_recording(cmd, "A failed Vulkan call of the ImGui overlay left its drawing incomplete");
        overlay_failed(imgui);
    }
}

void imgui_reset_window(ImGuiInstance* imgui) {
    destroy_frame_buffers(imgui);
    shutdown_backends(imgui);
}

void imgui_set_window(ImGuiInstance* imgui, Window* window) {
    if (imgui->backendsUp) shutdown_backends(imgui);
    // Without a platform back end the next frame would abort inside ImGui:
    // the overlay stays down, and its calls do nothing until a set succeeds.
    if (!window || !window->window || !ImGui_ImplGlfw_InitForVulkan(window->window, true)) {
        QEL_ASSERT_MSG("Vulkan API: imgui_set_window failed.");
        return;
    }
    if (!init_vulkan_backend(imgui)) {
        ImGui_ImplGlfw_Shutdown();
        return;
    }
    imgui->backendsUp = true;
}

}  // namespace qel::vk_backend

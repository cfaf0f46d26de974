/*
 * Builds graphics pipelines and compute programs from programs held by the ShaderLibrary
 * singleton, and gives the fixed pipeline descriptions that the scene and full-screen passes
 * share. The create functions look programs up by index and report a missing singleton through the
 * assert macro. They return null rather than a half-built object when the device or any program is
 * absent.
 */
#include "render/passes/pass_programs.h"

#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/graphics_pipeline_desc.h"
#include "gpu/shader_library.h"

namespace qel {

GraphicsPipeline* create_library_pipeline(VulkanDevice* device, const GraphicsPipelineDesc& desc, uint32_t vertex,
                                          uint32_t fragment) {
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    if (!library) {
        QEL_ASSERT_MSG("Singleton not initialized.");
        return nullptr;
    }
    const ShaderCode* vs = library->get_shader(vertex);
    const ShaderCode* fs = library->get_shader(fragment);
    // Both programs are fetched before this check, so a missing vertex or fragment program yields
    // null and no pipeline is created.
    if (!device || !vs || !fs) return nullptr;
    return backend::create_graphics_pipeline(device, &desc, vs, fs);
}

ComputeShader* create_library_compute_shader(VulkanDevice* device, uint32_t index) {
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    if (!library) {
        QEL_ASSERT_MSG("Singleton not initialized.");
        return nullptr;
    }
    const ShaderCode* code = library->get_shader(index);
    return device && code ? backend::create_compute_shader(device, code) : nullptr;
}

GraphicsPipelineDesc scene_batch_pipeline_desc(uint32_t batch) {
    GraphicsPipelineDesc desc;
    desc.targetCount = 0;
    desc.depthFormat = ETextureFormat::D32_Float;
    desc.depthTest = true;
    desc.depthCompare = EDepthTest::GreaterEqual;
    desc.depthWrite = true;
    desc.stencilTest = false;
    desc.blendEnable = false;
    desc.topology = EPrimitiveTopology::Triangles;
    // Even batch numbers get cullMode 2 and odd ones 0; for example, batch 3 has bit 0 set and
    // draws both faces.
    desc.cullMode = (batch & 1u) == 0 ? 2u : 0u;
    return desc;
}

GraphicsPipelineDesc depth_write_pipeline_desc() {
    GraphicsPipelineDesc desc;
    desc.targetCount = 0;
    desc.depthFormat = ETextureFormat::D32_Float;
    desc.depthTest = true;
    // Always lets the full-screen draw overwrite each pixel's depth whatever it held before.
    desc.depthCompare = EDepthTest::Always;
    desc.depthWrite = true;
    desc.stencilTest = false;
    desc.blendEnable = false;
    desc.cullMode = 2;
    desc.topology = EPrimitiveTopology::Triangles;
    return desc;
}

void draw_full_screen_triangle(CommandBuffer* cmd, GraphicsPipeline* pipeline) {
    backend::cmdb_draw(cmd, pipeline, 1, 1, EPrimitiveTopology::Triangles, 0);
}

}  // namespace qel

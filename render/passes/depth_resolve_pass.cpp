/*
 * Records the farthest-sample depth resolve as one full-screen draw that samples the multisampled
 * depth into a single-sampled depth target, using a pipeline rebuilt from the shader library on
 * reload.
 */
#include "render/passes/depth_resolve_pass.h"

#include "gpu/graphics_api.h"
#include "gpu/graphics_pipeline_desc.h"
#include "processing/pipeline_release.h"
#include "render/passes/pass_resources.h"
#include "render/passes/pass_programs.h"

namespace qel {

bool DepthResolvePass::init(VulkanDevice* dev) {
    device = dev;
    reload();
    // False when either program is missing from the library or the pipeline could not be built.
    return pipeline != nullptr;
}

void DepthResolvePass::reload() {
    // The old pipeline is released first so that reload can run any number of times.
    release_graphics_pipeline(&pipeline);
    pipeline = create_library_pipeline(device, depth_write_pipeline_desc(), kVertexProgram, kFragmentProgram);
}

void DepthResolvePass::release() { release_graphics_pipeline(&pipeline); }

bool DepthResolvePass::execute(CommandBuffer* cmd, uint32_t width, uint32_t height, RenderTexture* msDepth,
                               RenderTexture* depth) {
    if (!pipeline || !cmd || !msDepth || !depth) return false;
    PassResources uses(EShaderStages::Graphics);
    uses.sampled(msDepth).depth_target(depth).declare(cmd);
    // The viewport confines the draw to the view's region of the target.
    backend::cmdb_set_viewport(cmd, 0, 0, width, height);
    backend::cmdb_set_graphics_pipeline_render_texture(cmd, pipeline, "_DepthTextureMS", msDepth);
    backend::cmdb_set_render_targets_1(cmd, depth);
    draw_full_screen_triangle(cmd, pipeline);
    // The barrier lets later passes read the resolved depth.
    backend::cmdb_render_texture_barrier(cmd, depth);
    return true;
}

}  // namespace qel

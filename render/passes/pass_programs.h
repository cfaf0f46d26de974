#pragma once
// Pipelines and compute programs of the render passes from shader-library programs.
#include <cstdint>

#include "gpu/gpu_types.h"
#include "gpu/graphics_pipeline_desc.h"

namespace qel {

// A pipeline of two library programs (vertex first); null, after the
// library's own report, when the library singleton or a program is missing.
GraphicsPipeline* create_library_pipeline(VulkanDevice* device, const GraphicsPipelineDesc& desc, uint32_t vertex,
                                          uint32_t fragment);

// A compute program of the library; null, after the library's own report,
// when the library singleton or the program is missing.
ComputeShader* create_library_compute_shader(VulkanDevice* device, uint32_t index);

// The pipeline of a scene batch (bit 0 set: double-sided, not culled):
// depth-tested and written (GreaterEqual: depth is reversed; D32_Float), no
// blending, no colour target yet.
GraphicsPipelineDesc scene_batch_pipeline_desc(uint32_t batch);

// A full-screen step that writes the depth of every pixel: no colour target,
// D32_Float, compare Always, back faces culled.
GraphicsPipelineDesc depth_write_pipeline_desc();

// Image-space passes draw one triangle that covers the viewport.
void draw_full_screen_triangle(CommandBuffer* cmd, GraphicsPipeline* pipeline);

}  // namespace qel

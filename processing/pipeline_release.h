#pragma once
// Release helpers for every owner of pipelines: destroy the pipeline when the
// handle is set, and null the handle in every case.
namespace qel {

struct ComputeShader;
struct GraphicsPipeline;
struct RTPipeline;

void release_compute_shader(ComputeShader** shader);
void release_graphics_pipeline(GraphicsPipeline** pipeline);
void release_rt_pipeline(RTPipeline** pipeline);

}  // namespace qel

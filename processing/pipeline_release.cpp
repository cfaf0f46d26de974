/*
 * Each release takes the address of an owner's handle, destroys the object through the backend
 * only when the handle is set, and always nulls it, so repeated calls are no-ops; a null address
 * is ignored.
 */
#include "processing/pipeline_release.h"

#include "gpu/graphics_api.h"

namespace qel {

void release_compute_shader(ComputeShader** shader) {
    if (!shader) return;
    if (*shader) backend::destroy_compute_shader(*shader);
    *shader = nullptr;
}

void release_graphics_pipeline(GraphicsPipeline** pipeline) {
    if (!pipeline) return;
    if (*pipeline) backend::destroy_graphics_pipeline(*pipeline);
    *pipeline = nullptr;
}

void release_rt_pipeline(RTPipeline** pipeline) {
    if (!pipeline) return;
    if (*pipeline) backend::destroy_rt_pipeline(*pipeline);
    *pipeline = nullptr;
}

}  // namespace qel

#include "render/passes/voxel_light_field_trace_pass.h"

#include "gpu/graphics_api.h"
#include "processing/pipeline_release.h"
#include "render/global_resources.h"
#include "render/passes/pass_programs.h"
#include "render/passes/pass_resources.h"
#include "render/scene/rendering_scene.h"

namespace qel {

static_assert(sizeof(GpuVoxelLightFieldProperties) == VoxelLightFieldTracePass::kPropertiesSize);

bool VoxelLightFieldTracePass::init(VulkanDevice* dev) {
    device = dev;
    reload();
    if (properties) backend::destroy_constant_buffer(properties);
    properties = device ? backend::create_constant_buffer(device, kPropertiesSize, EConstantBufferType::Staged) : nullptr;
    return traceProgram && properties;
}

void VoxelLightFieldTracePass::reload() {
    release_compute_shader(&traceProgram);
    traceProgram = device ? create_library_compute_shader(device, kTraceProgram) : nullptr;
}

void VoxelLightFieldTracePass::release() {
    release_compute_shader(&traceProgram);
    if (properties) backend::destroy_constant_buffer(properties);
    properties = nullptr;
}

bool VoxelLightFieldTracePass::execute(const OverlayArgs& args) {
    if (!args.scene || !args.globals || !args.commandBuffer || !args.lightField || !args.depth) return false;
    SceneLightField& field = args.scene->light_field();
    if (!field.present() || !field.node_buffer() || !field.voxel_buffer()) return false;
    if (!traceProgram || !properties) return false;
    CommandBuffer* cmd = args.commandBuffer;
    GraphicsBuffer* cameras = args.scene->cameras().buffer();
    backend::cmdb_set_compute_shader_cbuffer(cmd, traceProgram, "_GlobalCB", args.globals->mGlobalConstants);
    backend::set_constant_buffer_data(properties, &field.properties(), kPropertiesSize);
    backend::cmdb_upload_constant_buffer(cmd, properties);
    PassResources(EShaderStages::Compute)
        .sampled(args.depth)
        .storage_read(cameras)
        .storage_read(field.node_buffer())
        .storage_read(field.voxel_buffer())
        .storage_write(args.lightField)
        .declare(cmd);
    backend::cmdb_set_compute_shader_render_texture(cmd, traceProgram, "_DepthTexture", args.depth);
    backend::cmdb_set_compute_shader_cbuffer(cmd, traceProgram, "_VoxelLightFieldPropertiesCB", properties);
    backend::cmdb_set_compute_shader_buffer(cmd, traceProgram, "_CameraBuffer", cameras);
    backend::cmdb_set_compute_shader_buffer(cmd, traceProgram, "_LightFieldOctree", field.node_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, traceProgram, "_VoxelLightFieldData", field.voxel_buffer());
    backend::cmdb_set_compute_shader_render_texture(cmd, traceProgram, "_LightFieldTexture", args.lightField);
    backend::cmdb_dispatch(cmd, traceProgram, (args.width + 7) / 8, (args.height + 7) / 8, 1, true);
    backend::cmdb_render_texture_barrier(cmd, args.lightField);
    return true;
}

}  // namespace qel

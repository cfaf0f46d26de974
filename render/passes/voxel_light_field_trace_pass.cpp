/*
 * Traces a voxel light field into a light-field target, one compute thread per pixel. init stores
 * the device, builds the trace program through reload, and then makes the staged properties
 * buffer, destroying any earlier one. execute skips scenes without a field. For a scene with one,
 * it checks every input before recording, writes the field's properties, then uploads, declares,
 * binds and dispatches, and ends with a barrier. Failures go through fail, which logs each cause
 * bit once until reportedFailures is cleared by reload or by a traced frame.
 */
#include "render/passes/voxel_light_field_trace_pass.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "processing/pipeline_release.h"
#include "render/global_resources.h"
#include "render/passes/pass_programs.h"
#include "render/passes/pass_resources.h"
#include "render/scene/rendering_scene.h"

namespace qel {

// Ties the CPU struct to the buffer size, so the properties write copies exactly one struct.
static_assert(sizeof(GpuVoxelLightFieldProperties) == VoxelLightFieldTracePass::kPropertiesSize);

namespace {
constexpr const char* kTag = "VoxelLightFieldTracePass";
// Causes of a failed step, one bit each.
constexpr uint32_t kFailedArguments = 1u << 0;
// Each cause has its own bit, so reportedFailures can record several causes at once and each is
// logged once.
constexpr uint32_t kFailedProgram = 1u << 1;
constexpr uint32_t kFailedProperties = 1u << 2;
constexpr uint32_t kFailedSceneBuffers = 1u << 3;
constexpr uint32_t kFailedPropertiesWrite = 1u << 4;
}  // namespace

// True only when both the program and the buffer exist. With a null device both stay null.
bool VoxelLightFieldTracePass::init(VulkanDevice* dev) {
    device = dev;
    reload();
    // Covers a repeated init. The pointer is overwritten on the next line.
    if (properties) backend::destroy_constant_buffer(properties);
    properties = device ? backend::create_constant_buffer(device, kPropertiesSize, EConstantBufferType::Staged) : nullptr;
    return traceProgram && properties;
}

void VoxelLightFieldTracePass::reload() {
    release_compute_shader(&traceProgram);
    // A rebuilt program starts with no causes marked, so its failures are logged again.
    reportedFailures = 0;
    traceProgram = device ? create_library_compute_shader(device, kTraceProgram) : nullptr;
}

void VoxelLightFieldTracePass::release() {
    release_compute_shader(&traceProgram);
    if (properties) backend::destroy_constant_buffer(properties);
    properties = nullptr;
}

ELightFieldStep VoxelLightFieldTracePass::fail(uint32_t cause, const char* reason) {
    // A failing step fails every frame: one line per cause, not one per frame.
    if (!(reportedFailures & cause)) QEL_LOG_ERROR(kTag, "Cannot trace the light field: %s.", reason);
    // The bit is set after the check, so the first occurrence of a cause is logged and the ones
    // after it are not.
    reportedFailures |= cause;
    return ELightFieldStep::Failed;
}

ELightFieldStep VoxelLightFieldTracePass::execute(const OverlayArgs& args) {
    // Returned before any argument check, so incomplete arguments on a scene without a field are
    // neither a failure nor logged.
    if (!args.scene || !args.scene->light_field().present()) return ELightFieldStep::NoField;
    SceneLightField& field = args.scene->light_field();

    // Everything the step needs is checked before anything is recorded.
    if (!args.globals || !args.commandBuffer || !args.lightField || !args.depth)
        return fail(kFailedArguments, "the overlay arguments are incomplete");
    if (!traceProgram) return fail(kFailedProgram, "the trace program is missing");
    if (!properties) return fail(kFailedProperties, "the properties buffer is missing");
    GraphicsBuffer* cameras = args.scene->cameras().buffer();
    if (!field.node_buffer() || !field.voxel_buffer() || !cameras || !args.globals->mGlobalConstants)
        return fail(kFailedSceneBuffers, "the scene's buffers are missing");

    // Unwritten, the trace would read an earlier field's properties.
    if (!backend::set_constant_buffer_data(properties, &field.properties(), kPropertiesSize))
        return fail(kFailedPropertiesWrite, "the field's properties could not be written");

    CommandBuffer* cmd = args.commandBuffer;
    backend::cmdb_set_compute_shader_cbuffer(cmd, traceProgram, "_GlobalCB", args.globals->mGlobalConstants);
    // Recorded before the dispatch so the properties written above reach the device before the
    // trace reads them.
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
    // One group per 8 by 8 pixels, rounded up: a height of 1081 gives 136 groups.
    backend::cmdb_dispatch(cmd, traceProgram, (args.width + 7) / 8, (args.height + 7) / 8, 1, true);
    backend::cmdb_render_texture_barrier(cmd, args.lightField);
    // Cleared only after a complete recording, so a cause that comes back later is logged again.
    reportedFailures = 0;
    return ELightFieldStep::Drawn;
}

}  // namespace qel

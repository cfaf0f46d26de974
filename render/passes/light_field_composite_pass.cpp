#include "render/passes/light_field_composite_pass.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "render/passes/pass_programs.h"
#include "render/passes/pass_resources.h"

namespace qel {

namespace {

uint32_t groups(uint32_t pixels) { return (pixels + 7u) / 8u; }

}  // namespace

bool LightFieldCompositePass::init(VulkanDevice* dev) {
    device = dev;
    reload();
    return plainProgram && backgroundProgram;
}

void LightFieldCompositePass::reload() {
    release();
    if (!device) return;
    plainProgram = create_library_compute_shader(device, kPlainProgram);
    backgroundProgram = create_library_compute_shader(device, kBackgroundProgram);
}

void LightFieldCompositePass::release() {
    for (ComputeShader** program : {&plainProgram, &backgroundProgram}) {
        if (*program) backend::destroy_compute_shader(*program);
        *program = nullptr;
    }
}

bool LightFieldCompositePass::execute(const CompositeArgs& args) {
    CommandBuffer* cmd = args.commandBuffer;
    if (!cmd || !args.color || !args.lightField) return false;
    ComputeShader* program = nullptr;
    PassResources uses(EShaderStages::Compute);
    if (args.coverage && args.background) {
        program = backgroundProgram;
        uses.sampled(args.lightField).sampled(args.coverage).sampled(args.background).storage_write(args.color);
    } else if (args.drawn) {
        program = plainProgram;
        uses.sampled(args.lightField).storage_write(args.color);
    }
    if (!program) {
        // Nothing drawn into a single-sampled frame: nothing to composite; a
        // program that failed to load is a failure.
        return !args.drawn && !(args.coverage && args.background);
    }
    uses.declare(cmd);
    const uint32_t constants[16] = {args.width, args.height};
    backend::cmdb_set_compute_shader_constants(cmd, program, constants);
    backend::cmdb_set_compute_shader_render_texture(cmd, program, "_LightFieldTexture", args.lightField);
    if (program == backgroundProgram) {
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_CoverageTexture", args.coverage);
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_BackgroundTexture", args.background);
    }
    backend::cmdb_set_compute_shader_render_texture(cmd, program, "_ColorTextureRW", args.color);
    backend::cmdb_dispatch(cmd, program, groups(args.width), groups(args.height), 1, true);
    return true;
}

}  // namespace qel

/*
 * Writes the final colour target from the light field in one compute dispatch of 8 x 8 pixel
 * groups, choosing among three programs. It uses the background program when coverage and a
 * background are given, the sky program when coverage comes without a background but with sky
 * bindings, and the plain program when only an overlay was drawn. reload creates the three
 * programs and init reports whether all of them loaded; execute binds only what its chosen program
 * reads.
 */
#include "render/passes/light_field_composite_pass.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "render/passes/pass_programs.h"
#include "render/passes/pass_resources.h"

namespace qel {

namespace {

// Groups of 8 pixels, rounded up: 1921 pixels need 241.
uint32_t groups(uint32_t pixels) { return (pixels + 7u) / 8u; }

}  // namespace

bool LightFieldCompositePass::init(VulkanDevice* dev) {
    device = dev;
    reload();
    // True only when all three programs loaded.
    return plainProgram && backgroundProgram && skyProgram;
}

void LightFieldCompositePass::reload() {
    release();
    if (!device) return;
    plainProgram = create_library_compute_shader(device, kPlainProgram);
    backgroundProgram = create_library_compute_shader(device, kBackgroundProgram);
    skyProgram = create_library_compute_shader(device, kSkyProgram);
}

void LightFieldCompositePass::release() {
    for (ComputeShader** program : {&plainProgram, &backgroundProgram, &skyProgram}) {
        if (*program) backend::destroy_compute_shader(*program);
        *program = nullptr;
    }
}

bool LightFieldCompositePass::execute(const CompositeArgs& args) {
    CommandBuffer* cmd = args.commandBuffer;
    if (!cmd || !args.color || !args.lightField) return false;
    // A background takes precedence: sky bindings count only with coverage and no background.
    const SkyBindings* sky = args.coverage && !args.background ? args.sky : nullptr;
    // Incomplete sky bindings fail before anything is declared or recorded.
    if (sky && (!sky->globalConstants || !sky->cameras || !sky->envMaps)) return false;
    ComputeShader* program = nullptr;
    PassResources uses(EShaderStages::Compute);
    if (args.coverage && args.background) {
        program = backgroundProgram;
        uses.sampled(args.coverage).sampled(args.background);
    } else if (sky) {
        program = skyProgram;
        uses.sampled(args.coverage).storage_read(sky->cameras).storage_read(sky->envMaps);
    } else if (args.drawn) {
        program = plainProgram;
    }
    if (!program) {
        // Nothing drawn into a single-sampled frame: nothing to composite; a
        // program that failed to load is a failure.
        return !args.drawn && !(args.coverage && args.background) && !sky;
    }
    // Without an overlay the program leaves the light field unread.
    if (args.drawn) uses.sampled(args.lightField);
    uses.storage_write(args.color).declare(cmd);
    // Word 2 tells the program whether an overlay was drawn; the remaining words are zero.
    const uint32_t constants[16] = {args.width, args.height, args.drawn ? 1u : 0u};
    backend::cmdb_set_compute_shader_constants(cmd, program, constants);
    backend::cmdb_set_compute_shader_render_texture(cmd, program, "_LightFieldTexture", args.lightField);
    // The background and sky programs both read coverage; only the plain one goes without it.
    if (program != plainProgram)
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_CoverageTexture", args.coverage);
    if (program == backgroundProgram)
        backend::cmdb_set_compute_shader_render_texture(cmd, program, "_BackgroundTexture", args.background);
    if (program == skyProgram) {
        backend::cmdb_set_compute_shader_cbuffer(cmd, program, "_GlobalCB", sky->globalConstants);
        backend::cmdb_set_compute_shader_buffer(cmd, program, "_CameraBuffer", sky->cameras);
        backend::cmdb_set_compute_shader_buffer(cmd, program, "_EnvMapDataBuffer", sky->envMaps);
        backend::cmdb_set_compute_shader_bindless_textures(cmd, program, "_BindlessTextures2D", sky->textures2D,
                                                           sky->textureCount);
        backend::cmdb_set_compute_shader_bindless_samplers(cmd, program, "_BindlessSamplers", sky->samplers,
                                                           sky->samplerCount);
    }
    backend::cmdb_set_compute_shader_render_texture(cmd, program, "_ColorTextureRW", args.color);
    backend::cmdb_dispatch(cmd, program, groups(args.width), groups(args.height), 1, true);
    return true;
}

}  // namespace qel

/*
 * Builds the RGB8 packing compute program from the shader library and records one packing
 * dispatch, with its resource declarations, constants and bindings. The thread and group counts
 * come from the header's helpers, so the dispatch covers every pixel of the region.
 */
#include "render/components/pack_rgb8.h"

#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "render/passes/pass_resources.h"

namespace qel {

ComputeShader* create_pack_rgb8_program(VulkanDevice* device) {
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    // Without the library singleton or a device there is no program and nothing is reported.
    if (!library || !device) return nullptr;
    const ShaderCode* code = library->get_shader(kPackRgb8Program);
    if (!code) {
        QEL_ASSERT_MSG("Shader library: program %u is missing.", kPackRgb8Program);
        return nullptr;
    }
    return backend::create_compute_shader(device, code);
}

void record_pack_rgb8(CommandBuffer* cmd, ComputeShader* program, RenderTexture* color, GraphicsBuffer* output,
                      uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    // Nothing is recorded for a missing resource or an empty region: no dispatch and no barrier.
    if (!program || !color || !output || width == 0 || height == 0) return;
    PassResources uses(EShaderStages::Compute);
    // The colour target is declared as sampled and the output as written by the compute stage
    // before anything is bound.
    uses.sampled(color).storage_write(output).declare(cmd);
    PackRgb8Constants constants;
    constants.width = width;
    constants.height = height;
    constants.x = x;
    constants.y = y;
    // E.g. 1920 x 1080 = 2,073,600 pixels gives 518,400 threads, dispatched as 16,200 groups of
    // 32.
    constants.threads = pack_rgb8_threads(width, height);
    backend::cmdb_set_compute_shader_constants(cmd, program, &constants);
    backend::cmdb_set_compute_shader_render_texture(cmd, program, "_ColorTexture", color);
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_OutputBufferRW", output);
    backend::cmdb_dispatch(cmd, program, pack_rgb8_groups(width, height), 1, 1, true);
    // The barrier after the dispatch orders the writes before later reads of the output, such as
    // the readback component's buffer copy.
    backend::cmdb_buffer_barrier(cmd, output);
}

}  // namespace qel

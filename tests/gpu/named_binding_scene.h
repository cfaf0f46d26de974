/*
 * Builds the program's compute shader plus the five resources it uses: three buffers, a 16-byte
 * constant buffer and an 8 x 8 RGBA8_UInt storage texture. bind then attaches all five to the
 * shader on a command buffer by their declared names. create must run before bind. destroy
 * releases everything in the reverse of creation order, the shader last, so it must wait until no
 * recorded work still uses them.
 */
#pragma once
// The program with five resources bound by name (slot 1 of the test shader
// library) and the resources it binds; shared by the heap test and the
// benchmark of recording named-binding dispatches.
#include "gpu/graphics_api.h"

namespace qel::test {

struct NamedBindingScene {
    ComputeShader* shader = nullptr;
    GraphicsBuffer* buffers[3] = {};
    ConstantBuffer* cb = nullptr;
    Texture* texture = nullptr;

    void create(VulkanDevice* device, const ShaderCode* program) {
        shader = backend::create_compute_shader(device, program);
        for (GraphicsBuffer*& b : buffers)
            b = backend::create_graphics_buffer(device, 256, 4, EGraphicsBufferType::GPU, EGraphicsBufferFlags::None,
                                                "named");
        cb = backend::create_constant_buffer(device, 16, EConstantBufferType::HostVisible);
        // Four 32-bit words make exactly the 16 bytes the constant buffer was created with.
        const uint32_t params[4] = {1, 64, 8, 0};
        backend::set_constant_buffer_data(cb, params, sizeof(params));
        texture = backend::create_texture(device, ETextureDimension::Tex2D, 8, 8, 1, 1, ETextureFlags::UAV,
                                          ETextureFormat::RGBA8_UInt, nullptr, "named");
    }

    void bind(CommandBuffer* cmd) {
        // Each name must match the shader's reflected binding name exactly.
        backend::cmdb_set_compute_shader_cbuffer(cmd, shader, "_ParamsCB", cb);
        backend::cmdb_set_compute_shader_buffer(cmd, shader, "_InputBufferA", buffers[0]);
        backend::cmdb_set_compute_shader_buffer(cmd, shader, "_InputBufferB", buffers[1]);
        backend::cmdb_set_compute_shader_buffer(cmd, shader, "_OutputBufferRW", buffers[2]);
        backend::cmdb_set_compute_shader_texture(cmd, shader, "_OutputTextureRW", texture);
    }

    void destroy() {
        backend::destroy_texture(texture);
        backend::destroy_constant_buffer(cb);
        for (GraphicsBuffer* b : buffers) backend::destroy_graphics_buffer(b);
        backend::destroy_compute_shader(shader);
    }
};

}  // namespace qel::test

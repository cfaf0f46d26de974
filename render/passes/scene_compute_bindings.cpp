/*
 * Binds, by name, the scene buffers and bindless tables that scene-shading compute programs read.
 * The caller records these binds on the command buffer ahead of its own dispatch.
 */
#include "render/passes/scene_compute_bindings.h"

#include "gpu/graphics_api.h"
#include "render/global_resources.h"
#include "render/scene/rendering_scene.h"

namespace qel {

// Binds the global constants, the camera records, and the geometry, instance, entity and material
// buffers. Each is bound whole, with no offset argument, unlike the ray-tracing binds.
void bind_scene_geometry(CommandBuffer* cmd, ComputeShader* program, RenderingScene& scene, GlobalResources& globals) {
    backend::cmdb_set_compute_shader_cbuffer(cmd, program, "_GlobalCB", globals.mGlobalConstants);
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_CameraBuffer", scene.cameras().buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_VertexBuffer", scene.vertex_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_MeshletBuffer", scene.meshlet_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_InstanceBuffer", scene.instance_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_EntityBuffer", scene.entity_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, program, "_MaterialBuffer", scene.material_buffer());
}

// Each bindless table is passed together with the manager's current count for it.
void bind_scene_textures(CommandBuffer* cmd, ComputeShader* program, TextureManager& textures) {
    backend::cmdb_set_compute_shader_bindless_textures(cmd, program, "_BindlessTextures2D", textures.textures_2d(),
                                                       textures.texture_count());
    backend::cmdb_set_compute_shader_bindless_textures(cmd, program, "_BindlessTexturesCube", textures.cubes(),
                                                       textures.cube_count());
    backend::cmdb_set_compute_shader_bindless_samplers(cmd, program, "_BindlessSamplers", textures.samplers(),
                                                       textures.sampler_count());
}

}  // namespace qel

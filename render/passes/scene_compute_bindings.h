#pragma once
// What every compute program that shades the GPU scene binds by name.
#include "gpu/gpu_types.h"

namespace qel {

class GlobalResources;
class RenderingScene;
class TextureManager;

// "_GlobalCB", "_CameraBuffer", "_VertexBuffer", "_MeshletBuffer",
// "_InstanceBuffer", "_EntityBuffer" and "_MaterialBuffer".
void bind_scene_geometry(CommandBuffer* cmd, ComputeShader* program, RenderingScene& scene, GlobalResources& globals);

// "_BindlessTextures2D", "_BindlessTexturesCube" and "_BindlessSamplers".
void bind_scene_textures(CommandBuffer* cmd, ComputeShader* program, TextureManager& textures);

}  // namespace qel

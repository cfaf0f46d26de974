#pragma once
// Plays the scene instance's keyframe track: at Update it advances a clock,
// samples the track (wrapping) into the mesh-instance entities and lets the
// GPU scene re-read them; at PreRender it uploads entities, lights and
// materials. The rendering server holds the state always and registers the
// callbacks only when asked to.
#include <cstdint>

#include "gpu/gpu_types.h"

namespace qel {

class Renderer;
class RenderingScene;
struct SceneInstance;

struct AnimationComponent {
    bool playing = false;
    float time = 0.0f;  // seconds; not reset when a scene is loaded
    bool uploadEntities = true;

    // Registers Update and PreRender with the renderer at `priority`, the state as user data.
    static void register_with(Renderer& renderer, AnimationComponent& state, uint8_t priority);
    // Update callback: `scene` is the bound scene instance or null. Returns true.
    static bool on_update(AnimationComponent& state, SceneInstance* scene, RenderingScene& gpuScene, float deltaTime);
    // PreRender callback, whether or not a scene is bound. Returns true.
    static bool on_pre_render(AnimationComponent& state, RenderingScene& gpuScene, CommandBuffer* cmd);
};

}  // namespace qel

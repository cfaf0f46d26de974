/*
 * Adapts the renderer's stage callbacks to AnimationComponent. The anonymous callbacks unpack the
 * renderer and the stage payload from the two stage words, and cast the user pointer back to the
 * state. At Update the clock advances only while playing, the scene samples its track at the new
 * time and the GPU scene re-reads the instances. At PreRender the uploads are recorded into the
 * frame's command buffer. Both stages share one AnimationComponent, so uploadEntities is seen by
 * both.
 */
#include "render/components/animation_component.h"

#include "render/renderer.h"
#include "render/scene/rendering_scene.h"
#include "render/scene/scene_instance.h"

namespace qel {
namespace {

bool on_update_cb(uint64_t a, uint64_t b, void* user) {
    Renderer* renderer = stage_renderer(a);
    const UpdatePayload* payload = stage_payload<UpdatePayload>(b);
    // A missing update payload advances the clock by zero, so a playing scene is resampled at the
    // same time.
    return AnimationComponent::on_update(*static_cast<AnimationComponent*>(user), renderer->scene(),
                                         renderer->gpu_scene(), payload ? payload->deltaSeconds : 0.0f);
}
bool on_pre_render_cb(uint64_t a, uint64_t b, void* user) {
    const RenderPayload* payload = stage_payload<RenderPayload>(b);
    // Without a render payload the command buffer is null, and on_pre_render returns true without
    // recording anything.
    return AnimationComponent::on_pre_render(*static_cast<AnimationComponent*>(user), stage_renderer(a)->gpu_scene(),
                                             payload ? payload->commandBuffer : nullptr);
}

}  // namespace

void AnimationComponent::register_with(Renderer& renderer, AnimationComponent& state, uint8_t priority) {
    renderer.register_callback(InjectionPoint_Update, &on_update_cb, priority, &state);
    renderer.register_callback(InjectionPoint_PreRender, &on_pre_render_cb, priority, &state);
}

bool AnimationComponent::on_update(AnimationComponent& state, SceneInstance* scene, RenderingScene& gpuScene,
                                   float deltaTime) {
    // No bound scene means there is nothing to sample or re-read, and the update still succeeds.
    if (!scene) return true;
    if (state.playing) {
        state.time += deltaTime;
        scene->apply_animation(state.time);
    }
    // A GPU scene whose records could not grow fails this update (logged there).
    if (scene->meshInstances.size() > 0 && !gpuScene.update(*scene, state.uploadEntities)) return false;
    return true;
}

bool AnimationComponent::on_pre_render(AnimationComponent& state, RenderingScene& gpuScene, CommandBuffer* cmd) {
    if (!cmd) return true;
    // Records that could not be written stay marked; the frame fails (logged there).
    const bool entities = !state.uploadEntities || gpuScene.upload_entities(cmd);
    return gpuScene.upload_lights_and_materials(cmd) && entities;
}

}  // namespace qel

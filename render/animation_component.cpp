/*
 * Per-frame hooks for an animated scene. on_update advances the animation clock while playing and
 * pushes the scene's meshes into the GPU scene. on_pre_render records the uploads into a command
 * buffer. The uploadEntities flag, passed to update, also decides whether on_pre_render uploads
 * entities.
 */
#include "render/animation_component.h"

#include "render/rendering_scene.h"
#include "render/scene_instance.h"

namespace qel {

bool AnimationComponent::on_update(AnimationComponent& state, SceneInstance* scene, RenderingScene& gpuScene,
                                   float deltaTime) {
    if (!scene) return true;
    if (state.playing) {
        state.time += deltaTime;
        scene->apply_animation(state.time);
    }
    // A scene without mesh instances leaves the GPU scene untouched, even while its clock runs.
    if (scene->meshInstances.size() > 0) gpuScene.update(*scene, state.uploadEntities);
    return true;
}

bool AnimationComponent::on_pre_render(AnimationComponent& state, RenderingScene& gpuScene, CommandBuffer* cmd) {
    if (!cmd) return true;
    if (state.uploadEntities) gpuScene.upload_entities(cmd);
    gpuScene.upload_lights_and_materials(cmd);
    return true;
}

}  // namespace qel

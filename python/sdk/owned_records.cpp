/*
 * Moves a held scene or animation onto another allocator. Each rehome returns at once if the
 * record already uses that allocator. Otherwise it builds a copy owned by the new allocator,
 * destroys the old record and re-creates it in place from that copy.
 */
#include "python/sdk/owned_records.h"

#include <new>
#include <utility>

namespace qel::sdk {

void SceneHolder::rehome(Allocator* allocator) {
    if (scene.allocator == allocator) return;
    SceneAsset moved(allocator);
    moved.version = scene.version;
    moved.rootFolder = scene.rootFolder;
    // Copy-assignment keeps the target's allocator, animations' keyframes included.
    moved.instanceArray = scene.instanceArray;
    moved.lightArray = scene.lightArray;
    moved.cameraArray = scene.cameraArray;
    moved.envMapArray = scene.envMapArray;
    moved.animationArray = scene.animationArray;
    moved.lightFieldArray = scene.lightFieldArray;
    scene.~SceneAsset();
    // Rebuilding in place keeps the holder's address, so Python objects that wrap this holder
    // still point at a live scene.
    new (&scene) SceneAsset(std::move(moved));
}

void AnimationHolder::rehome(Allocator* allocator) {
    if (animation.allocator == allocator) return;
    AnimationAsset moved(allocator);
    moved = animation;
    animation.~AnimationAsset();
    new (&animation) AnimationAsset(moved);
}

}  // namespace qel::sdk

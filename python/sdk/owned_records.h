#pragma once
// The Python objects of the records that own engine memory: a scene (its six
// arrays) and an animation taken from a scene (its keyframes). Both stay listed
// while alive so that shutdown can move them off the process allocator.
#include "asset_db/scene_asset.h"
#include "python/sdk/sdk_state.h"

namespace qel::sdk {

struct SceneHolder : OwnedRecord {
    explicit SceneHolder(Allocator* allocator) : scene(allocator) {}
    SceneHolder(const SceneHolder& other) : OwnedRecord(other), scene(other.scene) {}

    void rehome(Allocator* allocator) override;

    SceneAsset scene;
};

struct AnimationHolder : OwnedRecord {
    explicit AnimationHolder(const AnimationAsset& source) : animation(source) {}
    AnimationHolder(const AnimationHolder& other) : OwnedRecord(other), animation(other.animation) {}

    void rehome(Allocator* allocator) override;

    AnimationAsset animation;
};

}  // namespace qel::sdk

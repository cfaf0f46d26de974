#pragma once
// Keyframed poses of a scene's mesh instances and cameras: for every keyframe
// the position and rotation of every entity, keyframes equally spaced by the
// frame duration. Played with wrap-around onto the mesh instances.
#include <cstdint>

#include "core/allocator.h"
#include "core/math/types.h"
#include "core/vector.h"

namespace qel {

struct FrameTransform {
    float3 position = {0.0f, 0.0f, 0.0f};
    quaternion rotation = {0.0f, 0.0f, 0.0f, 1.0f};
};

// One keyframe: slot j is the pose of entity j of its list.
struct FrameTransforms {
    explicit FrameTransforms(Allocator* allocator) : allocator(allocator), transforms(allocator) {}

    // Positions blended linearly, rotations by slerp. False, with `out` left as
    // it was, for a keyframe of another length or when `out` cannot grow (logged).
    [[nodiscard]] bool interpolate(const FrameTransforms& b, float t, FrameTransforms& out) const;

    Allocator* allocator;
    Vector<FrameTransform> transforms;
};

inline constexpr float kKeyframeDuration = 0.01f;

struct KeyframeTrack {
    explicit KeyframeTrack(Allocator* allocator)
        : allocator(allocator), instanceFrames(allocator), cameraFrames(allocator) {}

    // False when the keyframes find no memory; the track is then empty.
    [[nodiscard]] bool init(uint32_t frames, uint32_t instances, uint32_t cameras, float duration);
    // Drops every keyframe; the frame duration returns to kKeyframeDuration.
    void clear();
    // An index outside [0, frameCount) is reported; the result is then keyframe 0
    // (or a static empty keyframe when there is none).
    FrameTransforms& frame_of_instances(int32_t index);
    FrameTransforms& frame_of_cameras(int32_t index);

    Allocator* allocator;
    uint32_t frameCount = 0;
    uint32_t instanceCount = 0;
    uint32_t cameraCount = 0;
    float frameDuration = kKeyframeDuration;
    Vector<FrameTransforms> instanceFrames;
    Vector<FrameTransforms> cameraFrames;
};

}  // namespace qel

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

    // Positions blended linearly, rotations by slerp; a keyframe of another
    // length is refused with a warning and `out` is left as it was.
    void interpolate(const FrameTransforms& b, float t, FrameTransforms& out) const;

    Allocator* allocator;
    Vector<FrameTransform> transforms;
};

inline constexpr float kKeyframeDuration = 0.01f;

struct KeyframeTrack {
    explicit KeyframeTrack(Allocator* allocator)
        : allocator(allocator), instanceFrames(allocator), cameraFrames(allocator) {}

    void init(uint32_t frames, uint32_t instances, uint32_t cameras, float duration);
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

/*
 * Stores keyframed poses and blends between them. FrameTransforms::interpolate blends two
 * keyframes of equal length, slot by slot, into a third. KeyframeTrack keeps one keyframe list for
 * mesh instances and one for cameras, both sized to the same frame count by init. The two
 * frame_of_* accessors share one bounds check.
 */
#include "render/scene/keyframe_track.h"

#include "core/log.h"
#include "core/math/quaternion.h"

namespace qel {

bool FrameTransforms::interpolate(const FrameTransforms& b, float t, FrameTransforms& out) const {
    // A length mismatch returns before `out` is touched, so `out` keeps its old poses.
    if (b.transforms.size() != transforms.size()) {
        QEL_LOG_WARNING("FrameTransforms", "interpolate: Number of transforms does not match");
        return false;
    }
    // `out` is sized to match before any slot is written. If this fails, nothing has been blended
    // yet.
    if (!out.transforms.resize(transforms.size())) {
        QEL_LOG_ERROR("FrameTransforms", "Out of memory while animating: no room for %u poses.", transforms.size());
        return false;
    }
    for (uint32_t i = 0; i < transforms.size(); ++i) {
        const FrameTransform& p = transforms[i];
        const FrameTransform& q = b.transforms[i];
        FrameTransform& o = out.transforms[i];
        // This is a linear blend of each coordinate: t = 0 gives p, t = 1 gives q, and t = 0.25
        // between x = 0 and x = 4 gives 1. t is not clamped, so t = 2 gives x = 8.
        o.position = float3((1.0f - t) * p.position.x + t * q.position.x, (1.0f - t) * p.position.y + t * q.position.y,
                            (1.0f - t) * p.position.z + t * q.position.z);
        o.rotation = quaternion_slerp(p.rotation, q.rotation, t);
    }
    return true;
}

// Only the two outer lists are sized here. The instance and camera counts are just recorded, and
// each keyframe's own transforms are not sized.
bool KeyframeTrack::init(uint32_t frames, uint32_t instances, uint32_t cameras, float duration) {
    // Half a track (instance keyframes without camera ones) is no track.
    if (!instanceFrames.resize(frames) || !cameraFrames.resize(frames)) {
        // Dropping both lists and zeroing the counts keeps frameCount from claiming keyframes that
        // a half-finished resize left out.
        clear();
        return false;
    }
    frameCount = frames;
    instanceCount = instances;
    cameraCount = cameras;
    frameDuration = duration;
    return true;
}

void KeyframeTrack::clear() {
    frameCount = instanceCount = cameraCount = 0;
    frameDuration = kKeyframeDuration;
    instanceFrames.clear();
    cameraFrames.clear();
}

namespace {

// The index must be inside both frameCount and the list's real size. For example, index -1, or 5
// when frameCount is 5, falls back to keyframe 0. The static empty keyframe is one object handed
// out by reference to every failing caller of either list.
FrameTransforms& checked_frame(Vector<FrameTransforms>& list, int32_t index, uint32_t frameCount) {
    // Testing `index < 0` before the casts keeps a negative index from wrapping to a huge unsigned
    // value.
    if (index < 0 || index >= static_cast<int32_t>(frameCount) || static_cast<uint32_t>(index) >= list.size()) {
        QEL_ASSERT_MSG("Keyframe index out of bounds");
        static FrameTransforms empty(nullptr);
        if (list.size() == 0) return empty;
        index = 0;
    }
    return list[static_cast<uint32_t>(index)];
}

}  // namespace

FrameTransforms& KeyframeTrack::frame_of_instances(int32_t index) {
    return checked_frame(instanceFrames, index, frameCount);
}

FrameTransforms& KeyframeTrack::frame_of_cameras(int32_t index) { return checked_frame(cameraFrames, index, frameCount); }

}  // namespace qel

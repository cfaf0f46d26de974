// Animations: keyframe tracks that live in a scene's animation array. Python
// only ever holds copies, taken with SceneAsset.get_animation and stored back
// with SceneAsset.set_animation.
#include <stdexcept>

#include <nanobind/nanobind.h>

#include "asset_db/scene_asset.h"
#include "python/sdk/bindings.h"
#include "python/sdk/checked_resize.h"
#include "python/sdk/owned_records.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace qel::sdk {

// Registers the animation keyframe types and an AnimationAsset class that wraps an
// AnimationHolder, whose animation member carries the uuid, target, type and frame array. Frames
// are handled by index: get_frame and set_frame copy a FrameAsset out of or into the array after a
// bounds check, frame_resize changes the array's length through resize_or_raise, and frame_size
// reports that length. A transform keyframe's position and rotation are exposed as separate
// properties that copy values in and out.
void bind_animation_asset(nb::module_& m) {
    bind_animation_enums(m);

    nb::class_<TransformFrameData> transform(m, "TransformFrameData", "Transform sample at a single animation frame.");
    transform.def_rw("position", &TransformFrameData::position, "World-space position at this frame.");
    transform.def_rw("rotation", &TransformFrameData::rotation, "World-space rotation at this frame.");

    nb::class_<FrameAsset> frame(m, "FrameAsset",
                                 "A single keyframe of an animation. The active fields depend on the parent "
                                 "AnimationAsset's 'type'.");
    frame.def_rw("timeStamp", &FrameAsset::timeStamp, "Frame timestamp in seconds.");
    // The getter returns a copy, so f.transform_position.x = 1 changes only that copy; assign a
    // whole float3 to write it back.
    frame.def_prop_rw(
        "transform_position", [](const FrameAsset& f) -> float3 { return f.transform.position; },
        [](FrameAsset& f, const float3& value) { f.transform.position = value; },
        "Position component of a transform keyframe. Valid only when the parent animation's type is Transform.");
    frame.def_prop_rw(
        "transform_rotation", [](const FrameAsset& f) -> quaternion { return f.transform.rotation; },
        [](FrameAsset& f, const quaternion& value) { f.transform.rotation = value; },
        "Rotation component of a transform keyframe. Valid only when the parent animation's type is Transform.");

    // Python works on AnimationHolder rather than the bare animation, so each property below
    // reaches through its animation member.
    nb::class_<AnimationHolder> animation(m, "AnimationAsset", "An animation track bound to a target asset by UUID.");
    animation.def_prop_rw(
        "uuid", [](const AnimationHolder& a) { return a.animation.uuid; },
        [](AnimationHolder& a, uint64_t value) { a.animation.uuid = value; }, "Unique identifier of the animation asset.");
    animation.def_prop_rw(
        "targetUUID", [](const AnimationHolder& a) { return a.animation.targetUUID; },
        [](AnimationHolder& a, uint64_t value) { a.animation.targetUUID = value; },
        "UUID of the asset driven by this animation.");
    animation.def_prop_rw(
        "type", [](const AnimationHolder& a) { return a.animation.type; },
        [](AnimationHolder& a, EAnimationType value) { a.animation.type = value; },
        "Kind of property this animation drives.");
    // The keyframe array has no Python class: reading or assigning it raises TypeError.
    animation.def_prop_rw(
        "frameArray", [](AnimationHolder& a) -> Vector<FrameAsset>& { return a.animation.frameArray; },
        [](AnimationHolder& a, const Vector<FrameAsset>& value) { a.animation.frameArray = value; },
        "Underlying vector of keyframes; prefer the indexed 'frame' accessors.");
    animation.def(
        "get_frame",
        [](const AnimationHolder& a, uint32_t index) -> FrameAsset {
            // std::out_of_range surfaces in Python as IndexError: with 3 frames, indices 0 to 2
            // are valid and 3 raises.
            if (index >= a.animation.frameArray.size()) throw std::out_of_range("Index out of range");
            // Returned by value, so edits to the result reach the array only when set_frame stores
            // them.
            return a.animation.frameArray[index];
        },
        "index"_a, "Return the frame at the given index. A FrameAsset is a single keyframe of this animation.");
    animation.def(
        "set_frame",
        [](AnimationHolder& a, uint32_t index, const FrameAsset& value) {
            if (index >= a.animation.frameArray.size()) throw std::out_of_range("Index out of range");
            a.animation.frameArray[index] = value;
        },
        "index"_a, "value"_a,
        "Replace the frame at the given index. A FrameAsset is a single keyframe of this animation.");
    animation.def(
        "frame_resize", [](AnimationHolder& a, uint32_t size) { resize_or_raise(a.animation.frameArray, size); }, "size"_a,
        "Resize the frame array to the given length.");
    animation.def(
        "frame_size", [](const AnimationHolder& a) { return a.animation.frameArray.size(); },
        "Return the number of frame entries.");
}

}  // namespace qel::sdk

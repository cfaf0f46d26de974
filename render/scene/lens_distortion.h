#pragma once
// Radial lens distortion (k1, k2, k3) of a camera profile: the field of view
// widened so that the distorted image still fills the frame, and the 256 x 1
// R32_Float table the programs use to undistort image radii. Radii are in
// units of tan(half vertical field of view).
#include "core/math/types.h"

namespace qel {

struct TextureAsset;

struct LensDistortion {
    float k1 = 0.0f;
    float k2 = 0.0f;
    float k3 = 0.0f;

    float distort(float r) const;
    // Fixed-point iteration, the best of 25 candidates.
    float undistort(float d) const;
    // k1 = k2 = k3 = 0; a NaN coefficient counts as not zero.
    bool is_identity() const;
    // The largest undistortion ratio on the frame border, at least 1.
    float max_scale(float aspect, float tanHalfFov) const;
    float corrected_fov(float aspect, float fov) const;
    // Describes and fills the table, its last entry to `lastEntry` when given.
    // False, with the texture's bytes left as they were, when they find no memory.
    [[nodiscard]] bool build_lut(float aspect, float fov, TextureAsset& texture, float* lastEntry = nullptr) const;
};

inline constexpr uint32_t kLensDistortionLutSize = 256;

float radians_to_degrees(float x);

}  // namespace qel

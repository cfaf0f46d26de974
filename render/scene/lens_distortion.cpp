/*
 * Models radial lens distortion as an odd polynomial in the radius. It inverts that polynomial
 * numerically and uses the inverse for two things: widening a field of view until the undistorted
 * frame still covers it, and baking a 256-entry R32_Float table of undistortion ratios. build_lut
 * calls corrected_fov, which calls max_scale, which calls undistort; the same tangent-space radius
 * units are used throughout.
 */
#include "render/scene/lens_distortion.h"

#include <cmath>
#include <cstring>

#include "core/log.h"
#include "processing/texture_asset.h"

namespace qel {

// r * (1 + k1 r^2 + k2 r^4 + k3 r^6) in nested form. For example, k1 = 0.1 with k2 = k3 = 0 maps r
// = 1 to 1.1.
float LensDistortion::distort(float r) const {
    const float r2 = r * r;
    return r * (1.0f + r2 * (k1 + r2 * (k2 + r2 * k3)));
}

// This solves distort(r) = d by repeating r = d / (1 + k1 r^2 + k2 r^4 + k3 r^6), starting from r
// = d. Keeping the candidate with the smallest error means an iteration that oscillates or drifts
// away never returns worse than its best step.
float LensDistortion::undistort(float d) const {
    float r = d;
    float best = r;
    float bestError = std::fabs(distort(r) - d);
    for (int n = 1; n <= 24; ++n) {
        const float r2 = r * r;
        r = d / (1.0f + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2);
        const float error = std::fabs(distort(r) - d);
        if (error < bestError) {
            best = r;
            bestError = error;
        }
    }
    return best;
}

bool LensDistortion::is_identity() const { return k1 == 0.0f && k2 == 0.0f && k3 == 0.0f; }

// This samples 66 points along the top edge (x from 0 to aspect, y = 1) and 66 along the right
// edge (x = aspect, y from 0 to 1). At each point it takes how much undistortion enlarges that
// radius. Starting m at 1 means the field of view is only ever widened.
float LensDistortion::max_scale(float aspect, float t) const {
    float m = 1.0f;
    auto ratio = [&](float x, float y) {
        const float r = std::sqrt(x * x + y * y);
        return undistort(r * t) / (r * t);
    };
    for (int i = 0; i <= 65; ++i) {
        const float s = static_cast<float>(i) / 65.0f;
        float q = ratio(s * aspect, 1.0f);
        m = std::fmax(m, std::fmax(q, q * s));
        q = ratio(aspect, s);
        m = std::fmax(m, std::fmax(q, q * s));
    }
    return m;
}

// Example: fov = 90 degrees gives t = 1. With max_scale 1.2, the corrected fov is 2 * atan(1.2),
// about 100.4 degrees. Zero coefficients return fov unchanged.
float LensDistortion::corrected_fov(float aspect, float fov) const {
    if (is_identity()) return fov;
    const float t = std::tan(fov * 0.5f);
    return 2.0f * std::atan(max_scale(aspect, t) * t);
}

bool LensDistortion::build_lut(float aspect, float fov, TextureAsset& texture, float* lastEntry) const {
    // The bytes are sized before any field is written, so a failure leaves the texture exactly as
    // it was.
    if (!texture.bytes.resize(kLensDistortionLutSize * sizeof(float))) return false;
    texture.dimension = ETextureDimension::Tex2D;
    texture.format = ETextureFormat::R32_Float;
    texture.width = kLensDistortionLutSize;
    texture.height = 1;
    texture.depthOrLayers = 1;
    texture.mips = 1;

    const float t = std::tan(fov * 0.5f);
    const float tc = std::tan(corrected_fov(aspect, fov) * 0.5f);
    // This is the frame corner's radius, the largest radius in the table. The check below distorts
    // its undistortion again and warns when the round trip misses by more than 0.001, meaning the
    // iteration did not converge there.
    const float halfDiagonal = t * std::sqrt(aspect * aspect + 1.0f);
    const float m = undistort(halfDiagonal);
    if (std::fabs(distort(m) - halfDiagonal) > 0.001f)
        QEL_LOG_WARNING("LensDistortion",
                        "The radial distortion could not be modeled for a %.0f degree frame, the distortion will "
                        "not be accurate.",
                        static_cast<double>(fov * 180.0f / 3.1415927f));

    float entries[kLensDistortionLutSize];
    // Because tc >= t, scale is at most 1. For example, max_scale 1.2 gives scale 1 / 1.2, about
    // 0.833.
    const float scale = t / tc;
    // The ratio undistort(r)/r tends to 1 as r approaches 0, so entry 0 is set to scale directly
    // instead of dividing 0 by 0.
    entries[0] = scale;
    for (uint32_t i = 1; i < kLensDistortionLutSize; ++i) {
        // Entries are spaced by squared radius: r = sqrt(i / 255) * halfDiagonal. So i = 255 is
        // the corner and i = 64 is about half its radius, which gives the centre finer steps.
        const float r = std::sqrt(static_cast<float>(i) / 255.0f) * halfDiagonal;
        entries[i] = undistort(r) / r * scale;
    }
    std::memcpy(texture.bytes.data(), entries, sizeof(entries));
    if (lastEntry) *lastEntry = entries[kLensDistortionLutSize - 1];
    return true;
}

float radians_to_degrees(float x) { return x * 180.0f / 3.1415927f; }

}  // namespace qel

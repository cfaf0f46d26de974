/*
 * Double-precision CPU versions of the grading steps: an exposure scale from camera settings,
 * three tone curves (Reinhard, a neutral curve and a fitted ACES curve) that each map one Rgb to
 * another, and the two sRGB transfer functions. The functions share no state and can be called in
 * any order; Rgb is the only type they pass between them.
 */
#pragma once
// CPU copies of the grading curves (shaders/passes/post/tone_mapping.glsl), written
// from their definitions, for the tests to compare the grading program with.
#include <algorithm>
#include <cmath>

namespace qel::test::grading {

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// With no aperture or shutter (either at most 0) only the compensation scale 2^compensation is
// returned. Otherwise the EV100 is log2(N²/t·100/iso) and the scale is divided by 1.2·2^EV100; for
// f 1, shutter 1 s and ISO 100, EV100 is 0 and the result is 2^compensation/1.2.
inline double exposure(double fStops, double shutter, double iso, double compensation) {
    const double scale = std::exp2(compensation);
    if (fStops <= 0 || shutter <= 0) return scale;
    const double ev100 = std::log2(fStops * fStops / shutter * 100.0 / iso);
    return scale / (1.2 * std::exp2(ev100));
}

inline Rgb reinhard(Rgb c) { return {c.r / (1 + c.r), c.g / (1 + c.g), c.b / (1 + c.b)}; }

inline Rgb neutral(Rgb c) {
    const double start = 0.76, desaturation = 0.15;
    const double x = std::min({c.r, c.g, c.b});
    // The toe offset is continuous: at x = 0.08 the quadratic gives 0.08 − 6.25·0.0064 = 0.04, the
    // constant used above.
    const double offset = x < 0.08 ? x - 6.25 * x * x : 0.04;
    c = {c.r - offset, c.g - offset, c.b - offset};
    const double peak = std::max({c.r, c.g, c.b});
    if (peak < start) return c;
    const double d = 1 - start;
    // Peaks from 0.76 up are compressed toward 1; a peak of 1 becomes 1 − 0.0576/0.48 = 0.88.
    const double newPeak = 1 - d * d / (peak + d - start);
    const double s = newPeak / peak;
    c = {c.r * s, c.g * s, c.b * s};
    const double g = 1 - 1 / (desaturation * (peak - newPeak) + 1);
    return {c.r + (newPeak - c.r) * g, c.g + (newPeak - c.g) * g, c.b + (newPeak - c.b) * g};
}

inline Rgb aces(Rgb c) {
    const double in[3][3] = {{0.59719, 0.35458, 0.04823}, {0.07600, 0.90834, 0.01566}, {0.02840, 0.13383, 0.83777}};
    const double out[3][3] = {{1.60475, -0.53108, -0.07367}, {-0.10208, 1.10813, -0.00605}, {-0.00327, -0.07276, 1.07602}};
    const double v[3] = {c.r, c.g, c.b};
    double w[3], o[3];
    for (int i = 0; i < 3; ++i) {
        const double x = in[i][0] * v[0] + in[i][1] * v[1] + in[i][2] * v[2];
        w[i] = (x * (x + 0.0245786) - 0.000090537) / (x * (0.983729 * x + 0.4329510) + 0.238081);
    }
    // Each output channel is clamped to [0, 1] after the output matrix.
    for (int i = 0; i < 3; ++i) o[i] = std::clamp(out[i][0] * w[0] + out[i][1] * w[1] + out[i][2] * w[2], 0.0, 1.0);
    return {o[0], o[1], o[2]};
}

inline double linear_to_srgb(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
inline double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

}  // namespace qel::test::grading

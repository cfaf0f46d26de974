// Exposure and the tone curves of the grading program. The tests hold a CPU
// copy of every curve here (tests/render/gpu/grading_reference.h).
#ifndef QEL_TONE_MAPPING_GLSL
#define QEL_TONE_MAPPING_GLSL

// Photographic exposure of the camera's sensor settings: the scale that maps
// scene radiance to the sensor's saturation-based range, times 2^compensation.
// A camera without aperture or shutter time gets the compensation alone.
float camera_exposure(float fStops, float shutter, float iso, float compensation) {
    float scale = exp2(compensation);
    if (fStops <= 0.0 || shutter <= 0.0) return scale;
    // 1 / (1.2 * 2^EV100) with EV100 = log2(N^2 / t * 100 / S)
    return scale * shutter * iso / (120.0 * fStops * fStops);
}

vec3 tone_reinhard(vec3 c) { return c / (1.0 + c); }

// The neutral curve: identity below 0.76, a smooth shoulder above, and a
// desaturation of the brightest colours towards white.
vec3 tone_neutral(vec3 c) {
    const float startCompression = 0.8 - 0.04;
    const float desaturation = 0.15;
    float x = min(c.r, min(c.g, c.b));
    float offset = x < 0.08 ? x - 6.25 * x * x : 0.04;
    c -= offset;
    float peak = max(c.r, max(c.g, c.b));
    if (peak < startCompression) return c;
    const float d = 1.0 - startCompression;
    float newPeak = 1.0 - d * d / (peak + d - startCompression);
    c *= newPeak / peak;
    float g = 1.0 - 1.0 / (desaturation * (peak - newPeak) + 1.0);
    return mix(c, vec3(newPeak), g);
}

// A fit of the reference rendering and sRGB output transforms (1.3), with
// the input and output colour-space matrices folded around the curve.
vec3 tone_aces(vec3 c) {
    const mat3 toCurve = mat3(0.59719, 0.07600, 0.02840, 0.35458, 0.90834, 0.13383, 0.04823, 0.01566, 0.83777);
    const mat3 fromCurve = mat3(1.60475, -0.10208, -0.00327, -0.53108, 1.10813, -0.07276, -0.07367, -0.00605, 1.07602);
    vec3 v = toCurve * c;
    v = (v * (v + 0.0245786) - 0.000090537) / (v * (0.983729 * v + 0.4329510) + 0.238081);
    return clamp(fromCurve * v, 0.0, 1.0);
}

vec3 linear_to_srgb(vec3 c) {
    return mix(12.92 * c, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, greaterThan(c, vec3(0.0031308)));
}
vec3 srgb_to_linear(vec3 c) {
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

// Where a lookup table of `size` entries along each axis is read for an
// exposed colour: the table maps sRGB-encoded colours in [0, 1], entry centres
// at the ends of the range. Binary tables may differ in size from axis to axis.
vec3 lut_coordinate(vec3 c, vec3 size) {
    vec3 s = linear_to_srgb(clamp(c, 0.0, 1.0));
    return s * ((size - 1.0) / size) + 0.5 / size;
}

#endif

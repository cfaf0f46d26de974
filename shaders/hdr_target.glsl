// A colour as a target of the views' HDR format (RG11B10_Float) holds it:
// 6, 6 and 5 mantissa bits, cut toward zero, denormals below 2^-14, finite
// values at most the largest one, nothing negative. For programs that hand on a
// colour directly where it could as well have gone through such a target.
#ifndef QEL_HDR_TARGET_GLSL
#define QEL_HDR_TARGET_GLSL

float hdr_target_channel(float v, uint mantissaBits, float denormalStep, float largest) {
    if (isnan(v) || (isinf(v) && v > 0.0)) return v;  // the format keeps both
    if (!(v > 0.0)) return 0.0;
    if (v < 6.103515625e-05) return floor(v / denormalStep) * denormalStep;
    uint cut = (1u << (23u - mantissaBits)) - 1u;
    return min(uintBitsToFloat(floatBitsToUint(v) & ~cut), largest);
}

vec3 as_hdr_target(vec3 c) {
    const float step6 = 9.5367431640625e-07, step5 = 1.9073486328125e-06;  // 2^-20, 2^-19
    return vec3(hdr_target_channel(c.r, 6u, step6, 65024.0), hdr_target_channel(c.g, 6u, step6, 65024.0),
                hdr_target_channel(c.b, 5u, step5, 64512.0));
}

#endif

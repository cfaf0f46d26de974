// Shared by the anti-aliasing programs.
#ifndef QEL_POST_COMMON_GLSL
#define QEL_POST_COMMON_GLSL

// Edges are found on a compressed, roughly perceptual luma of the linear
// HDR input, so that contrast thresholds mean the same at any exposure.
float perceptual_luma(vec3 c) {
    float y = max(dot(c, vec3(0.2126, 0.7152, 0.0722)), 0.0);
    return sqrt(y / (1.0 + y));
}

#endif

// Colour of a trained radiance field (gaussian splats, light-field voxels).
// Its harmonics were fitted to photographs, so 0.5 + their sum is a display
// (sRGB-encoded) value, not radiance: decoded to linear light here, it is
// composited with the rest of the scene and exposed by the camera like it.
#ifndef QEL_TRAINED_COLOR_GLSL
#define QEL_TRAINED_COLOR_GLSL

#include "passes/post/tone_mapping.glsl"

// `display`: 0.5 + the harmonics' sum, times the light field's tint. Values
// above 1 follow the same curve.
vec3 trained_color_to_linear(vec3 display) { return srgb_to_linear(max(display, vec3(0.0))); }

#endif

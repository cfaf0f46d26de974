// The denoiser's data buffer for a view of w x h pixels: four images of three
// halves per pixel, rows of w pixels, one after the other: "color", "albedo",
// "normal" and the filter's "output".
#ifndef QEL_DENOISER_LAYOUT_GLSL
#define QEL_DENOISER_LAYOUT_GLSL
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require

layout(set = 0, binding = 0) uniform type__ConvertCB {
    uint width;
    uint height;
    float invWidth;
    float invHeight;
} _ConvertCB;

const uint kDenoiseColor = 0u;
const uint kDenoiseAlbedo = 1u;
const uint kDenoiseNormal = 2u;
const uint kDenoiseOutput = 3u;

// First half of pixel p in image `image`.
uint denoise_index(uint image, uvec2 p) {
    return 3u * (image * _ConvertCB.width * _ConvertCB.height + p.y * _ConvertCB.width + p.x);
}

#endif

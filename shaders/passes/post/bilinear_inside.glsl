// Bilinear reads that stay inside the camera's rectangle, which may be
// smaller than the image it lies in. A filtering sampler's footprint takes in
// the neighbour past the border even at weight zero, and whatever a renderer
// left there (a NaN) poisons the sum; here the four texels are fetched one by
// one, clamped into the rectangle, so the border pixels repeat past it.
// Needs GL_EXT_samplerless_texture_functions.
#ifndef QEL_BILINEAR_INSIDE_GLSL
#define QEL_BILINEAR_INSIDE_GLSL

// `pixel` in pixels (texel centres at .5); `last` the rectangle's last texel.
vec3 bilinear_inside(texture2D image, vec2 pixel, ivec2 last) {
    vec2 q = clamp(pixel, vec2(0.5), vec2(last) + 0.5) - 0.5;
    ivec2 p0 = min(ivec2(q), last);
    ivec2 p1 = min(p0 + 1, last);
    vec2 f = q - vec2(p0);
    vec3 a = texelFetch(image, p0, 0).rgb, b = texelFetch(image, ivec2(p1.x, p0.y), 0).rgb;
    vec3 c = texelFetch(image, ivec2(p0.x, p1.y), 0).rgb, d = texelFetch(image, p1, 0).rgb;
    return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

#endif

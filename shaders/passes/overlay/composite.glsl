// Lays the light-field overlay (premultiplied RGBA) over the view's colour;
// with BACKGROUND, first puts the separately drawn sky behind the geometry by
// the covered fraction of each pixel.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D _LightFieldTexture;
#ifdef BACKGROUND
layout(set = 0, binding = 1) uniform texture2D _CoverageTexture;
layout(set = 0, binding = 2) uniform texture2D _BackgroundTexture;
#endif
layout(set = 0, binding = 3, r11f_g11f_b10f) uniform image2D _ColorTextureRW;
layout(push_constant) uniform Constants { uint width; uint height; } pc;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.width) || p.y >= int(pc.height)) return;
    vec3 colour = imageLoad(_ColorTextureRW, p).rgb;
#ifdef BACKGROUND
    float covered = texelFetch(_CoverageTexture, p, 0).r;
    // An uncovered pixel's resolved colour was never written: only the sky counts there.
    colour = covered > 0.0 ? mix(texelFetch(_BackgroundTexture, p, 0).rgb, colour, covered)
                           : texelFetch(_BackgroundTexture, p, 0).rgb;
#endif
    vec4 overlay = texelFetch(_LightFieldTexture, p, 0);
    imageStore(_ColorTextureRW, p, vec4(overlay.rgb + colour * (1.0 - overlay.a), 1.0));
}

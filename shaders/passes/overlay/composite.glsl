// Lays the light-field overlay (premultiplied RGBA) over the view's colour;
// with BACKGROUND, first puts the separately drawn sky behind the geometry by
// the coverage's red (the covered fraction of each pixel; for the reference
// path tracer 1 wherever its colour is the whole pixel); with SKY, the same with the sky worked
// out here rather than read from a target of its own. Without an overlay
// (pc.overlay 0) the light field is not read.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D _LightFieldTexture;
#if defined(BACKGROUND) || defined(SKY)
layout(set = 0, binding = 1) uniform texture2D _CoverageTexture;
#endif
#ifdef BACKGROUND
layout(set = 0, binding = 2) uniform texture2D _BackgroundTexture;
#endif
layout(set = 0, binding = 3, r11f_g11f_b10f) uniform image2D _ColorTextureRW;
#ifdef SKY
layout(set = 0, binding = 4) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 5) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 6) readonly buffer type__EnvMapDataBuffer { GpuEnvMap r[]; } _EnvMapDataBuffer;
layout(set = 1, binding = 0) uniform texture2D _BindlessTextures2D[];
layout(set = 1, binding = 1) uniform sampler _BindlessSamplers[];
#include "passes/sky/sky.glsl"
#endif
layout(push_constant) uniform Constants { uint width; uint height; uint overlay; } pc;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.width) || p.y >= int(pc.height)) return;
#if defined(BACKGROUND)
    float covered = texelFetch(_CoverageTexture, p, 0).r;
    vec3 background = texelFetch(_BackgroundTexture, p, 0).rgb;
    // An uncovered pixel's resolved colour was never written: only the sky counts there.
    vec3 colour = covered > 0.0 ? mix(background, imageLoad(_ColorTextureRW, p).rgb, covered) : background;
#elif defined(SKY)
    vec3 colour = sky_behind(imageLoad(_ColorTextureRW, p).rgb, texelFetch(_CoverageTexture, p, 0).r, vec2(p) + 0.5);
#else
    vec3 colour = imageLoad(_ColorTextureRW, p).rgb;
#endif
    vec4 overlay = pc.overlay != 0u ? texelFetch(_LightFieldTexture, p, 0) : vec4(0.0);
    imageStore(_ColorTextureRW, p, vec4(overlay.rgb + colour * (1.0 - overlay.a), 1.0));
}

// The visibility targets as the fast path tracer's programs read them, single-
// or multisampled (QEL_FPT_MS), per pixel and sample. A program declares only
// what its pass binds: the visibility target unless QEL_FPT_NO_VISIBILITY,
// G-buffer 0 with QEL_FPT_GBUFFER0, G-buffer 1 with QEL_FPT_GBUFFER1 and, when
// multisampled, the coverage with QEL_FPT_COVERAGE (bindings 20-23 of set 0).
#ifndef QEL_FPT_TARGETS_GLSL
#define QEL_FPT_TARGETS_GLSL
#extension GL_EXT_samplerless_texture_functions : require
#include "gbuffer.glsl"

#ifdef QEL_FPT_MS
#define QEL_FPT_TEXTURE utexture2DMS
#define QEL_FPT_SUFFIX(name) name##MS
#define QEL_FPT_FETCH(t, p, s) texelFetch(t, p, s)
#else
#define QEL_FPT_TEXTURE utexture2D
#define QEL_FPT_SUFFIX(name) name
#define QEL_FPT_FETCH(t, p, s) texelFetch(t, p, 0)
#endif

#ifndef QEL_FPT_NO_VISIBILITY
layout(set = 0, binding = 20) uniform QEL_FPT_TEXTURE QEL_FPT_SUFFIX(_VBufferTexture);
uint target_visibility(ivec2 p, int s) { return QEL_FPT_FETCH(QEL_FPT_SUFFIX(_VBufferTexture), p, s).r; }
#ifdef QEL_FPT_MS
int target_samples() { return textureSamples(_VBufferTextureMS); }
#else
int target_samples() { return 1; }
#endif
#endif
#ifdef QEL_FPT_GBUFFER0
layout(set = 0, binding = 21) uniform QEL_FPT_TEXTURE QEL_FPT_SUFFIX(_GBuffer0Texture);
uvec2 target_gbuffer0(ivec2 p, int s) { return QEL_FPT_FETCH(QEL_FPT_SUFFIX(_GBuffer0Texture), p, s).rg; }
#endif
#ifdef QEL_FPT_GBUFFER1
layout(set = 0, binding = 22) uniform QEL_FPT_TEXTURE QEL_FPT_SUFFIX(_GBuffer1Texture);
uint target_gbuffer1(ivec2 p, int s) { return QEL_FPT_FETCH(QEL_FPT_SUFFIX(_GBuffer1Texture), p, s).r; }
#endif
#if defined(QEL_FPT_MS) && defined(QEL_FPT_COVERAGE)
layout(set = 0, binding = 23) uniform texture2D _CoverageTexture;
#endif

#endif

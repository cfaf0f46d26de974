#version 460
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"
#include "view.glsl"
// Morphological anti-aliasing, last pass: each pixel mixes in its neighbours
// across the lines around it by the weights of the second pass, along the
// direction (vertical or horizontal) whose weights are larger. A pixel with
// no weights keeps its colour exactly.
layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) uniform texture2D _ColorTexture;
layout(set = 0, binding = 3) uniform texture2D _BlendTexture;
layout(location = 0) out vec4 outColor;

ivec2 gMax;
// Texel by texel: a filtering read would take in the neighbour past the
// camera's border even at weight zero (a NaN there poisons the sum).
vec3 colour(ivec2 p) { return texelFetch(_ColorTexture, clamp(p, ivec2(0), gMax), 0).rgb; }
vec4 weights(ivec2 p) { return texelFetch(_BlendTexture, clamp(p, ivec2(0), gMax), 0); }

void main() {
    gMax = ivec2(camera_size(_CameraBuffer.r[_GlobalCB.g.cameraIndex])) - 1;
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec4 own = weights(p);
    float fromTop = own.r, fromLeft = own.b;
    float fromBottom = p.y < gMax.y ? weights(p + ivec2(0, 1)).g : 0.0;
    float fromRight = p.x < gMax.x ? weights(p + ivec2(1, 0)).a : 0.0;
    vec3 c = colour(p);
    if (fromTop + fromBottom + fromLeft + fromRight > 0.0) {
        if (max(fromTop, fromBottom) > max(fromLeft, fromRight))
            c = (1.0 - fromTop - fromBottom) * c + fromTop * colour(p + ivec2(0, -1)) + fromBottom * colour(p + ivec2(0, 1));
        else
            c = (1.0 - fromLeft - fromRight) * c + fromLeft * colour(p + ivec2(-1, 0)) + fromRight * colour(p + ivec2(1, 0));
    }
    outColor = vec4(c, 1.0);
}

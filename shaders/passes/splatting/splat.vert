#version 460
#include "common.glsl"
#include "passes/splatting/splat_common.glsl"
// One instance per visible splat, nearest first: a rectangle around the
// ellipse where the splat's weight reaches 1/255.
layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) readonly buffer type__SplatViewData { GpuSplatView r[]; } _SplatViewData;
layout(location = 0) flat out vec2 outCenter;
layout(location = 1) flat out vec3 outConic;
layout(location = 2) flat out vec4 outColor;  // colour, opacity

// Two triangles, counter-clockwise on screen.
const vec2 kCorners[6] = vec2[6](vec2(-1.0, -1.0), vec2(1.0, 1.0), vec2(1.0, -1.0), vec2(-1.0, -1.0),
                                 vec2(-1.0, 1.0), vec2(1.0, 1.0));

void main() {
    GpuSplatView s = _SplatViewData.r[gl_InstanceIndex];
    vec2 rg = unpackHalf2x16(s.colorRG);
    vec2 bo = unpackHalf2x16(s.colorBOpacity);
    outCenter = s.center;
    outConic = vec3(s.conicXX, s.conicXY, s.conicYY);
    outColor = vec4(rg, bo);
    float det = s.conicXX * s.conicYY - s.conicXY * s.conicXY;
    if (!(bo.y >= kMinAlpha) || !(det > 0.0)) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0);  // outside the view: nothing drawn
        return;
    }
    // The covariance's diagonal, from the conic's inverse, bounds the ellipse.
    vec2 extent = splat_extent(vec3(s.conicYY, 0.0, s.conicXX) / det, bo.y);
    vec2 pixel = s.center + kCorners[gl_VertexIndex] * extent;
    vec2 size = vec2(camera_size(_CameraBuffer.r[_GlobalCB.g.cameraIndex]));
    gl_Position = vec4(pixel / size * 2.0 - 1.0, s.depth, 1.0);
}

#version 460
#include "common.glsl"
#include "passes/splatting/splat_common.glsl"
#include "sh_degree3.glsl"
// One thread per visible splat, in sorted order: projects the gaussian to a
// screen-space ellipse (the covariance through the perspective's Jacobian at
// the centre, widened by 0.3 pixel^2 against aliasing) and evaluates its
// colour for the direction from the camera.
layout(local_size_x = 1024) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) readonly buffer type__SplatDataBuffer { GpuSplat r[]; } _SplatDataBuffer;
layout(set = 0, binding = 3) readonly buffer type__ChunkDataBuffer { GpuSplatChunk r[]; } _ChunkDataBuffer;
layout(set = 0, binding = 4) readonly buffer type__SplatIndexBufferRW { uint v[]; } _SplatIndexBufferRW;
layout(set = 0, binding = 5) writeonly buffer type__SplatViewDataRW { GpuSplatView r[]; } _SplatViewDataRW;
layout(set = 0, binding = 6) readonly buffer type__IndirectBufferRW { uint v[]; } _IndirectBufferRW;
layout(push_constant) uniform Constants { uint count; } pc;

mat3 rows_to_mat3(float m[9]) { return mat3(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]); }

// Rotation of a unit quaternion (x, y, z, w), acting on column vectors.
mat3 quaternion_matrix(vec4 q) {
    q = normalize(q);
    float x = q.x, y = q.y, z = q.z, w = q.w;
    return mat3(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y),
                2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x),
                2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y));
}

vec3 splat_color(GpuSplat s, vec3 direction) {
    float b[16];
    sh_basis16(direction, b);
    vec3 colour = vec3(0.5);
    for (uint i = 0u; i < 16u; ++i) {
        uint first = (3u * i) >> 1;
        colour += b[i] * sh_half_triplet(s.sh[first], s.sh[first + 1u], i);
    }
    return max(colour, vec3(0.0));
}

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= min(_IndirectBufferRW.v[1], pc.count)) return;
    GpuCamera c = _CameraBuffer.r[_GlobalCB.g.cameraIndex];
    GpuSplat s = _SplatDataBuffer.r[_SplatIndexBufferRW.v[i]];
    GpuSplatChunk chunk = _ChunkDataBuffer.r[s.chunk];

    // Covariance in world space: the light field's rotation and scale after
    // the splat's own.
    mat3 local = quaternion_matrix(vec4(s.rotation[0], s.rotation[1], s.rotation[2], s.rotation[3])) *
                 mat3(vec3(s.scale[0], 0.0, 0.0), vec3(0.0, s.scale[1], 0.0), vec3(0.0, 0.0, s.scale[2]));
    mat3 m = rows_to_mat3(chunk.scaleRotation) * local;
    mat3 toView = transpose(mat3(c.viewRotation));
    mat3 sigma = toView * (m * transpose(m)) * transpose(toView);

    vec3 v = to_view(c, s.position);
    float d = -v.z;
    vec2 focal = vec2(c.projection[0][0], c.projection[1][1]) * 0.5 * vec2(camera_size(c));
    // The Jacobian is taken at the centre clamped to a little beyond the view,
    // which keeps splats at the border from stretching without bound.
    vec2 limit = kViewMargin / vec2(c.projection[0][0], c.projection[1][1]);
    vec2 t = clamp(v.xy / d, -limit, limit);
    // Pixel x grows with view x, pixel y against view y.
    vec3 jx = vec3(focal.x / d, 0.0, focal.x * t.x / d);
    vec3 jy = vec3(0.0, -focal.y / d, -focal.y * t.y / d);
    float xx = dot(jx, sigma * jx) + 0.3;
    float xy = dot(jx, sigma * jy);
    float yy = dot(jy, sigma * jy) + 0.3;
    float det = xx * yy - xy * xy;

    vec4 clip = c.projection * vec4(v, 1.0);
    vec2 ndc = clip.xy / clip.w;
    GpuSplatView view;
    view.center = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5) * vec2(camera_size(c));
    view.depth = clip.z / clip.w;
    float opacity = s.opacity;
    if (!(det > 0.0)) {
        det = 1.0;
        opacity = 0.0;  // degenerate: drawn as nothing
    }
    view.conicXX = yy / det;
    view.conicXY = -xy / det;
    view.conicYY = xx / det;
    vec3 direction = normalize(s.position - c.position);
    vec3 colour = splat_color(s, transpose(rows_to_mat3(chunk.rotation)) * direction);
    view.colorRG = packHalf2x16(colour.rg);
    view.colorBOpacity = packHalf2x16(vec2(colour.b, opacity));
    _SplatViewDataRW.r[i] = view;
}

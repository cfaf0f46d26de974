// The geometry the GPU scene shares with its programs: vertices ("_VertexBuffer",
// 48 bytes each, in blocks of 128 per mesh range) and meshlet words
// ("_MeshletBuffer", 192 global vertex indices per meshlet).
#ifndef QEL_GPU_GEOMETRY_H
#define QEL_GPU_GEOMETRY_H
#include "shader_types.h"

QEL_SHARED_BEGIN

QEL_CONST_UINT(kVertexBlockSize, 128u)
QEL_CONST_UINT(kMeshletTriangleCount, 64u)
QEL_CONST_UINT(kMeshletWordCount, 192u)

struct GpuVertex {
    vec3 position;
    QEL_PACKED_VEC3(normal);
    vec2 uv;
    QEL_PACKED_VEC3(tangent);
    uint color QEL_INIT(0u);  // RGBA8, red in the low byte
};

QEL_SHARED_END
#endif

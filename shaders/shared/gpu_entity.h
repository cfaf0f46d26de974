// One per mesh-instance entity ("_EntityBuffer", "_EntityBufferRW"), 176 bytes.
#ifndef QEL_GPU_ENTITY_H
#define QEL_GPU_ENTITY_H
#include "shader_types.h"

QEL_SHARED_BEGIN

struct GpuEntity {
    mat4 world;         // from position, rotation and scale
    mat4 worldInverse;  // zero when world is singular
    vec3 scale;
    uint dynamic;       // 1: vertices and triangles come from the caller every frame
    // Mesh asset instance: the mesh's asset reference (low word first).
    // Dynamic instance: vertex count, then triangle count.
    uint mesh[2];
    uint activeTriangles;  // dynamic instance: triangles drawn, at most the triangle count
    uint reserved;
    uint meshletCount;
    uint firstInstance;     // first GpuInstance of the entity
    uint vertexBlockCount;  // blocks of 128 vertices
    uint firstVertexBlock;
};

QEL_SHARED_END
#endif

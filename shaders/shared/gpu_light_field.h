// The splats and the voxel light field as their programs read them.
//   "_SplatDataBuffer": GpuSplat, 144 bytes, world-space positions, the light
//   field's index in `chunk`; "_ChunkDataBuffer": GpuSplatChunk, 84 bytes, one
//   per light field; "_VoxelLightFieldPropertiesCB": 176-byte constant block.
#ifndef QEL_GPU_LIGHT_FIELD_H
#define QEL_GPU_LIGHT_FIELD_H
#include "shader_types.h"

QEL_SHARED_BEGIN

struct GpuSplat {
    vec3 position;
    float rotation[4];  // x, y, z, w in the light field's space
    QEL_PACKED_VEC3(scale);
    uint sh[24];  // 16 coefficients of three halves, coefficient 0 the constant term
    float opacity;
    uint chunk;
};

struct GpuSplatChunk {
    QEL_PACKED_MAT3(scaleRotation);  // S x R, rows first
    QEL_PACKED_MAT3(rotation);
    QEL_PACKED_VEC3(scale);
};

struct GpuVoxelLightFieldProperties {
    mat4 worldToField;
    mat4 fieldToWorld;
    uint rootNode;
    uint maxDepth;
    float valueScale;
    float valueOffset;
    float rootSize;
    uint gridParameter;
    uint reserved0;  // single words: arrays would take 16 bytes per element in a constant block
    uint reserved1;
    vec3 tint;
    uint reserved2;
};

QEL_SHARED_END
#endif

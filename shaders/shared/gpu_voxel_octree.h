// The voxel light field's octree as its trace program reads it:
// "_LightFieldOctree" holds 8-byte nodes, "_VoxelLightFieldData" one 104-byte
// voxel per leaf. A 104-byte stride holds no vec3 under std430, so a voxel is
// raw words read and written through the accessors below.
#ifndef QEL_GPU_VOXEL_OCTREE_H
#define QEL_GPU_VOXEL_OCTREE_H
#include "shader_types.h"

QEL_SHARED_BEGIN

// link: bit 0 set on a leaf, bits 1-31 the first child's index. data: an
// interior node's child mask (child k = bx + 2 by + 4 bz), a leaf's voxel.
struct GpuOctreeNode {
    uint link;
    uint data;
};

// The deepest level a cell may have (the root is level 0): a cell code holds
// 16 levels, the loader refuses deeper cells, and the trace walks no further.
QEL_CONST_UINT(kOctreeMaxDepth, 16u)

QEL_CONST_UINT(kVoxelWordCount, 26u)
QEL_CONST_UINT(kVoxelShWord, 2u)

// Words 0-1: eight corner bytes, corner j (offsets j >> 2 & 1, j >> 1 & 1,
// j & 1) in byte j. Words 2-25: sixteen RGB triplets of halves, two halves
// to a word, the first in the low bits.
struct GpuVoxel {
    uint words[26];
};

QEL_INLINE uint octree_is_leaf(uint link) { return link & 1u; }
QEL_INLINE uint octree_first_child(uint link) { return link >> 1; }
// Where child k of an interior node lies: its children are packed in
// ascending k from the first child.
QEL_INLINE uint octree_child(uint link, uint mask, uint k) {
    return (link >> 1) + uint(bitCount(mask & ((1u << k) - 1u)));
}

QEL_INLINE uint voxel_corner_word(uint corner) { return corner >> 2; }
QEL_INLINE uint voxel_corner_shift(uint corner) { return (corner & 3u) * 8u; }
// The word and bit shift of channel c of harmonics coefficient i.
QEL_INLINE uint voxel_half_word(uint i, uint c) { return kVoxelShWord + ((3u * i + c) >> 1); }
QEL_INLINE uint voxel_half_shift(uint i, uint c) { return ((3u * i + c) & 1u) * 16u; }

QEL_SHARED_END
#endif

#pragma once
// Welding of coincident vertices whose normals agree, followed by fresh normals.
#include <cstdint>

#include "core/math/types.h"
#include "core/vector.h"
#include "processing/mesh_asset.h"

namespace qel {

struct WeldEntry {
    float3 normal;
    uint32_t vertexIndex = 0;
    uint32_t group = 0;
    uint32_t newIndex = 0xFFFFFFFFu;
};

inline constexpr float kWeldNormalThreshold = 0.9f;

// Replaces vertices and indices by the welded mesh and recomputes every normal;
// colours and tangents of the result are 0. False, with the mesh unchanged, when
// its working memory could not be had.
[[nodiscard]] bool smooth_mesh_normals(MeshAsset& mesh);
// A null mesh is left alone.
[[nodiscard]] inline bool smooth_mesh_normals(MeshAsset* mesh) { return !mesh || smooth_mesh_normals(*mesh); }

// Groups the entries of one cell by normal: dot(normal k, normal j) >= threshold.
void assign_normal_groups(Vector<WeldEntry>& entries, float threshold);

// Bit 3k + 2 from x, 3k + 1 from y, 3k from z, for the low 21 bits.
uint64_t morton_encode_3d(uint32_t x, uint32_t y, uint32_t z);

// Quantises the position to 2^21 cells per axis of the box (lo, hi).
uint64_t quantize_to_morton(float3 position, float3 lo, float3 hi);

}  // namespace qel

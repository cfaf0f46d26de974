#pragma once
// Vertex normals, tangents and the placing of triangles into sub-mesh ranges.
#include <cstdint>

#include "core/math/types.h"
#include "core/vector.h"
#include "processing/mesh_asset.h"

namespace qel {

// Writes an angle-weighted normal into every vertex whose normal is exactly zero;
// false, with the normals untouched, when its scratch could not be allocated.
bool compute_vertex_normals(MeshAsset& mesh);

// Recomputes every tangent from the texture coordinates (no handedness).
void compute_mesh_tangents(MeshAsset& mesh);
// The asset steps hold meshes by pointer; a null mesh is left alone.
inline void compute_mesh_tangents(MeshAsset* mesh) {
    if (mesh) compute_mesh_tangents(*mesh);
}

// Fills mesh.indices from the source triangles, each placed in its sub-mesh's
// range (ranges already set by the caller), keeping source order within a range.
// False when the storage could not grow (the mesh's indices are then incomplete).
bool group_triangles_by_submesh(MeshAsset& mesh, const Vector<uint32_t>& sourceIndices,
                                const Vector<uint32_t>& triangleSubMesh);

// Angle at p of the triangle (p, a, b); corners wider than 90 degrees weigh pi / 2.
float corner_angle(float3 p, float3 a, float3 b);

}  // namespace qel

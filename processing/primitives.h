#pragma once
// Procedural meshes centred on the origin with Y up. Each fills an empty mesh
// with white vertices, its triangles, one sub-mesh and the "default" material.
#include <cstdint>

#include "processing/mesh_asset.h"

namespace qel {

// The primitive step holds its mesh by pointer; a null mesh is left alone. False,
// with the mesh left empty, when its lists could not grow.
bool generate_box_mesh(MeshAsset* mesh, float size);
bool generate_sphere_mesh(MeshAsset* mesh, float radius, uint32_t segments);
bool generate_plane_mesh(MeshAsset* mesh, float width, float depth);
bool generate_cylinder_mesh(MeshAsset* mesh, float radius, float height, int32_t segments);
bool generate_capsule_mesh(MeshAsset* mesh, float radius, float height, uint32_t segments);

}  // namespace qel

#pragma once
// Repacks every sub-mesh of a mesh into whole meshlets: runs of 64 triangle slots
// (192 indices), the unused slots padded with (0, 0, 0). Sub-mesh ranges then
// count slots.
#include <cstdint>

#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/vector.h"
#include "processing/mesh_asset.h"

namespace qel {

inline constexpr uint32_t kMeshletTriangles = 64;
inline constexpr uint32_t kMeshletIndices = kMeshletTriangles * 3;
inline constexpr uint32_t kMeshletMaxVertices = 256;

// Accumulates one meshlet.
struct MeshletBuilder {
    uint8_t mLocalIndices[kMeshletTriangles * 3];
    uint32_t mVertexTable[kMeshletMaxVertices];
    uint32_t mTriangleCount;
    uint32_t mVertexCount;

    MeshletBuilder() { reset(); }
    void reset();
    // False for a degenerate triangle, which therefore closes the meshlet.
    bool can_add_triangle(uint32_t a, uint32_t b, uint32_t c) const;
    void add_triangle(uint32_t a, uint32_t b, uint32_t c);
    bool is_empty() const { return mVertexCount == 0; }
    // Appends 192 indices and returns 64; the builder is left as it is. 0, with
    // nothing appended, when `out` could not grow.
    [[nodiscard]] uint32_t flush(Vector<uint32_t>& out) const;
};

struct TopologyTriangle {
    uint32_t triangleIndex = 0xFFFFFFFFu;
    uint32_t corners[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    uint8_t added = 0xFFu;  // kTriangleAdded once given to a meshlet or dropped
};
inline constexpr uint8_t kTriangleAdded = 1;

struct TopologyVertex {
    explicit TopologyVertex(Allocator* allocator) : triangles(allocator) {}
    uint32_t vertexIndex = 0xFFFFFFFFu;
    Vector<uint32_t> triangles;  // positions in mTriangles, ascending
};

inline constexpr uint32_t kNoTopologyVertex = 0xFFFFFFFFu;

struct SubmeshTopology {
    explicit SubmeshTopology(Allocator* allocator)
        : mAllocator(allocator), mTriangles(allocator), mVertices(allocator), mVertexLookup(allocator) {}

    // False when the lists could not grow; the topology is then incomplete.
    [[nodiscard]] bool collect_triangles(const Vector<uint32_t>& indices, const SubMesh& subMesh);

    Allocator* mAllocator;
    Vector<TopologyTriangle> mTriangles;
    Vector<TopologyVertex> mVertices;
    // Mesh vertex index -> position in mVertices (kNoTopologyVertex when absent),
    // dense over the indices the sub-mesh uses.
    Vector<uint32_t> mVertexLookup;
};

// False, with the mesh unchanged, when its working memory could not be had.
[[nodiscard]] bool pack_mesh_meshlets(MeshAsset& mesh);
// A null mesh is left alone.
[[nodiscard]] inline bool pack_mesh_meshlets(MeshAsset* mesh) { return !mesh || pack_mesh_meshlets(*mesh); }
// Appends the sub-mesh's meshlets to `out` and gives the slots they take; false
// when the storage could not grow (`out` may then hold part of them).
[[nodiscard]] bool build_submesh_topology(const Vector<uint32_t>& indices, const SubMesh& subMesh,
                                          Vector<uint32_t>& out, uint32_t& slots);
[[nodiscard]] bool cluster_submesh_meshlets(SubmeshTopology& topology, Vector<uint32_t>& out, Allocator* scratch,
                                            uint32_t& slots);

}  // namespace qel

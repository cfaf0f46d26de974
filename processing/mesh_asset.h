#pragma once
// Triangle meshes as the asset database holds them. MeshVertex is uploaded to the
// GPU byte for byte: its fields are the shared GpuVertex record's.
#include <cstdint>

#include "asset_db/asset_ref.h"
#include "core/allocator.h"
#include "core/math/types.h"
#include "core/vector.h"
#include "processing/vertex_packing.h"
#include "shaders/shared/gpu_geometry.h"

namespace qel {

// A normal of (0, 0, 0) is not known yet. The accessors add no fields.
struct MeshVertex : GpuVertex {

    float3 get_position() const { return position; }
    void set_position(float3 value) { position = value; }
    float3 get_normal() const { return normal; }
    void set_normal(float3 value) { normal = value; }
    float2 get_uv() const { return uv; }
    void set_uv(float2 value) { uv = value; }
    float3 get_tangent() const { return tangent; }
    void set_tangent(float3 value) { tangent = value; }
    float4 get_color() const { return rgba8_to_float4(color); }
    // Truncates (no rounding, no clamping), unlike float4_to_rgba8.
    void set_color(float4 value);
};
static_assert(sizeof(MeshVertex) == 48, "MeshVertex is a GPU record of 48 bytes");

// A range of triangles (never indices) sharing one material.
struct SubMesh {
    uint32_t firstTriangle = 0;
    uint32_t endTriangle = 0;
    uint32_t triangleCount = 0;
};

struct MeshAsset {
    explicit MeshAsset(Allocator* owner)
        : allocator(owner), vertices(owner), indices(owner), subMeshes(owner), materials(owner) {}

    Allocator* allocator;
    Vector<MeshVertex> vertices;
    Vector<uint32_t> indices;  // three per triangle
    Vector<SubMesh> subMeshes;
    Vector<AssetRef> materials;  // one per sub-mesh
};

}  // namespace qel

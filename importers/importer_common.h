#pragma once
// What the mesh importers share: the database allocator their payloads come
// from, the two axis mappings and the sub-mesh ranges.
#include <cstdint>

#include "asset_db/asset_db.h"
#include "core/math/axis.h"
#include "core/math/types.h"
#include "core/singleton.h"
#include "core/vector.h"
#include "processing/mesh_asset.h"

namespace qel {

inline Allocator* importer_allocator() {
    AssetDB* db = Singleton<AssetDB>::get();
    return db ? db->allocator() : nullptr;
}

// Every vertex an importer writes goes through one of the two mappings.
inline float3 importer_axis_map(float3 v, bool convert) {
    return convert ? float3_z_up_to_y_up_a(v) : float3_swizzle_nzyx(v);
}

// Prefix sums of the per-sub-mesh triangle counts already held in `count`.
inline void set_submesh_ranges(MeshAsset& mesh) {
    uint32_t first = 0;
    for (SubMesh& s : mesh.subMeshes) {
        s.firstTriangle = first;
        s.endTriangle = first + s.triangleCount;
        first = s.endTriangle;
    }
}

// One material handle per sub-mesh: a request that gave nothing stands as the
// default material, so handle i always belongs to sub-mesh i. False when the
// list could not grow (the material stays a child of the loading asset).
[[nodiscard]] bool append_material_handle(MeshAsset& mesh, AssetRef requested);

}  // namespace qel

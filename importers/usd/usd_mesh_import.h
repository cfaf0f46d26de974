#pragma once
// A composed USD stage baked into one MeshAsset: every visible, renderable
// Mesh prim (instances included) in world space, scaled to meters, mapped onto
// the engine's axes, triangulated, with vertices shared by corners that use
// the same point, normal and texture coordinate, and one sub-mesh per material.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asset_db/asset_ref.h"
#include "asset_db/asset_types.h"
#include "importers/usd/usd_stage.h"
#include "processing/mesh_asset.h"

namespace qel {

// How the import obtains material assets. The asset database's importer
// conventions fill this in: `request_material` is asked once per material
// of a file with the name "<root layer>#<material path>" and returns 0 when no
// asset results; `default_material` gives the handle of "default". Faces of a
// double-sided Mesh ask for the material's double-sided form, named
// "<root layer>#<material path>#doubleSided" ("<root layer>#default#doubleSided"
// with an empty path for the default material).
struct UsdMaterialRequests {
    void* user = nullptr;
    AssetRef (*request_material)(void* user, const usd::Stage& stage, const char* name, const char* materialPath,
                                 bool doubleSided) = nullptr;
    AssetRef (*default_material)(void* user) = nullptr;
};

// Opens a stage for import; null (a warning with tag "ASSETDB") when
// it cannot be opened or has no root layer.
std::unique_ptr<usd::Stage> open_usd_stage(const char* path);

// Fills `mesh` from the stage. InvalidData (and `mesh` left empty) when no
// triangle results; OutOfMemory (`mesh` left empty, the stage named in the line)
// when the mesh's lists could not grow. `directory` names the file's folder in
// messages. The stage's own standard containers may still throw std::bad_alloc.
EAssetResult import_usd_stage_mesh(const usd::Stage& stage, const char* directory, bool forceAxisConversion,
                                   const UsdMaterialRequests& materials, MeshAsset& mesh);

// Corner triples local to one face of `count` corners whose points are
// `points` (x, y, z each): a fan for convex or flat faces, ear clipping for
// concave ones. Appended to `out`.
void triangulate_usd_face(const double* points, uint32_t count, std::vector<uint32_t>& out);

// Index into a primvar's values for one face corner.
uint32_t map_primvar_interpolation(const std::string& interpolation, uint32_t point, uint32_t faceVertex,
                                   uint32_t face);

}  // namespace qel

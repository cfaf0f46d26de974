#pragma once
// USD stages (".usd", ".usda", ".usdc", ".usdz") as mesh assets: the read stage
// opens the composed stage and keeps it in the asset record; the load stage
// bakes it into one MeshAsset whose materials are "usd:" materials, filled by
// the converter while the stage is still open. Every file the stage names is
// resolved against the layer that names it and stays inside the asset root of
// the load, or inside its package.
#include <cstdint>
#include <memory>

#include "asset_db/asset_types.h"
#include "core/allocator.h"
#include "importers/usd/usd_stage.h"

namespace qel {

// The payload between the two stages.
struct UsdParsedStage {
    Allocator* allocator = nullptr;
    std::unique_ptr<usd::Stage> stage;
};

// The importer-material parameters behind a "usd:" material: valid only while
// the mesh import that requested it runs.
struct UsdMaterialParams {
    const usd::Stage* stage;
    const char* materialPath;  // the Material prim; empty: the default material
    const char* directory;     // the stage file's folder, for texture paths
    bool doubleSided;          // the form drawn on the faces of a double-sided Mesh
};

// Each gives OutOfMemory, with a line naming `path`, when its storage could not
// be had (the stage reader's std::bad_alloc included), and InvalidData for a
// stage it refuses.
EAssetResult load_usd_stage(const char* path, const char* directory, uint32_t& size, void*& data);
// Consumes the payload whatever happens; Success when it now holds a MeshAsset.
EAssetResult import_usd_stage(const char* path, const char* directory, bool forced, uint32_t& size, void*& data);
void destroy_usd_parsed_stage(UsdParsedStage* parsed);

}  // namespace qel

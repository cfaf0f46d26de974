#pragma once
// A USD material turned into the engine's material record: UsdPreviewSurface
// (with UsdUVTexture nodes reached through connections and node graphs) or
// the MDL shader OmniPBR, with textures loaded through the asset database,
// those stored inside a package included.
#include <cstddef>
#include <cstdint>
#include <string>

#include "asset_db/asset_ref.h"
#include "asset_db/scene_asset.h"
#include "importers/usd/usd_stage.h"

namespace qel {

// The asset database's texture services, as the importer conventions provide
// them. Each returns 0 when no texture results.
struct UsdTextureRequests {
    void* user = nullptr;
    // Loads a texture from a path (relative paths against `directory`), or
    // the registered record of that name.
    AssetRef (*texture_from_path)(void* user, const char* path, const char* directory, bool srgb) = nullptr;
    // True when a texture record of that name exists and has not failed.
    bool (*has_texture)(void* user, const char* name, bool srgb) = nullptr;
    // Registers bytes as an embedded image under `name`, without loading it.
    void (*register_embedded)(void* user, const char* name, const uint8_t* bytes, size_t size, bool srgb) = nullptr;
    // The combined occlusion/roughness/metalness texture of up to three sources.
    AssetRef (*arm_texture)(void* user, AssetRef occlusion, AssetRef roughness, AssetRef metalness,
                            bool noMetalness) = nullptr;
    uint64_t defaultSampler = 0;  // the "default_sampler" asset
};

// Fills `material` from the Material prim at `materialPath`. False (with a
// log line naming `assetName`) only when there is no such Material; any
// shader problem leaves the USD defaults and returns true.
bool convert_usd_material(const usd::Stage& stage, const std::string& materialPath, const char* assetName,
                          const char* directory, const UsdTextureRequests& textures, MaterialAsset& material);

}  // namespace qel

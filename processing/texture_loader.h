#pragma once
// The asset kind Texture: an image file (or an importer's embedded image bytes,
// or three source textures packed as ambient occlusion / roughness / metalness)
// becomes a TextureAsset through the steps "read_texture", "load_texture" and
// "mip_generation"; converted textures go through the asset cache as ".texbin".
#include <cstdint>

#include "asset_db/asset_record.h"
#include "asset_db/asset_types.h"

namespace qel {

class AssetDB;

void register_texture_loader(AssetDB& db);

EAssetResult read_texture(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult load_texture(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult mip_generation(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);

EAssetResult read_texture_cache(const char* uri, AssetRecord* record);
EAssetResult write_texture_cache(const char* uri, AssetRecord* record);
EAssetResult unload_texture(const char* uri, AssetRecord* record);
uint64_t texture_source_timestamp(const char* uri, EAssetType kind, uint32_t flags);

// The "arm_m:<ao>:<roughness>:<metalness>" form: three 16-digit upper-case references.
inline constexpr uint32_t kArmTextureUriLength = 56;

}  // namespace qel

#pragma once
// The importers' material converters, which the material loader picks by the
// prefix of a material's uri ("mtl:", "gltf:", "usd:"): they fill `out` from the
// importer's handle held in the material record's data block (size, data).
// True when the material was filled; false (no usable handle) leaves it to the
// loader to make the default material.
#include <cstdint>

#include "asset_db/scene_asset.h"

namespace qel {

bool convert_mtl_material(MaterialAsset* out, uint32_t size, void* data, const char* uri, const char* name);
bool convert_gltf_material(MaterialAsset* out, uint32_t size, void* data, const char* uri, const char* name);
// Reads the Material prim named by its UsdMaterialParams (usd_importer.h).
bool convert_usd_material(MaterialAsset* out, uint32_t size, void* data, const char* uri, const char* name);

// The engine defaults every converter starts from (sampler still 0).
void reset_importer_material(MaterialAsset& out);
// The "default_sampler" sampler asset, loaded at once.
uint64_t acquire_default_sampler();

}  // namespace qel

#pragma once
// The asset kind Material: the uri's form decides the MaterialAsset made in the
// step "load_material":
//   "name:<name>", "default" and any other text   the default material
//   "text:<text>"                                 the default material, with a warning
//   "mem:<anything>"                              a copy of the one MaterialAsset given as acquisition bytes
//   "mtl:", "gltf:", "usd:" + "<file>:<name>"     converted by that importer from its handle
// The default material refers to the sampler "default_sampler", acquired while
// the material loads and so released with it.
#include <cstdint>

#include "asset_db/asset_record.h"
#include "asset_db/scene_asset.h"

namespace qel {

class AssetDB;

// An importer's converter: fills `out` from its handle (the record's data block);
// false when the handle is not usable, and the default material is made instead.
using MaterialConverterFn = bool (*)(MaterialAsset* out, uint32_t dataSize, void* data, const char* uri,
                                     const char* materialName);

void register_material_loader(AssetDB& db);

// The importers register their converter under "mtl:", "gltf:" or "usd:" (tried in
// that order); null removes it. False for any other prefix. Without a converter a
// material of that prefix is the default one, with the importer-material warning.
bool set_material_converter(const char* prefix, MaterialConverterFn converter);

// Writes the engine defaults into `material` and refers it to "default_sampler".
void init_default_material(MaterialAsset* material);

EAssetResult load_material(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_material(const char* uri, AssetRecord* record);

}  // namespace qel

#pragma once
// The Primitive asset kind: the uri names a shape ("box", "sphere", "plane",
// "cylinder", "capsule"), generated with its tangents and meshlets in the step
// "instantiate_primitive".
#include <cstdint>

#include "asset_db/asset_record.h"

namespace qel {

class AssetDB;

void register_primitive_loader(AssetDB& db);

EAssetResult instantiate_primitive(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_primitive(const char* uri, AssetRecord* record);

}  // namespace qel

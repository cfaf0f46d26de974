#pragma once
// The Binary asset kind: a file's bytes as they are ("load_binary"), freed by
// the unload hook.
#include <cstdint>

#include "asset_db/asset_record.h"

namespace qel {

class AssetDB;

void register_binary_loader(AssetDB& db);

EAssetResult load_binary(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_binary(const char* uri, AssetRecord* record);

}  // namespace qel

#pragma once
// The Binary asset kind: a file's bytes as they are ("load_binary"), freed by
// the unload hook.
#include <cstdint>

#include "asset_db/asset_record.h"

namespace qel {

class AssetDB;

void register_binary_loader(AssetDB& db);

EAssetResult load_binary(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
// The whole file at `path` as the record's payload, on the database's allocator:
// the read step of every kind that parses a file's bytes later.
EAssetResult read_file_into_record(const char* path, AssetRecord* record);
EAssetResult unload_binary(const char* uri, AssetRecord* record);

}  // namespace qel

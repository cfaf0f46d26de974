/*
 * Registers the Binary kind with the database: one load step that reads the file named by the URI
 * whole into the record's payload, and an unload hook that gives that payload back to the
 * database's allocator and clears it.
 */
#include "asset_db/binary_loader.h"

#include "asset_db/asset_db.h"
#include "core/file_utils.h"
#include "core/singleton.h"

namespace qel {

void register_binary_loader(AssetDB& db) {
    db.register_asset_step(EAssetType::Binary, "load_binary", load_binary);
    db.loader_entry(EAssetType::Binary).unload = unload_binary;
}

EAssetResult load_binary(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    return read_file_into_record(uri, record);
}

EAssetResult read_file_into_record(const char* path, AssetRecord* record) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return EAssetResult::OutOfMemory;
    FileBlock block;
    const EFileResult read = read_file(path, block, db->allocator());
    // A failed read leaves the record untouched, and the file result is mapped to the matching
    // asset result.
    if (read != EFileResult::Success) return file_result_to_asset_result(read);
    if (block.size > 0xFFFFFFFFull) {
        // The record's size field is 32 bits: such a file cannot be held whole.
        db->allocator()->deallocate(block.data);
        return EAssetResult::InvalidData;
    }
    record->params.data = block.data;
    record->params.size = static_cast<uint32_t>(block.size);
    return EAssetResult::Success;
}

EAssetResult unload_binary(const char*, AssetRecord* record) {
    if (record->params.data) {
        if (AssetDB* db = Singleton<AssetDB>::get()) db->allocator()->deallocate(record->params.data);
    }
    // Cleared even when no database exists, so a second unload finds nothing to free.
    record->params.data = nullptr;
    record->params.size = 0;
    return EAssetResult::Success;
}

}  // namespace qel

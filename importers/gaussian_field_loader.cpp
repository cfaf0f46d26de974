/*
 * Loads Gaussian splat fields for the asset database in two steps, and unloads them. The read step
 * puts the raw file bytes in the record's params. The load step parses those bytes as PLY or SPZ,
 * chosen by the record's file type, into a new GaussianField, and frees the bytes whether or not
 * the parse succeeds. On success it leaves the field in params with a size of
 * sizeof(GaussianField), and unload relies on that size to recognise a field it may delete.
 */
#include "importers/gaussian_field_loader.h"

#include "asset_db/asset_db.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "importers/ply_gaussian_importer.h"
#include "importers/spz_gaussian_importer.h"
#include "processing/gaussian_splat.h"

namespace qel {

namespace {

constexpr const char* kTag = "ASSETDB";
// After a successful load, params.size holds this value, and unload checks it before treating
// params.data as a GaussianField.
constexpr uint32_t kFieldDataSize = static_cast<uint32_t>(sizeof(GaussianField));

// Falls back to the system allocator when no database exists; the file bytes are allocated and
// later freed through whichever allocator this returns.
Allocator* asset_allocator() {
    AssetDB* db = Singleton<AssetDB>::get();
    return db ? db->allocator() : memory_globals::system_allocator();
}

}  // namespace

EAssetResult read_gaussian_field(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    if (!record) return EAssetResult::InvalidData;
    Allocator* allocator = asset_allocator();
    FileBlock block;
    const EFileResult read = read_file(uri, block, allocator);
    // Out of memory is logged here and then still returned through the conversion below.
    if (read == EFileResult::OutOfMemory) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for its bytes.", uri ? uri : "");
    }
    if (read != EFileResult::Success) return file_result_to_asset_result(read);
    // The record's size is 32-bit and so are the importers' lengths.
    if (block.size > 0xFFFFFFFFull) {
        // The block is freed here because it is not stored in the record.
        allocator->deallocate(block.data);
        QEL_LOG_ERROR(kTag, "Gaussian splat file too large: %s", uri ? uri : "");
        return EAssetResult::InvalidData;
    }
    record->params.data = block.data;
    record->params.size = static_cast<uint32_t>(block.size);
    return EAssetResult::Success;
}

EAssetResult load_gaussian_field(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    if (!record) return EAssetResult::InvalidData;
    const char* name = uri ? uri : "";
    Allocator* allocator = asset_allocator();
    if (!record->params.data || record->params.size == 0) {
        QEL_LOG_ERROR(kTag, "No file content buffer for gaussian field: %s", name);
        return EAssetResult::InvalidData;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(record->params.data);
    const uint32_t length = record->params.size;
    GaussianField* field = allocator->make_new<GaussianField>(allocator);
    if (!field) {
        QEL_LOG_ERROR(kTag, "Failed to allocate Gaussian Splat object for: %s", name);
        // The file bytes are freed as well, so a record whose field could not be allocated is left
        // empty.
        allocator->deallocate(record->params.data);
        record->params.data = nullptr;
        record->params.size = 0;
        return EAssetResult::OutOfMemory;
    }
    EAssetResult parsed = EAssetResult::InvalidData;
    switch (record->fileType) {
        case EAssetFileType::Ply: parsed = parse_ply_gaussian_field(bytes, length, field, name); break;
        case EAssetFileType::Spz: parsed = parse_spz_gaussian_field(bytes, length, field, name); break;
        default: QEL_LOG_ERROR(kTag, "Unsupported gaussian splat format for: %s", name); break;
    }
    // The bytes are freed whatever the parse result, so params is empty on every failure.
    allocator->deallocate(record->params.data);
    record->params.data = nullptr;
    record->params.size = 0;
    if (parsed != EAssetResult::Success) {
        // Running out of memory was told by the importer, with what could not be had.
        if (parsed != EAssetResult::OutOfMemory) {
            QEL_LOG_ERROR(kTag, "Failed to parse gaussian splat from buffer: %s", name);
        }
        allocator->make_delete(field);
        return parsed;
    }
    record->params.data = field;
    record->params.size = kFieldDataSize;
    return EAssetResult::Success;
}

EAssetResult unload_gaussian_field(const char*, AssetRecord* record) {
    if (!record) return EAssetResult::Success;
    if (is_asset_loaded(record->status)) {
        if (!record->params.data || record->params.size != kFieldDataSize) {
            // Not ours to free: whatever it is, it is no GaussianField.
            QEL_ASSERT_MSG("Incorrect buffer for gaussian splat file");
        } else {
            GaussianField* field = static_cast<GaussianField*>(record->params.data);
            // The field is deleted with the allocator it stores, not with asset_allocator, which
            // may return a different one at unload time.
            field->allocator->make_delete(field);
        }
        record->params.data = nullptr;
        record->params.size = 0;
    } else if (record->params.data || record->params.size != 0) {
        QEL_ASSERT_MSG("Scene asset buffer should be empty");
    }
    return EAssetResult::Success;
}

void register_gaussian_field_loader(AssetDB& db) {
    // The read step is registered before the load step, because the load step parses the bytes
    // that the read step leaves in params.
    db.register_asset_step(EAssetType::GaussianField, "read_gaussian_field", read_gaussian_field);
    db.register_asset_step(EAssetType::GaussianField, "load_gaussian_field", load_gaussian_field);
    db.loader_entry(EAssetType::GaussianField).unload = unload_gaussian_field;
}

}  // namespace qel

/*
 * Registers the CapturedDataset asset kind as two steps and an unload hook, which pass state to
 * each other through record->params. The read step checks that the uri is a directory and leaves a
 * NUL-terminated copy of its transforms JSON in a CapturedDatasetSource. The load step parses that
 * text into a CapturedDataset, deletes the source and leaves the dataset in its place. params.size
 * tells which of the two params.data holds, which is how the unload hook picks the type to
 * destroy; both objects live on the database's allocator.
 */
#include "asset_db/captured_dataset_loader.h"

#include <cstring>

#include "core/file_utils.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/singleton.h"

namespace qel {

namespace {

constexpr const char* kTag = "ASSETDB";

// Null when there is no AssetDB; the read and load steps then fail without touching the record.
Allocator* db_allocator() {
    AssetDB* db = Singleton<AssetDB>::get();
    return db ? db->allocator() : nullptr;
}

void clear_data(AssetRecord* record) {
    record->params.data = nullptr;
    record->params.size = 0;
}

}  // namespace

void register_captured_dataset_loader(AssetDB& db) {
    db.register_asset_step(EAssetType::CapturedDataset, "read_captured_dataset", read_captured_dataset);
    db.register_asset_step(EAssetType::CapturedDataset, "load_captured_dataset", load_captured_dataset);
    db.loader_entry(EAssetType::CapturedDataset).unload = unload_captured_dataset;
}

EAssetResult read_captured_dataset(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    if (!uri || !path_exists(uri) || !is_directory(uri)) {
        QEL_LOG_ERROR(kTag, "Captured dataset URI is not a valid directory: %s", uri ? uri : "");
        return EAssetResult::InvalidData;
    }
    Allocator* allocator = db_allocator();
    if (!allocator) return EAssetResult::OutOfMemory;

    String path(allocator);
    if (!path.assign(uri) || !path.append("/transforms.json")) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading the captured dataset %s.", uri);
        return EAssetResult::OutOfMemory;
    }
    FileBlock block;
    const EFileResult read = read_file(path.c_str(), block, allocator);
    // The size must stay below 0xFFFFFFFF so that size + 1, which makes room for the NUL, still
    // fits in uint32_t.
    if (read != EFileResult::Success || block.size >= 0xFFFFFFFFull) {
        QEL_LOG_ERROR(kTag, "Failed to read transforms JSON: %s", path.c_str());
        if (block.data) allocator->deallocate(block.data);
        return read != EFileResult::Success ? file_result_to_asset_result(read) : EAssetResult::InvalidData;
    }
    CapturedDatasetSource* source = allocator->make_new<CapturedDatasetSource>(allocator);
    const uint32_t size = static_cast<uint32_t>(block.size);
    // One byte more than the file, for the terminator that parse_transforms_json needs because it
    // measures the text with strlen.
    if (!source || !source->bytes.resize(size + 1u)) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for its %u bytes.", path.c_str(), size);
        if (source) allocator->make_delete(source);
        allocator->deallocate(block.data);
        return EAssetResult::OutOfMemory;
    }
    std::memcpy(source->bytes.data(), block.data, size);
    source->bytes[size] = 0;
    allocator->deallocate(block.data);

    record->params.data = source;
    record->params.size = sizeof(CapturedDatasetSource);
    return EAssetResult::Success;
}

EAssetResult load_captured_dataset(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    Allocator* allocator = db_allocator();
    auto* source = static_cast<CapturedDatasetSource*>(record->params.data);
    if (!allocator || !source) return EAssetResult::InvalidData;

    CapturedDataset* dataset = allocator->make_new<CapturedDataset>(allocator);
    if (!dataset) {
        QEL_LOG_ERROR(kTag, "Out of memory while loading the captured dataset %s.", uri);
        allocator->make_delete(source);
        clear_data(record);
        return EAssetResult::OutOfMemory;
    }
    EAssetResult result;
    {
        // The scratch scope lives only for the parse; everything the dataset keeps is stored
        // through the database allocator it was made with.
        LinearAllocatorScope scope;
        result = parse_transforms_json(reinterpret_cast<const char*>(source->bytes.data()), *dataset,
                                       scope.allocator());
    }
    // The text is dropped whether or not the parse succeeded, so params must be cleared or
    // replaced on every path below.
    allocator->make_delete(source);
    if (result != EAssetResult::Success) {
        allocator->make_delete(dataset);
        clear_data(record);  // the source is gone: leave no dangling pointer behind
        return result;
    }
    record->params.data = dataset;
    record->params.size = sizeof(CapturedDataset);
    return EAssetResult::Success;
}

static_assert(sizeof(CapturedDatasetSource) != sizeof(CapturedDataset), "the unload hook tells them by size");

EAssetResult unload_captured_dataset(const char*, AssetRecord* record) {
    Allocator* allocator = db_allocator();
    // Without data or a database nothing is freed, but the record is cleared either way.
    if (record->params.data && allocator) {
        if (record->params.size == sizeof(CapturedDatasetSource)) {
            // A load that failed after the read step: its text.
            allocator->make_delete(static_cast<CapturedDatasetSource*>(record->params.data));
        } else {
            // Any other size is taken to be the dataset the load step left.
            allocator->make_delete(static_cast<CapturedDataset*>(record->params.data));
        }
    }
    clear_data(record);
    return EAssetResult::Success;
}

}  // namespace qel

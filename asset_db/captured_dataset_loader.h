#pragma once
// The CapturedDataset asset kind: the uri is the dataset's directory; the steps
// "read_captured_dataset" and "load_captured_dataset" read its
// "/transforms.json" into a CapturedDataset, which the unload hook destroys.
#include <cstdint>

#include "asset_db/asset_db.h"
#include "asset_db/captured_dataset.h"

namespace qel {

// The text of "/transforms.json" between the read and load steps, NUL-terminated.
struct CapturedDatasetSource {
    explicit CapturedDatasetSource(Allocator* allocator) : allocator(allocator), bytes(allocator) {}

    Allocator* allocator;
    uint32_t datasetType = 0;
    Vector<uint8_t> bytes;
};

void register_captured_dataset_loader(AssetDB& db);

EAssetResult read_captured_dataset(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult load_captured_dataset(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_captured_dataset(const char* uri, AssetRecord* record);

}  // namespace qel

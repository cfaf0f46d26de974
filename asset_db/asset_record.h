#pragma once
// The data block of an asset and the record the database keeps for it.
#include <cstdint>

#include "asset_db/asset_types.h"
#include "core/string_cache.h"

namespace qel {

struct AssetParams {
    uint32_t size = 0;  // bytes that data points to
    uint32_t aux = 0;   // copied from the acquiring call, never interpreted
    void* data = nullptr;
};

struct AssetRecord {
    EAssetType kind = EAssetType::Unknown;
    EAssetFileType fileType = EAssetFileType::Unknown;
    uint32_t variant = 0xFFFFFFFFu;
    uint32_t flags = 0;
    EAssetStatus status = EAssetStatus::Empty;
    StringId stepName = 0;  // the step that runs or ran last
    AssetParams params;
    EAssetResult result = EAssetResult::Success;
};

// What operations return for a reference without a record.
inline constexpr AssetRecord kNotFoundAssetRecord = {
    EAssetType::Unknown, EAssetFileType::Unknown, 0, 0, EAssetStatus::Failed, 0, {0, 0, nullptr},
    EAssetResult::AssetNotFound};

// A record whose kind is known and which has not failed.
inline bool is_valid_asset_record(const AssetRecord& record) {
    return record.kind != EAssetType::Unknown && record.status != EAssetStatus::Failed;
}

// Ready or Complete.
inline bool is_asset_loaded(EAssetStatus status) {
    return static_cast<int32_t>(status) > static_cast<int32_t>(EAssetStatus::Loading);
}

}  // namespace qel

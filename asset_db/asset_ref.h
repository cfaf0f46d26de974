#pragma once
// AssetRef: the interned id of the text "uri[|v<variant>][|t<kind>]". Two
// acquisitions of the same uri, kind and variant share one reference.
#include <cstdint>

#include "asset_db/asset_record.h"
#include "asset_db/asset_types.h"
#include "core/string.h"
#include "core/string_cache.h"

namespace qel {

using AssetRef = uint64_t;  // 0 = no asset

inline constexpr int32_t kNoAssetVariant = -1;

struct DecodedAssetRef {
    explicit DecodedAssetRef(Allocator* allocator) : uri(allocator) {}

    String uri;
    uint32_t variant = 0xFFFFFFFFu;
    EAssetType kind = EAssetType::Unknown;
    bool hasVariant = false;
    bool hasKind = false;
    bool outOfMemory = false;  // the uri could not be copied: it is empty
};

// Interns the reference text; makes no record. A null uri stands as "NO_NAME".
AssetRef make_asset_ref(const char* uri, EAssetType kind, int32_t variant = kNoAssetVariant);

// A reference without text decodes to the uri "INVALID_REF". The uri is made on
// the given allocator (the process allocator when null).
DecodedAssetRef decode_asset_ref(AssetRef ref, Allocator* allocator = nullptr);

}  // namespace qel

#pragma once
// An asset database for one fuzz input: made before the input is read and
// destroyed after, so records and their memory never pile up across inputs.
#include "asset_db/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"

namespace qel::fuzz {

class ScopedAssetDb {
public:
    ScopedAssetDb() { Singleton<AssetDB>::create(memory_globals::system_allocator()); }
    ~ScopedAssetDb() { Singleton<AssetDB>::destroy(); }
    ScopedAssetDb(const ScopedAssetDb&) = delete;
    ScopedAssetDb& operator=(const ScopedAssetDb&) = delete;
    AssetDB& db() { return *Singleton<AssetDB>::get(); }
};

}  // namespace qel::fuzz

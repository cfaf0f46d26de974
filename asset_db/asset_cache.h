#pragma once
// AssetCache: converted assets kept in files named after their reference, the
// time stamp of their sources and their load flags, so a changed source or other
// flags simply lead to another file and nothing needs invalidating.
#include <cstdint>

#include "asset_db/asset_record.h"
#include "asset_db/asset_ref.h"
#include "core/allocator.h"
#include "core/singleton.h"
#include "core/string.h"

namespace qel {

class AssetCache {
public:
    explicit AssetCache(Allocator* allocator);
    virtual ~AssetCache();
    AssetCache(const AssetCache&) = delete;
    AssetCache& operator=(const AssetCache&) = delete;

    // Null or empty: not set. While not set the cache reads and writes nothing
    // (so too when the root could not be stored).
    void set_cache_root(const char* root);
    const char* cache_root() const { return mRoot.c_str(); }

    // root/{textures|other}/<ref:016X>_<time:X>_<flags:08X>{.texbin|.bin}; false
    // when `out` could not hold it.
    [[nodiscard]] bool build_cache_path(String& out, AssetRef ref, EAssetType kind, uint64_t timestamp,
                                        uint32_t flags) const;

    // The uri only dates the asset's sources (AssetDB::get_source_timestamp).
    bool cache_contains(const char* uri, AssetRef ref, EAssetType kind, uint32_t flags);
    // On success the out block holds a buffer from the database's allocator.
    EAssetResult read_from_cache(const char* uri, AssetRef ref, EAssetType kind, uint32_t flags, AssetParams& out);
    // Neither keeps nor frees the block.
    EAssetResult write_to_cache(const char* uri, AssetRef ref, EAssetType kind, uint32_t flags,
                                const AssetParams& block);
    // Only the file of the current time stamp and flags; true when one was deleted.
    bool delete_from_cache(const char* uri, AssetRef ref, EAssetType kind, uint32_t flags);
    // Kind Unknown removes the whole root, any other kind its directory. A root that
    // names the file-system root or the working directory is refused.
    void clear_cache(EAssetType kind);

    Allocator* allocator() const { return mAllocator; }

private:
    Allocator* mAllocator;
    String mRoot;
};

// Singleton<AssetCache>: the process cache starts with the root "__cache".
template <>
struct SingletonHooks<AssetCache> {
    static bool on_create(AssetCache& cache) {
        cache.set_cache_root("__cache");
        return true;
    }
    static void on_destroy(AssetCache&) {}
};

}  // namespace qel

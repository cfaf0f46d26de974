#pragma once
// AssetDB: the process-wide, synchronous, reference-counted store of assets.
//
// An asset is acquired by uri, kind and variant; the first acquisition makes its
// record (Created), later ones add a reference. Loading runs the kind's hooks and
// its named steps in registration order on the caller's thread. Assets acquired
// while another asset loads become its children and are released with it. Kinds
// plug in through their loader entry (hooks) and register_asset_step (steps); a
// kind without an entry loads straight to Ready.
//
// Pointers returned by find_record, try_get_data, find_children, find_loader and
// loader_entry stay valid only until the next acquire, load, release, unload,
// complete, registration, startup or shutdown.
#include <cstdint>

#include "asset_db/asset_record.h"
#include "asset_db/asset_ref.h"
#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/string.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "core/vector.h"

namespace qel {

// Hooks get the decoded uri (validate: the uri as the caller passed it, possibly
// null) and a copy of the record that the database writes back after the call.
// Any result but Success fails the asset with that result.
using AssetHookFn = EAssetResult (*)(const char* uri, AssetRecord* record);
using AssetTimestampFn = uint64_t (*)(const char* uri, EAssetType kind, uint32_t flags);
using AssetStepFn = EAssetResult (*)(const char* uri, AssetRecord* record, uint32_t kindFlags,
                                     uint32_t globalFlags);

struct AssetLoaderEntry {
    AssetHookFn validate = nullptr;     // a new record is made
    AssetHookFn read = nullptr;         // start of a load, before the steps
    AssetHookFn complete = nullptr;     // AssetDB::complete on a Ready asset
    AssetHookFn read_cache = nullptr;   // cached bytes in the data block -> the kind's object
    AssetHookFn write_cache = nullptr;  // a Ready copy -> serialised bytes from the db allocator
    // Frees the kind's object; on a Failed record, whatever its load's hooks and
    // steps left in the data block (a step that throws cannot free it itself).
    AssetHookFn unload = nullptr;
    AssetHookFn release = nullptr;      // a never-loaded record is erased
    AssetTimestampFn source_timestamp = nullptr;  // 0 = no dated source, never cached
    // The steps of different assets of the kind may run at once (load_batch):
    // they read no record of the batch and acquire, load or release nothing.
    bool concurrentSteps = false;
};

struct AssetStep {
    StringId name = 0;
    AssetStepFn step = nullptr;
};

struct AssetEntry {
    AssetRecord record;
    int32_t refCount = 0;
};

class AssetDB {
public:
    explicit AssetDB(Allocator* allocator);
    virtual ~AssetDB();
    AssetDB(const AssetDB&) = delete;
    AssetDB& operator=(const AssetDB&) = delete;

    bool startup();
    void shutdown();  // destroys every asset still recorded, with a warning each

    void set_root_path(const char* path);
    const char* root_path() const { return mRootPath.c_str(); }
    void set_cache_enabled(bool enabled) { mCacheEnabled = enabled; }
    bool is_cache_enabled() const { return mCacheEnabled; }
    bool is_started() const { return mStarted; }
    Allocator* allocator() const { return mAllocator; }

    // The kind's hooks, inserted with every hook null on first use. A kind whose
    // entry or steps could not be stored fails its loads with OutOfMemory.
    AssetLoaderEntry& loader_entry(EAssetType kind);
    AssetLoaderEntry* find_loader(EAssetType kind);
    // Steps run in registration order; a null or empty name is recorded as 0.
    void register_asset_step(EAssetType kind, const char* name, AssetStepFn step);

    // Kind Unknown holds the global default flags.
    void set_type_flags(uint32_t flags, EAssetType kind);
    uint32_t get_type_flags(EAssetType kind) const;

    // An existing record only gains a reference: flags, params and loadNow are
    // then ignored. Failures show in the record (find_record); 0 when no record
    // could be made or listed under the loading asset (out of memory, logged).
    AssetRef acquire(const char* uri, EAssetType kind, int32_t variant, const AssetParams& params,
                     uint32_t flags, bool loadNow);
    // A hook or step that throws fails its asset: OutOfMemory for std::bad_alloc,
    // InvalidData for anything else. No load leaves its asset Loading.
    AssetRecord load(AssetRef ref, uint32_t flags);
    // Loads each Created asset of the list as load would, with the same flags.
    // Assets of kinds with concurrent steps run their steps on several threads
    // at once; everything else (hooks, the cache, other kinds) runs on the
    // caller's thread, in list order.
    void load_batch(const AssetRef* refs, uint32_t count, uint32_t flags);
    AssetRecord complete(AssetRef ref);
    AssetRecord unload(AssetRef ref, bool force);
    AssetRecord release(AssetRef ref, bool destroy);

    // Logs an assertion unless the asset is loaded; returns its data pointer anyway.
    void* get_data(AssetRef ref);
    // The data block of a loaded asset, else a static all-zero block.
    const AssetParams* try_get_data(AssetRef ref);
    // Never null: the not-found record for a reference without record.
    const AssetRecord* find_record(AssetRef ref);
    int32_t get_ref_count(AssetRef ref) const;
    const Vector<AssetRef>* find_children(AssetRef ref);
    // Appends unless the child is already listed; false when the list could not grow.
    [[nodiscard]] bool add_child(AssetRef parent, AssetRef child);
    // Takes the child out of the parent's list (its reference is the caller's).
    void remove_child(AssetRef parent, AssetRef child);
    // The asset whose load is running (0 outside any load): what acquire makes a parent.
    AssetRef current_parent() const { return mLoadChain.empty() ? 0 : mLoadChain.back(); }
    // The assets whose loads are running, outermost first: each was acquired
    // while the one before it loaded.
    const Vector<AssetRef>& load_chain() const { return mLoadChain; }

    uint64_t get_source_timestamp(const char* uri, EAssetType kind, uint32_t flags);

    void report();
    void report_asset(AssetRef ref, uint32_t depth);

private:
    struct PendingLoad;
    bool begin_load(AssetRef ref, uint32_t flags, PendingLoad& pending, Allocator* scratch);
    void finish_load(PendingLoad& pending);
    void fail_load(AssetRef ref, EAssetResult result, const void* startData);
    AssetRecord copy_of(AssetRef ref) const;
    bool write_back(AssetRef ref, const AssetRecord& copy);
    void set_outcome(AssetRef ref, EAssetStatus status, EAssetResult result);
    AssetRecord run_hook(AssetRef ref, AssetHookFn hook, EAssetStatus success);
    bool load_from_cache(AssetRef ref, const char* uri, const AssetLoaderEntry& hooks, uint32_t cacheFlags);
    void write_cache(AssetRef ref, const char* uri, const AssetLoaderEntry& hooks, uint32_t cacheFlags);
    void report_tree(AssetRef ref, uint32_t depth, Vector<AssetRef>& path, HashMap<AssetRef, bool>* reached);

    Allocator* mAllocator;
    bool mStarted = false;
    HashMap<AssetRef, AssetEntry> mRecords;
    HashMap<uint32_t, AssetLoaderEntry> mLoaders;
    HashMap<uint32_t, Vector<AssetStep>> mSteps;
    HashMap<uint32_t, uint32_t> mTypeFlags;
    HashMap<AssetRef, Vector<AssetRef>> mChildren;
    Vector<AssetRef> mLoadChain;
    bool mCacheEnabled = false;
    String mRootPath;
    uint64_t mUnregisteredKinds = 0;  // bit per kind whose registration ran out of memory
    AssetLoaderEntry mLoaderSink;     // what loader_entry hands out then; nothing reads it
};

// Singleton<AssetDB>: create starts the database, destroy shuts it down first.
template <>
struct SingletonHooks<AssetDB> {
    static bool on_create(AssetDB& db) { return db.startup(); }
    static void on_destroy(AssetDB& db) { db.shutdown(); }
};

}  // namespace qel

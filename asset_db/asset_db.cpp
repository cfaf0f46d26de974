#include "asset_db/asset_db.h"

#include <exception>
#include <new>

#include "asset_db/asset_cache.h"
#include "asset_db/path_utils.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/parallel_for.h"
#include "core/singleton.h"

namespace qel {
namespace {

constexpr const char* kTag = "ASSETDB";

// Decoded uris and other scratch texts live on the thread's linear allocator.
// Hooks and steps run while such a scope is open: by default it does not take
// the allocator's lock, so the scopes they open rewind their own memory at once
// instead of leaving it until the whole (possibly nested) load ends. The report
// locks: its tables grow inside the scopes of its recursion.
class ScratchScope {
public:
    explicit ScratchScope(bool lock = false) : mScope(lock) {}
    Allocator* allocator() const {
        if (mScope.allocator()) return mScope.allocator();
        return memory_globals::system_allocator();
    }

private:
    LinearAllocatorScope mScope;
};

const char* report_status_word(EAssetStatus status) {
    switch (status) {
        case EAssetStatus::Empty: return "Unloaded";
        case EAssetStatus::Created: return "Created";
        case EAssetStatus::Loading: return "Loading";
        case EAssetStatus::Ready: return "Ready";
        case EAssetStatus::Complete: return "Complete";
        case EAssetStatus::Failed: return "Failed";
    }
    return "Unknown";
}

const AssetParams kEmptyParams = {};

uint64_t kind_bit(EAssetType kind) {
    const uint32_t k = static_cast<uint32_t>(kind);
    return k < 64u ? 1ull << k : 0u;
}

// What a hook or step that threw did to its load, logged with the file. Called
// only from a catch block: it rethrows the exception being handled.
EAssetResult result_of_exception(const char* uri) {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        QEL_LOG_ERROR(kTag, "Out of memory while loading %s.", uri);
        return EAssetResult::OutOfMemory;
    } catch (const std::exception& e) {
        QEL_LOG_ERROR(kTag, "Loading %s failed: %s", uri, e.what());
        return EAssetResult::InvalidData;
    } catch (...) {
        QEL_LOG_ERROR(kTag, "Loading %s failed: an unknown exception.", uri);
        return EAssetResult::InvalidData;
    }
}

}  // namespace

AssetDB::AssetDB(Allocator* allocator)
    : mAllocator(allocator),
      mRecords(allocator),
      mLoaders(allocator),
      mSteps(allocator),
      mTypeFlags(allocator),
      mChildren(allocator),
      mLoadChain(allocator),
      mRootPath(allocator) {}

AssetDB::~AssetDB() {
    if (mStarted) QEL_ASSERT_MSG("Asset DB was not properly shutdown.");
}

bool AssetDB::startup() {
    mRecords.clear();
    mChildren.clear();
    if (!mStarted) {
        mLoadChain.clear();
        mStarted = true;
    }
    return true;
}

void AssetDB::shutdown() {
    if (!mStarted) return;
    {
        ScratchScope scope;
        Allocator* scratch = scope.allocator();
        // Roots go first so that children go with them. Without room for these
        // lists a child may be destroyed before its parent, or a root by the loop
        // below: every record still goes, once for each reference.
        HashMap<AssetRef, bool> isChild(scratch);
        for (auto& list : mChildren) {
            for (AssetRef child : list.value) {
                if (bool* mark = isChild.find_or_insert(child)) *mark = true;
            }
        }
        Vector<AssetRef> roots(scratch);
        for (auto& entry : mRecords) {
            if (isChild.find_index(entry.key) == isChild.kNotFound && !roots.push_back(entry.key)) break;
        }
        for (AssetRef ref : roots) {
            DecodedAssetRef decoded = decode_asset_ref(ref, scratch);
            QEL_LOG_WARNING(kTag, "Auto-destroying asset [%llu] during shutdown: %s",
                            static_cast<unsigned long long>(ref), decoded.uri.c_str());
            release(ref, true);
        }
        while (!mRecords.empty()) {
            const AssetRef ref = mRecords.begin()->key;
            DecodedAssetRef decoded = decode_asset_ref(ref, scratch);
            QEL_LOG_WARNING(kTag, "Auto-destroying asset [%llu] during shutdown: %s",
                            static_cast<unsigned long long>(ref), decoded.uri.c_str());
            release(ref, true);
        }
    }
    mStarted = false;
    mLoadChain.clear();
    mRecords.clear();
    mChildren.clear();
    mLoaders.clear();
    mSteps.clear();
    mTypeFlags.clear();
    mUnregisteredKinds = 0;
}

void AssetDB::set_root_path(const char* path) {
    if (mRootPath.assign(path)) return;
    // No root at all rather than the previous one: "internal:" names are then refused.
    mRootPath.clear();
    QEL_LOG_ERROR(kTag, "Out of memory while setting the resources directory %s.", path ? path : "");
}

AssetLoaderEntry& AssetDB::loader_entry(EAssetType kind) {
    if (AssetLoaderEntry* entry = mLoaders.find_or_insert(static_cast<uint32_t>(kind))) return *entry;
    QEL_LOG_ERROR(kTag, "Out of memory while registering the %s loader: its assets will fail to load.",
                  asset_type_name(kind));
    mUnregisteredKinds |= kind_bit(kind);
    mLoaderSink = AssetLoaderEntry{};
    return mLoaderSink;
}

AssetLoaderEntry* AssetDB::find_loader(EAssetType kind) {
    auto it = mLoaders.find(static_cast<uint32_t>(kind));
    return it == mLoaders.end() ? nullptr : &it->value;
}

void AssetDB::register_asset_step(EAssetType kind, const char* name, AssetStepFn step) {
    AssetStep entry;
    entry.name = (name && *name) ? intern_string(name, 0, 0, false) : 0;
    entry.step = step;
    Vector<AssetStep>* list = mSteps.find_or_insert(static_cast<uint32_t>(kind));
    if (list && list->push_back(entry)) return;
    // Its loads would run without this step: they fail instead.
    QEL_LOG_ERROR(kTag, "Out of memory while registering the step %s of the %s loader: its assets will fail to load.",
                  name ? name : "", asset_type_name(kind));
    mUnregisteredKinds |= kind_bit(kind);
}

void AssetDB::set_type_flags(uint32_t flags, EAssetType kind) {
    if (uint32_t* slot = mTypeFlags.find_or_insert(static_cast<uint32_t>(kind))) {
        *slot = flags;
        return;
    }
    QEL_LOG_ERROR(kTag, "Out of memory while setting the load flags of %s to 0x%X.", asset_type_name(kind), flags);
}

uint32_t AssetDB::get_type_flags(EAssetType kind) const {
    auto it = mTypeFlags.find(static_cast<uint32_t>(kind));
    return it == mTypeFlags.end() ? 0u : it->value;
}

AssetRecord AssetDB::copy_of(AssetRef ref) const {
    auto it = mRecords.find(ref);
    return it == mRecords.end() ? kNotFoundAssetRecord : it->value.record;
}

// Hooks and steps may insert records and move the table: always look up again.
bool AssetDB::write_back(AssetRef ref, const AssetRecord& copy) {
    auto it = mRecords.find(ref);
    if (it == mRecords.end()) return false;
    it->value.record = copy;
    return true;
}

void AssetDB::set_outcome(AssetRef ref, EAssetStatus status, EAssetResult result) {
    auto it = mRecords.find(ref);
    if (it == mRecords.end()) return;
    it->value.record.status = status;
    it->value.record.result = result;
}

AssetRef AssetDB::acquire(const char* uri, EAssetType kind, int32_t variant, const AssetParams& params,
                          uint32_t flags, bool loadNow) {
    const AssetRef ref = make_asset_ref(uri, kind, variant);
    if (ref == 0) {
        // 0 stands for "no asset" everywhere: it never gets a record.
        if ((uri && *uri) || kind != EAssetType::Unknown || variant != kNoAssetVariant) {
            QEL_LOG_ERROR(kTag, "Out of memory while acquiring %s: its reference could not be stored.",
                          uri ? uri : "");
        } else {
            QEL_LOG_WARNING(kTag, "Cannot acquire an asset without uri, kind or variant.");
        }
        return 0;
    }
    const AssetRef parent = current_parent();
    if (parent != 0) {
        Vector<AssetRef>* siblings = mChildren.find_or_insert(parent);
        if (siblings) {
            for (AssetRef child : *siblings) {
                // The parent already holds its one reference to this asset.
                if (child == ref) return ref;
            }
        }
        // An asset its parent does not list would outlive it: none is made.
        if (!siblings || !siblings->push_back(ref)) {
            QEL_LOG_ERROR(kTag, "Out of memory while acquiring %s: the asset loading it cannot list it.",
                          uri ? uri : "");
            return 0;
        }
    }
    auto it = mRecords.find(ref);
    if (it != mRecords.end()) {
        ++it->value.refCount;
        return ref;
    }

    AssetRecord record;
    record.kind = kind;
    {
        ScratchScope scope;
        String ext = get_lowercase_extension(uri, scope.allocator());
        record.fileType = uri ? asset_file_type_from_extension(ext.c_str(), ext.length()) : EAssetFileType::Unknown;
    }
    record.variant = static_cast<uint32_t>(variant);
    record.flags = flags;
    record.stepName = 0;
    record.params = params;
    record.result = EAssetResult::Success;
    record.status = EAssetStatus::Created;

    if (AssetLoaderEntry* hooks = find_loader(kind); hooks && hooks->validate) {
        const AssetHookFn validate = hooks->validate;
        const EAssetResult r = validate(uri, &record);
        if (r != EAssetResult::Success) {
            record.status = EAssetStatus::Failed;
            record.result = r;
        } else {
            record.status = EAssetStatus::Created;
        }
    }
    AssetEntry* entry = mRecords.find_or_insert(ref);
    if (!entry) {
        if (parent != 0) remove_child(parent, ref);
        QEL_LOG_ERROR(kTag, "Out of memory while acquiring %s: no room for its record.", uri ? uri : "");
        return 0;
    }
    entry->record = record;
    entry->refCount = 1;

    if (loadNow && record.status == EAssetStatus::Created) load(ref, 0);
    return ref;
}

bool AssetDB::load_from_cache(AssetRef ref, const char* uri, const AssetLoaderEntry& hooks, uint32_t cacheFlags) {
    AssetCache* cache = Singleton<AssetCache>::get();
    if (!cache) return false;
    const AssetRecord current = copy_of(ref);
    if (!cache->cache_contains(uri, ref, current.kind, cacheFlags)) return false;
    AssetRecord copy = current;
    AssetParams block;
    const EAssetResult read = cache->read_from_cache(uri, ref, current.kind, cacheFlags, block);
    if (read != EAssetResult::Success || !block.data || block.size == 0) {
        if (block.data) mAllocator->deallocate(block.data);
        return false;
    }
    copy.params.size = block.size;
    copy.params.data = block.data;
    EAssetResult r;
    try {
        r = hooks.read_cache(uri, &copy);
    } catch (...) {
        // As a cache file the hook refused: the source is loaded instead.
        QEL_LOG_WARNING(kTag, "Reading the cached %s failed, loading it from its source.", uri);
        r = EAssetResult::InvalidData;
    }
    write_back(ref, copy);
    if (r == EAssetResult::Success) {
        set_outcome(ref, EAssetStatus::Ready, EAssetResult::Success);
        return true;
    }
    // The hook left the bytes in the block: drop them and load from the source,
    // with the data the acquisition gave (an importer's embedded bytes) back in place.
    auto it = mRecords.find(ref);
    if (it != mRecords.end()) {
        mAllocator->deallocate(it->value.record.params.data);
        it->value.record.params = current.params;
    }
    return false;
}

void AssetDB::write_cache(AssetRef ref, const char* uri, const AssetLoaderEntry& hooks, uint32_t cacheFlags) {
    AssetRecord copy = copy_of(ref);
    const EAssetResult r = hooks.write_cache(uri, &copy);
    if (r != EAssetResult::Success || !copy.params.data || copy.params.size == 0) return;
    if (AssetCache* cache = Singleton<AssetCache>::get()) {
        cache->write_to_cache(uri, ref, copy.kind, cacheFlags, copy.params);
    }
    mAllocator->deallocate(copy.params.data);
}

// A load between its start and its steps: what the steps need, on a copy of the record.
struct AssetDB::PendingLoad {
    explicit PendingLoad(Allocator* allocator) : uri(allocator), steps(allocator) {}
    AssetRef ref = 0;
    AssetLoaderEntry hooks;
    String uri;
    Vector<AssetStep> steps;
    uint32_t kindFlags = 0;
    uint32_t globalFlags = 0;
    uint32_t cacheFlags = 0;
    const void* startData = nullptr;  // the data block as the load found it: the acquisition's
    AssetRecord record;
    EAssetResult result = EAssetResult::Success;
};

namespace {

// The steps of a pending load on its own copy of the record, up to the first
// failure. A step that throws fails its own asset: the pool would hand the
// exception to the batch's caller and leave the other loads unfinished.
void run_steps_on_copy(const char* uri, const Vector<AssetStep>& steps, uint32_t kindFlags, uint32_t globalFlags,
                       AssetRecord& record, EAssetResult& result) {
    try {
        for (const AssetStep& step : steps) {
            record.stepName = step.name;
            const EAssetResult r =
                step.step ? step.step(uri, &record, kindFlags, globalFlags) : EAssetResult::Success;
            if (r != EAssetResult::Success) {
                result = r;
                return;
            }
        }
    } catch (...) {
        result = result_of_exception(uri);
    }
}

}  // namespace

// Marks a Created asset with a loader as Loading and runs what comes before its
// steps: the cache and the read hook. True when the steps are still to run;
// false when the asset ended Ready (from the cache) or Failed. Texts that must
// last until the steps have run come from `scratch`.
bool AssetDB::begin_load(AssetRef ref, uint32_t flags, PendingLoad& pending, Allocator* scratch) {
    auto it = mRecords.find(ref);
    it->value.record.status = EAssetStatus::Loading;
    it->value.record.flags |= flags;
    const EAssetType kind = it->value.record.kind;
    pending.ref = ref;
    pending.startData = it->value.record.params.data;
    // Hooks may register loaders and move the table: keep a copy.
    pending.hooks = *find_loader(kind);
    {
        DecodedAssetRef decoded = decode_asset_ref(ref, scratch);
        if (decoded.outOfMemory || !pending.uri.assign(decoded.uri.c_str())) {
            QEL_LOG_ERROR(kTag, "Out of memory while loading asset [%llu]: no room for its uri.",
                          static_cast<unsigned long long>(ref));
            set_outcome(ref, EAssetStatus::Failed, EAssetResult::OutOfMemory);
            return false;
        }
    }
    const char* uri = pending.uri.c_str();
    pending.globalFlags = get_type_flags(EAssetType::Unknown);
    pending.kindFlags = get_type_flags(kind);
    pending.cacheFlags = pending.kindFlags | copy_of(ref).flags | pending.globalFlags;
    // Steps may register further steps: run over a snapshot of the list.
    if (auto list = mSteps.find(static_cast<uint32_t>(kind)); list != mSteps.end()) {
        if (!pending.steps.assign(list->value)) {
            QEL_LOG_ERROR(kTag, "Out of memory while loading %s: no room for its %u steps.", uri, list->value.size());
            set_outcome(ref, EAssetStatus::Failed, EAssetResult::OutOfMemory);
            return false;
        }
    }

    const AssetLoaderEntry& hooks = pending.hooks;
    if (mCacheEnabled && hooks.read_cache && load_from_cache(ref, uri, hooks, pending.cacheFlags)) return false;

    if (hooks.read) {
        AssetRecord copy = copy_of(ref);
        EAssetResult r;
        try {
            r = hooks.read(uri, &copy);
        } catch (...) {
            r = result_of_exception(uri);
        }
        write_back(ref, copy);
        if (r != EAssetResult::Success) {
            fail_load(ref, r, pending.startData);
            return false;
        }
    }
    return true;
}

void AssetDB::finish_load(PendingLoad& pending) {
    set_outcome(pending.ref, EAssetStatus::Ready, EAssetResult::Success);
    if (mCacheEnabled && pending.hooks.write_cache) {
        try {
            write_cache(pending.ref, pending.uri.c_str(), pending.hooks, pending.cacheFlags);
        } catch (...) {
            // The asset is loaded all the same; only its cache file is missing.
            QEL_LOG_WARNING(kTag, "Could not write %s to the cache: its hook threw.", pending.uri.c_str());
        }
    }
}

// Fails a load. Data that its hooks and steps left on the record (not the
// acquisition's own) goes to the kind's unload hook: a step that threw could
// not free it, and erasing the record would lose it.
void AssetDB::fail_load(AssetRef ref, EAssetResult result, const void* startData) {
    set_outcome(ref, EAssetStatus::Failed, result);
    AssetRecord copy = copy_of(ref);
    if (!copy.params.data || copy.params.data == startData) return;
    const AssetLoaderEntry* hooks = find_loader(copy.kind);
    if (!hooks || !hooks->unload) return;
    const AssetHookFn unload = hooks->unload;
    ScratchScope scope;
    DecodedAssetRef decoded = decode_asset_ref(ref, scope.allocator());
    unload(decoded.uri.c_str(), &copy);
    // The record keeps the load's failure, whatever the hook answers.
    copy.status = EAssetStatus::Failed;
    copy.result = result;
    write_back(ref, copy);
}

AssetRecord AssetDB::load(AssetRef ref, uint32_t flags) {
    auto it = mRecords.find(ref);
    if (it == mRecords.end()) return kNotFoundAssetRecord;
    if (it->value.record.status != EAssetStatus::Created) return it->value.record;

    const EAssetType kind = it->value.record.kind;
    if ((mUnregisteredKinds & kind_bit(kind)) != 0) {
        ScratchScope scope;
        DecodedAssetRef decoded = decode_asset_ref(ref, scope.allocator());
        QEL_LOG_ERROR(kTag, "Cannot load %s: the %s loader ran out of memory while it was registered.",
                      decoded.uri.c_str(), asset_type_name(kind));
        set_outcome(ref, EAssetStatus::Failed, EAssetResult::OutOfMemory);
        return copy_of(ref);
    }
    if (!find_loader(kind)) {
        it->value.record.status = EAssetStatus::Ready;
        it->value.record.result = EAssetResult::Success;
        return it->value.record;
    }

    ScratchScope scope;
    PendingLoad pending(scope.allocator());

    // Every way out of this load leaves the chain as it found it.
    if (!mLoadChain.push_back(ref)) {
        // What the load acquired would not be its children, nor go with it.
        DecodedAssetRef decoded = decode_asset_ref(ref, scope.allocator());
        QEL_LOG_ERROR(kTag, "Out of memory while loading %s: no room on the list of running loads.",
                      decoded.uri.c_str());
        set_outcome(ref, EAssetStatus::Failed, EAssetResult::OutOfMemory);
        return copy_of(ref);
    }
    struct ChainScope {
        Vector<AssetRef>& chain;
        ~ChainScope() {
            if (!chain.empty()) chain.shrink(chain.size() - 1);
        }
    } chainScope{mLoadChain};

    EAssetResult result = EAssetResult::Success;
    AssetRecord copy;
    bool inStep = false;
    try {
        if (!begin_load(ref, flags, pending, scope.allocator())) return copy_of(ref);
        const char* uri = pending.uri.c_str();
        for (const AssetStep& step : pending.steps) {
            auto rec = mRecords.find(ref);
            if (rec == mRecords.end()) break;
            rec->value.record.stepName = step.name;
            copy = rec->value.record;
            inStep = true;
            const EAssetResult r =
                step.step ? step.step(uri, &copy, pending.kindFlags, pending.globalFlags) : EAssetResult::Success;
            inStep = false;
            write_back(ref, copy);
            if (r != EAssetResult::Success) {
                result = r;
                break;
            }
        }
    } catch (...) {
        // What the step had made by then is on its copy.
        if (inStep) write_back(ref, copy);
        result = result_of_exception(pending.uri.c_str());
    }
    if (result != EAssetResult::Success) {
        fail_load(ref, result, pending.startData);
        return copy_of(ref);
    }
    finish_load(pending);
    return copy_of(ref);
}

void AssetDB::load_batch(const AssetRef* refs, uint32_t count, uint32_t flags) {
    if (!refs || count == 0) return;
    Allocator* heap = memory_globals::system_allocator();
    Vector<PendingLoad*> pending(heap);
    const auto run_steps = [](PendingLoad& p) {
        run_steps_on_copy(p.uri.c_str(), p.steps, p.kindFlags, p.globalFlags, p.record, p.result);
    };
    const auto end_load = [this, heap](PendingLoad* p) {
        if (write_back(p->ref, p->record)) {
            if (p->result == EAssetResult::Success) {
                finish_load(*p);
            } else {
                fail_load(p->ref, p->result, p->startData);
            }
        }
        heap->make_delete(p);
    };
    for (uint32_t i = 0; i < count; ++i) {
        auto it = mRecords.find(refs[i]);
        if (it == mRecords.end() || it->value.record.status != EAssetStatus::Created) continue;
        const AssetLoaderEntry* hooks = find_loader(it->value.record.kind);
        if (!hooks || !hooks->concurrentSteps) {
            load(refs[i], flags);
            continue;
        }
        PendingLoad* p = heap->make_new<PendingLoad>(heap);
        if (!p || !mLoadChain.push_back(refs[i])) {
            // No heap for it: load it on its own, on scratch memory (or fail it with the reason).
            if (p) heap->make_delete(p);
            load(refs[i], flags);
            continue;
        }
        bool run = false;
        try {
            run = begin_load(refs[i], flags, *p, heap);
        } catch (...) {
            fail_load(refs[i], result_of_exception(p->uri.c_str()), p->startData);
        }
        mLoadChain.shrink(mLoadChain.size() - 1);
        if (!run) {
            heap->make_delete(p);
            continue;
        }
        p->record = copy_of(refs[i]);
        if (!pending.push_back(p)) {
            // Already Loading: its steps run now rather than never.
            run_steps(*p);
            end_load(p);
        }
    }

    // The steps of each asset, whole, as one item: no record is written meanwhile.
    parallel_for(pending.size(), 1, [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) run_steps(*pending[static_cast<uint32_t>(i)]);
    });

    for (PendingLoad* p : pending) end_load(p);
}

AssetRecord AssetDB::complete(AssetRef ref) {
    auto it = mRecords.find(ref);
    if (it == mRecords.end()) return kNotFoundAssetRecord;
    if (it->value.record.status != EAssetStatus::Ready) return it->value.record;
    AssetLoaderEntry* hooks = find_loader(it->value.record.kind);
    return run_hook(ref, hooks ? hooks->complete : nullptr, EAssetStatus::Complete);
}

AssetRecord AssetDB::unload(AssetRef ref, bool force) {
    auto it = mRecords.find(ref);
    if (it == mRecords.end()) return kNotFoundAssetRecord;
    if (!is_asset_loaded(it->value.record.status) || (it->value.refCount != 0 && !force)) {
        return it->value.record;
    }
    AssetLoaderEntry* hooks = find_loader(it->value.record.kind);
    return run_hook(ref, hooks ? hooks->unload : nullptr, EAssetStatus::Created);
}

// Runs a hook on a copy of the record and writes it back: `success` (result 0)
// when the hook passes or is absent, Failed with its result otherwise.
AssetRecord AssetDB::run_hook(AssetRef ref, AssetHookFn hook, EAssetStatus success) {
    EAssetResult r = EAssetResult::Success;
    if (hook) {
        ScratchScope scope;
        DecodedAssetRef decoded = decode_asset_ref(ref, scope.allocator());
        AssetRecord copy = copy_of(ref);
        r = hook(decoded.uri.c_str(), &copy);
        write_back(ref, copy);
    }
    if (r == EAssetResult::Success) {
        set_outcome(ref, success, EAssetResult::Success);
    } else {
        set_outcome(ref, EAssetStatus::Failed, r);
    }
    return copy_of(ref);
}

AssetRecord AssetDB::release(AssetRef ref, bool destroy) {
    {
        auto it = mRecords.find(ref);
        if (it == mRecords.end()) return kNotFoundAssetRecord;
        if (it->value.refCount > 0) {
            --it->value.refCount;
            if (it->value.refCount > 0) return it->value.record;
        }
    }

    auto list = mChildren.find(ref);
    if (list != mChildren.end()) {
        // Taken out whole (no copy to allocate): releasing them changes the table.
        Vector<AssetRef> children(static_cast<Vector<AssetRef>&&>(list->value));
        mChildren.erase(ref);
        for (AssetRef child : children) release(child, destroy);
    }

    // A child that listed this asset in turn may have erased it meanwhile.
    if (mRecords.find(ref) == mRecords.end()) return kNotFoundAssetRecord;

    if (destroy && is_asset_loaded(copy_of(ref).status)) unload(ref, false);

    AssetRecord current = copy_of(ref);
    if (current.status == EAssetStatus::Created) {
        AssetLoaderEntry* hooks = find_loader(current.kind);
        if (hooks && hooks->release) {
            current = run_hook(ref, hooks->release, EAssetStatus::Created);
            if (current.status == EAssetStatus::Failed) return current;
        }
        mRecords.erase(ref);
        current.status = EAssetStatus::Empty;
        current.params.size = 0;
        current.params.data = nullptr;
        current.result = EAssetResult::Success;
        return current;
    }
    if (destroy) {
        mRecords.erase(ref);
        current.status = EAssetStatus::Empty;
        current.params.size = 0;
        current.params.data = nullptr;
        return current;
    }
    return current;
}

void* AssetDB::get_data(AssetRef ref) {
    const AssetRecord* record = find_record(ref);
    if (!is_asset_loaded(record->status)) {
        ScratchScope scope;
        DecodedAssetRef decoded = decode_asset_ref(ref, scope.allocator());
        QEL_ASSERT_MSG("Failed to load asset: %s", decoded.uri.c_str());
    }
    return record->params.data;
}

const AssetParams* AssetDB::try_get_data(AssetRef ref) {
    auto it = mRecords.find(ref);
    if (it == mRecords.end() || !is_asset_loaded(it->value.record.status)) return &kEmptyParams;
    return &it->value.record.params;
}

const AssetRecord* AssetDB::find_record(AssetRef ref) {
    auto it = mRecords.find(ref);
    return it == mRecords.end() ? &kNotFoundAssetRecord : &it->value.record;
}

int32_t AssetDB::get_ref_count(AssetRef ref) const {
    auto it = mRecords.find(ref);
    return it == mRecords.end() ? 0 : it->value.refCount;
}

const Vector<AssetRef>* AssetDB::find_children(AssetRef ref) {
    auto it = mChildren.find(ref);
    return it == mChildren.end() ? nullptr : &it->value;
}

bool AssetDB::add_child(AssetRef parent, AssetRef child) {
    Vector<AssetRef>* list = mChildren.find_or_insert(parent);
    if (!list) return false;
    for (AssetRef c : *list) {
        if (c == child) return true;
    }
    return list->push_back(child);
}

void AssetDB::remove_child(AssetRef parent, AssetRef child) {
    auto it = mChildren.find(parent);
    if (it == mChildren.end()) return;
    Vector<AssetRef>& list = it->value;
    for (uint32_t i = 0; i < list.size(); ++i) {
        if (list[i] == child) {
            list.erase(list.begin() + i);
            return;
        }
    }
}

uint64_t AssetDB::get_source_timestamp(const char* uri, EAssetType kind, uint32_t flags) {
    if (AssetLoaderEntry* hooks = find_loader(kind); hooks && hooks->source_timestamp) {
        return hooks->source_timestamp(uri, kind, flags);
    }
    return get_file_write_time(uri);
}

void AssetDB::report() {
    const uint8_t savedMask = log_globals::get_level_mask();
    log_globals::set_level_mask(static_cast<uint8_t>(savedMask | LOG_INFO));
    {
        ScratchScope scope(true);
        Allocator* scratch = scope.allocator();
        // Without room in these tables an asset is shown once more, never left out.
        HashMap<AssetRef, bool> isChild(scratch);
        for (auto& entry : mRecords) {
            if (bool* mark = isChild.find_or_insert(entry.key)) *mark = false;
        }
        for (auto& list : mChildren) {
            for (AssetRef child : list.value) {
                if (bool* mark = isChild.find_or_insert(child)) *mark = true;
            }
        }
        QEL_LOG_INFO(kTag, "--- Asset DB Report ------------");
        HashMap<AssetRef, bool> reached(scratch);
        Vector<AssetRef> path(scratch);
        for (auto& entry : isChild) {
            if (!entry.value) report_tree(entry.key, 0, path, &reached);
        }
        // Assets that are only reachable through a cycle have no root above them.
        for (auto& entry : mRecords) {
            if (reached.find_index(entry.key) == reached.kNotFound) report_tree(entry.key, 0, path, &reached);
        }
        QEL_LOG_INFO(kTag, "---------------------------------");
    }
    log_globals::set_level_mask(savedMask);
}

void AssetDB::report_asset(AssetRef ref, uint32_t depth) {
    ScratchScope scope(true);
    Vector<AssetRef> path(scope.allocator());
    report_tree(ref, depth, path, nullptr);
}

// `path` holds the assets above this one: an asset that is its own descendant is
// printed where the cycle closes, and not followed again.
void AssetDB::report_tree(AssetRef ref, uint32_t depth, Vector<AssetRef>& path, HashMap<AssetRef, bool>* reached) {
    ScratchScope scope(true);
    Allocator* scratch = scope.allocator();
    String indent(scratch);
    bool indented = true;
    for (uint32_t i = 0; i < depth && indented; ++i) indented = indent.append("---");
    if (depth > 0 && indented) indented = indent.append(" ");
    // The line still goes out, unindented: the report is for reading.
    if (!indented) indent.clear();

    if (reached) {
        // Without room the asset is shown again by the pass over unreached ones.
        if (bool* mark = reached->find_or_insert(ref)) *mark = true;
    }
    auto it = mRecords.find(ref);
    if (it == mRecords.end()) {
        QEL_LOG_INFO(kTag, "%sINVALID ASSET REF: %llu", indent.c_str(), static_cast<unsigned long long>(ref));
        return;
    }
    const AssetEntry& entry = it->value;
    DecodedAssetRef decoded = decode_asset_ref(ref, scratch);
    QEL_LOG_INFO(kTag, "%s%s [%016llX] = %s, refcnt = %d, status = %s, size = %zu bytes", indent.c_str(),
                 asset_type_name(entry.record.kind), static_cast<unsigned long long>(ref), decoded.uri.c_str(),
                 entry.refCount, report_status_word(entry.record.status),
                 static_cast<size_t>(entry.record.params.size));

    for (AssetRef above : path) {
        if (above == ref) return;
    }
    auto list = mChildren.find(ref);
    if (list == mChildren.end()) return;
    if (!path.push_back(ref)) {
        // Without the path a cycle would not be seen: the children are left out.
        QEL_LOG_INFO(kTag, "%s(out of memory: the %u assets below are not shown)", indent.c_str(),
                     list->value.size());
        return;
    }
    const uint32_t count = list->value.size();
    for (uint32_t i = 0; i < count; ++i) {
        // The report changes no table, so the list stays where it is.
        report_tree(list->value[i], depth + 1, path, reached);
    }
    path.shrink(path.size() - 1);
}

}  // namespace qel

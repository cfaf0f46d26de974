/*
 * Keeps converted asset bytes as files under a root directory: one file for each combination of
 * reference, source time stamp and load flags. Each per-asset operation first dates the sources,
 * builds that one file name, and then tests, reads, writes or deletes the file. The date comes
 * from AssetDB::get_source_timestamp when the database singleton exists, and from the file's write
 * time otherwise; a zero date makes the operation give up. Path texts live on a linear scratch
 * scope, or on the system allocator when the scope has none. Clearing removes one kind's directory
 * or the whole root, after refusing roots that normalize to "/", "." or only ".." elements.
 */
#include "asset_db/asset_cache.h"

#include <errno.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "asset_db/asset_db.h"
#include "asset_db/path_utils.h"
#include "core/file_utils.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"

namespace qel {
namespace {

constexpr const char* kTag = "AssetCache";

// A scope without a linear allocator, for example on a thread that has none, still gets texts,
// from the system allocator.
Allocator* scratch_allocator(const LinearAllocatorScope& scope) {
    if (scope.allocator()) return scope.allocator();
    return memory_globals::system_allocator();
}

uint64_t source_timestamp(const char* uri, EAssetType kind, uint32_t flags) {
    AssetDB* db = Singleton<AssetDB>::get();
    return db ? db->get_source_timestamp(uri, kind, flags) : get_file_write_time(uri);
}

// mkdir -p of the directory that holds `file`.
bool create_parent_directories(const char* file, Allocator* scratch) {
    String dir(scratch, file);
    char* chars = dir.mChars.mData;
    // A null buffer means the copy has nothing to cut into, so no directory is made and the caller
    // sees a failure.
    if (!chars) return false;
    char* last = std::strrchr(chars, '/');
    // A bare file name lies in the working directory, so there is nothing to create.
    if (!last) return true;
    *last = '\0';
    // Starting one past the first character keeps the leading '/' of an absolute path from
    // becoming an empty name. For "c/textures/x.bin", the text is cut to "c/textures", the loop
    // makes "c", and the call after the loop makes "c/textures".
    for (char* p = chars + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        if (::mkdir(chars, 0777) != 0 && errno != EEXIST) return false;
        *p = '/';
    }
    if (chars[0] != '\0' && ::mkdir(chars, 0777) != 0 && errno != EEXIST) return false;
    // EEXIST is also reported for a plain file of that name, so the directory check decides the
    // result.
    return is_directory(chars);
}

// FTW_DEPTH hands a directory over as FTW_DP only after its contents, so rmdir finds it empty.
// Returning -1 stops the walk and makes nftw report failure.
int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    const int r = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
    return r == 0 ? 0 : -1;
}

// Tries the directory alone first; a non-empty one loses its contents bottom-up.
// Links are removed, never followed.
bool remove_directory(const char* path) {
    if (::rmdir(path) == 0) return true;
    // Some systems report a non-empty directory as EEXIST. Any other error, such as a missing path
    // or no permission, ends the call without walking the tree.
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
    // 16 is the most file descriptors nftw keeps open during the walk.
    return ::nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// Clearing removes whole directory trees: never for a root that names the
// file-system root, the working directory or one above it.
bool is_unsafe_root(const String& normal) {
    const char* p = normal.c_str();
    if (*p == '\0' || std::strcmp(p, "/") == 0 || std::strcmp(p, ".") == 0) return true;
    // Nothing but ".." elements (and separators).
    for (const char* c = p; *c; ++c) {
        if (*c != '.' && *c != '/') return false;
    }
    return true;
}

}  // namespace

AssetCache::AssetCache(Allocator* allocator) : mAllocator(allocator), mRoot(allocator) {}

AssetCache::~AssetCache() = default;

void AssetCache::set_cache_root(const char* root) {
    // On failure the root becomes empty rather than keeping the old value, so every operation then
    // returns early.
    if (mRoot.assign(root)) return;
    mRoot.clear();
    QEL_LOG_ERROR(kTag, "Out of memory while setting the cache root %s: the cache is off.", root ? root : "");
}

bool AssetCache::build_cache_path(String& out, AssetRef ref, EAssetType kind, uint64_t timestamp,
                                  uint32_t flags) const {
    const bool texture = kind == EAssetType::Texture;
    char name[96];
    // Example: a texture with ref 0x2A, stamp 0x5F and flags 3 gives
    // "/textures/000000000000002A_5F_00000003.texbin". The longest name is 59 characters, so it
    // always fits the 96-byte buffer.
    std::snprintf(name, sizeof(name), "/%s/%016llX_%llX_%08X%s", texture ? "textures" : "other",
                  static_cast<unsigned long long>(ref), static_cast<unsigned long long>(timestamp), flags,
                  texture ? ".texbin" : ".bin");
    return out.assign(mRoot) && out.append(name);
}

bool AssetCache::cache_contains(const char* uri, AssetRef ref, EAssetType kind, uint32_t flags) {
    if (mRoot.empty()) return false;
    const uint64_t t = source_timestamp(uri, kind, flags);
    // A zero stamp means the sources could not be dated; that counts as no cache file.
    if (t == 0) return false;
    LinearAllocatorScope scope;
    String path(scratch_allocator(scope));
    // Without room for the name the asset loads from its source.
    if (!build_cache_path(path, ref, kind, t, flags)) return false;
    return path_exists(path.c_str());
}

EAssetResult AssetCache::read_from_cache(const char* uri, AssetRef ref, EAssetType kind, uint32_t flags,
                                         AssetParams& out) {
    if (mRoot.empty()) return EAssetResult::UriNotFound;
    const uint64_t t = source_timestamp(uri, kind, flags);
    if (t == 0) return EAssetResult::UriNotFound;
    AssetDB* db = Singleton<AssetDB>::get();
    // The buffer comes from the database's allocator so that AssetDB can free it with that
    // allocator. Without a database, the cache's own allocator is used.
    Allocator* target = db ? db->allocator() : mAllocator;
    LinearAllocatorScope scope;
    String path(scratch_allocator(scope));
    if (!build_cache_path(path, ref, kind, t, flags)) {
        QEL_LOG_WARNING(kTag, "Out of memory while naming the cache file of %s.", uri);
        return EAssetResult::OutOfMemory;
    }
    FileBlock block;
    const EFileResult r = read_file(path.c_str(), block, target);
    if (r != EFileResult::Success) {
        QEL_LOG_WARNING(kTag, "Failed to read cache file: %s", path.c_str());
        return file_result_to_asset_result(r);
    }
    // AssetParams counts its bytes in 32 bits, so a larger file is freed here instead of being
    // truncated.
    if (block.size > 0xFFFFFFFFull) {
        // The data block counts its bytes in 32 bits.
        target->deallocate(block.data);
        QEL_LOG_WARNING(kTag, "Failed to read cache file: %s", path.c_str());
        return EAssetResult::InvalidData;
    }
    out.size = static_cast<uint32_t>(block.size);
    out.data = block.data;
    return EAssetResult::Success;
}

EAssetResult AssetCache::write_to_cache(const char* uri, AssetRef ref, EAssetType kind, uint32_t flags,
                                        const AssetParams& data) {
    if (mRoot.empty()) {
        QEL_LOG_WARNING(kTag, "Cache root not set, cannot write to cache");
        return EAssetResult::UriNotFound;
    }
    const uint64_t t = source_timestamp(uri, kind, flags);
    // An undatable source cannot name a file that a later read would find.
    if (t == 0) return EAssetResult::InvalidData;
    LinearAllocatorScope scope;
    Allocator* scratch = scratch_allocator(scope);
    String path(scratch);
    if (!build_cache_path(path, ref, kind, t, flags)) {
        QEL_LOG_ERROR(kTag, "Out of memory while naming the cache file of %s.", uri);
        return EAssetResult::OutOfMemory;
    }
    // The directories are made on every write, so a root that was cleared meanwhile is rebuilt.
    if (!create_parent_directories(path.c_str(), scratch)) {
        QEL_LOG_ERROR(kTag, "Failed to create cache directory for: %s", path.c_str());
        return EAssetResult::UriNotFound;
    }
    FileBlock block;
    block.size = data.size;
    block.data = data.data;
    const EFileResult r = write_file(path.c_str(), block);
    if (r != EFileResult::Success) {
        QEL_LOG_ERROR(kTag, "Failed to write cache file: %s", path.c_str());
        return file_result_to_asset_result(r);
    }
    return EAssetResult::Success;
}

bool AssetCache::delete_from_cache(const char* uri, AssetRef ref, EAssetType kind, uint32_t flags) {
    if (mRoot.empty()) {
        QEL_LOG_WARNING(kTag, "Cache root not set, cannot delete from cache");
        return false;
    }
    const uint64_t t = source_timestamp(uri, kind, flags);
    if (t == 0) return false;
    LinearAllocatorScope scope;
    String path(scratch_allocator(scope));
    if (!build_cache_path(path, ref, kind, t, flags)) {
        QEL_LOG_ERROR(kTag, "Out of memory while naming the cache file of %s.", uri);
        return false;
    }
    // A missing file gives false without a log entry.
    if (!path_exists(path.c_str())) return false;
    if (::unlink(path.c_str()) != 0) {
        QEL_LOG_ERROR(kTag, "Failed to delete cache file: %s", path.c_str());
        return false;
    }
    return true;
}

void AssetCache::clear_cache(EAssetType kind) {
    if (mRoot.empty()) {
        QEL_LOG_WARNING(kTag, "Cache root not set, cannot clear cache");
        return;
    }
    LinearAllocatorScope scope;
    Allocator* scratch = scratch_allocator(scope);
    // Removal works on the lexical normal form ("dir/." cannot be removed as such).
    String root(scratch, mRoot.c_str());
    // A shorter copy means the string could not get room for the whole root.
    if (root.length() != mRoot.length()) {
        QEL_LOG_ERROR(kTag, "Out of memory while clearing the cache at root: %s", mRoot.c_str());
        return;
    }
    normalize_path(root);
    // The check runs on the normalized text, so other spellings of the same path are refused as
    // well.
    if (is_unsafe_root(root)) {
        QEL_LOG_ERROR(kTag, "Refusing to clear the cache at root: %s", mRoot.c_str());
        return;
    }
    // A root that is missing or is not a directory leaves nothing to clear, and nothing is logged.
    if (!is_directory(root.c_str())) return;
    if (kind == EAssetType::Unknown) {
        if (!remove_directory(root.c_str())) QEL_LOG_ERROR(kTag, "Failed to remove cache directory: %s", mRoot.c_str());
        return;
    }
    String dir(scratch, root.c_str());
    // Every non-texture kind maps to "/other", so clearing any one of them removes the cached
    // files of all non-texture kinds.
    if (dir.length() != root.length() || !dir.append(kind == EAssetType::Texture ? "/textures" : "/other")) {
        QEL_LOG_ERROR(kTag, "Out of memory while clearing the cache at root: %s", mRoot.c_str());
        return;
    }
    if (!path_exists(dir.c_str())) return;
    if (!remove_directory(dir.c_str())) QEL_LOG_ERROR(kTag, "Failed to remove directory: %s", dir.c_str());
}

}  // namespace qel

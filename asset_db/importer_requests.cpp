/*
 * Helpers through which importers reach the AssetDB singleton; each returns 0, or does nothing,
 * when there is no database. File textures are resolved against a base path and keyed by path and
 * colour variant. Embedded textures are registered unloaded and then used by name without adding a
 * reference. ARM textures and materials get URIs built from their inputs.
 */
#include "asset_db/importer_requests.h"

#include <cstdio>

#include "asset_db/asset_db.h"
#include "asset_db/asset_root.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string.h"

namespace qel {
namespace {

constexpr const char* kTag = "ASSETDB";

// The scope may come without a scratch allocator, and the system allocator then backs the
// short-lived string instead.
Allocator* scratch_or_heap(const LinearAllocatorScope& scope) {
    return scope.allocator() ? static_cast<Allocator*>(scope.allocator()) : memory_globals::system_allocator();
}

}  // namespace

// The same path read as sRGB and as linear data thus gives two different keys.
int32_t texture_colour_variant(bool sRGB) { return sRGB ? 1 : kNoAssetVariant; }

AssetRef acquire_texture_file(const char* relPath, const char* basePath, bool sRGB, bool loadNow) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db || !relPath || !*relPath) return 0;
    LinearAllocatorScope scope(false);
    String path(scratch_or_heap(scope));
    if (!resolve_asset_path(relPath, basePath, path)) return 0;
    const AssetRef ref = db->acquire(path.c_str(), EAssetType::Texture, texture_colour_variant(sRGB), AssetParams{},
                                     sRGB ? asset_flags::kTextureSrgb : 0u, loadNow);
    // Acquired before by a caller that loads later (a scene's batch): load it now.
    if (loadNow && ref != 0) db->load(ref, 0);
    return ref;
}

AssetRef request_texture_from_path(const char* relPath, const char* basePath, bool sRGB) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return 0;
    const uint32_t flags = sRGB ? asset_flags::kTextureSrgb : 0u;

    if (relPath && *relPath) {
        // The lookup uses relPath as given, not resolved against basePath, so only an embedded
        // texture registered under that exact name matches.
        const AssetRef embedded = make_asset_ref(relPath, EAssetType::Texture, texture_colour_variant(sRGB));
        const AssetRecord* record = db->find_record(embedded);
        // A record of kind Unknown, a failed one, or one without the embedded flag falls through
        // to the file path below.
        if (record->kind != EAssetType::Unknown && record->status != EAssetStatus::Failed &&
            (record->flags & asset_flags::kTextureEmbedded) != 0) {
            // Owned by the importer that registered it: no reference is added.
            if (record->status == EAssetStatus::Ready) return embedded;
            if (record->status == EAssetStatus::Created) {
                return db->load(embedded, flags).status == EAssetStatus::Ready ? embedded : 0;
            }
            // Any other status gives 0 without trying the file.
            return 0;
        }
    }
    const AssetRef ref = acquire_texture_file(relPath, basePath, sRGB);
    return db->find_record(ref)->status == EAssetStatus::Ready ? ref : 0;
}

void register_embedded_texture(const char* name, const AssetParams& bytes, bool sRGB, Vector<AssetRef>& registered) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return;
    const uint32_t flags = asset_flags::kTextureEmbedded | (sRGB ? asset_flags::kTextureSrgb : 0u);
    // Room first: a record the importer does not list would outlive the bytes it points to.
    if (!registered.reserve(registered.size() + 1u)) {
        QEL_LOG_ERROR(kTag, "Out of memory while registering the embedded texture %s.", name ? name : "");
        return;
    }
    const AssetRef ref = db->acquire(name, EAssetType::Texture, texture_colour_variant(sRGB), bytes, flags, false);
    // If the push still fails, the record is released so that no record outlives the importer's
    // list.
    if (ref != 0 && !registered.push_back(ref)) db->release(ref, true);
}

void register_embedded_texture(const char* name, const AssetParams& bytes, Vector<AssetRef>& registered) {
    // Linear first, then sRGB, so `registered` gains up to two references in that order.
    for (const bool sRGB : {false, true}) register_embedded_texture(name, bytes, sRGB, registered);
}

AssetRef request_arm_texture(AssetRef ao, AssetRef roughness, AssetRef metalness, bool m) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return 0;
    // Long enough: a 5-character prefix plus three times ':' and 16 hex digits is 56 characters,
    // 57 with the NUL.
    char uri[64];
    std::snprintf(uri, sizeof(uri), "%s:%016llX:%016llX:%016llX", m ? "arm_m" : "arm__",
                  static_cast<unsigned long long>(ao), static_cast<unsigned long long>(roughness),
                  static_cast<unsigned long long>(metalness));
    const AssetRef ref = db->acquire(uri, EAssetType::Texture, kNoAssetVariant, AssetParams{},
                                     asset_flags::kTextureArm, true);
    if (db->find_record(ref)->status == EAssetStatus::Ready) return ref;
    // A combination that did not load gives up its reference at once.
    db->release(ref, true);
    return 0;
}

AssetRef request_material_by_name(const char* prefix, const char* file, const char* name,
                                  const AssetParams& params) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return 0;
    LinearAllocatorScope scope(false);
    String uri(scratch_or_heap(scope));
    // A name cut short would stand for another material.
    if (!uri.assign(prefix ? prefix : "") || !uri.append(":") || !uri.append(file ? file : "") || !uri.append(":") ||
        !uri.append(name ? name : "")) {
        QEL_LOG_ERROR(kTag, "Out of memory while naming the material %s:%s:%s.", prefix ? prefix : "",
                      file ? file : "", name ? name : "");
        return 0;
    }
    const AssetRef ref = db->acquire(uri.c_str(), EAssetType::Material, kNoAssetVariant, params, 0, true);
    return db->find_record(ref)->status == EAssetStatus::Ready ? ref : 0;
}

AssetRef acquire_default_material() {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return 0;
    // Returns the reference whatever the outcome of the load, unlike the helpers above, which
    // check for Ready.
    return db->acquire("default", EAssetType::Material, kNoAssetVariant, AssetParams{}, 0, true);
}

}  // namespace qel

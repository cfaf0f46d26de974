/*
 * Loads camera profile assets in two registered steps. read_camera_profile strips an optional
 * numeric suffix from the URI and reads the file into the record. load_camera_profile parses the
 * JSON into a CameraProfileAsset, resolves its colour LUT beside the profile and, for a lens with
 * distortion coefficients, builds a distortion table texture. The camera's aspect ratio travels in
 * the record's flags as the bits of a float. The record's params hold first the file bytes, then
 * the profile, which unload_camera_profile deletes.
 */
#include "render/camera_profile_loader.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "asset_db/binary_loader.h"
#include "asset_db/asset_db.h"
#include "asset_db/asset_root.h"
#include "asset_db/camera_profile.h"
#include "core/file_utils.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "processing/texture_asset.h"
#include "render/scene/lens_distortion.h"

namespace qel {

namespace {

constexpr const char* kTag = "ASSETDB";

Allocator* scratch_allocator(LinearAllocatorScope& scope) {
    // Falls back to the system allocator when the scope provides none.
    return scope.allocator() ? scope.allocator() : memory_globals::system_allocator();
}

float aspect_from_flags(uint32_t flags) {
    float aspect;
    // The flags' bits are taken as a float, so the requester stores the aspect ratio bitwise;
    // flags of 0 read as 0.0.
    std::memcpy(&aspect, &flags, sizeof(aspect));
    return aspect;
}

bool has_distortion(const LensDistortionData& d) {
    // A NaN compares unequal and so counts as a coefficient.
    return d.k1 != 0.0f || d.k2 != 0.0f || d.k3 != 0.0f;
}

// False only when the table's bytes find no memory (logged); a profile whose
// lens admits no table loads without one.
bool build_distortion_table(const char* uri, CameraProfileAsset& profile, float aspect, AssetDB& db) {
    // Vertical field of view, 2·atan(h / 2f). A 24 mm sensor height with a 24 mm focal length
    // gives 2·atan(0.5) ≈ 0.93 rad.
    const float fov = 2.0f * std::atan(profile.sensor.sensorHeight / (2.0f * profile.lens.optical.focalLength));
    // Written negated so that a NaN also fails. Returning true lets the profile load without a
    // table.
    if (!(fov > 0.0f && fov < 3.1415926f)) {
        QEL_LOG_ERROR(kTag, "Lens distortion needs a positive focal length and sensor height, no table for: %s", uri);
        return true;
    }
    char name[64];
    // Named from the profile's own asset ref, so each profile gets its own table; prefix, 16 hex
    // digits and terminator fit in 64 bytes.
    std::snprintf(name, sizeof(name), "camera_disto_lut:%016llX",
                  static_cast<unsigned long long>(make_asset_ref(uri, EAssetType::CameraProfile)));
    const AssetRef table = db.acquire(name, EAssetType::Texture, kNoAssetVariant, AssetParams{}, 32u, true);
    profile.lens.distortion.distortionLUT = table;
    auto* texture = static_cast<TextureAsset*>(db.try_get_data(table)->data);
    if (!texture) {
        QEL_LOG_ERROR(kTag, "No texture for the lens-distortion table of: %s", uri);
        return true;
    }
    const LensDistortion lens{profile.lens.distortion.k1, profile.lens.distortion.k2, profile.lens.distortion.k3};
    if (!lens.build_lut(aspect, fov, *texture)) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for the %u bytes of its lens-distortion table.",
                      uri, kLensDistortionLutSize * static_cast<uint32_t>(sizeof(float)));
        return false;
    }
    return true;
}

}  // namespace

bool camera_profile_path(const char* uri, String& out) {
    const char* text = uri ? uri : "";
    const char* colon = std::strrchr(text, ':');
    // Cuts only when the text after the last colon is non-empty and all digits or dots:
    // "cam.json:1.5" becomes "cam.json", while "cam.json:" and "C:\dir\cam.json" stay whole.
    bool cut = colon && colon[1] != '\0';
    for (const char* c = colon ? colon + 1 : text; cut && *c; ++c) {
        if (!((*c >= '0' && *c <= '9') || *c == '.')) cut = false;
    }
    if (!cut) return out.assign(text);
    return out.assign(text, static_cast<uint32_t>(colon - text));
}

void register_camera_profile_loader(AssetDB& db) {
    db.register_asset_step(EAssetType::CameraProfile, "read_camera_profile", read_camera_profile);
    db.register_asset_step(EAssetType::CameraProfile, "load_camera_profile", load_camera_profile);
    db.loader_entry(EAssetType::CameraProfile).unload = unload_camera_profile;
}

EAssetResult read_camera_profile(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db || !record) return EAssetResult::InvalidData;
    const float aspect = aspect_from_flags(record->flags);
    // An aspect ratio of 0 passes here; the load step then builds no distortion table for it.
    if (!std::isfinite(aspect) || aspect < 0.0f) {
        // A camera of height 0 makes an infinite aspect ratio: no frame to fit a lens to.
        QEL_LOG_ERROR(kTag, "Camera profile requested for a camera without a valid aspect ratio (width / height): %s",
                      uri ? uri : "");
        return EAssetResult::InvalidData;
    }
    LinearAllocatorScope scope;
    String path(scratch_allocator(scope));
    if (!camera_profile_path(uri, path)) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for its path.", uri ? uri : "");
        return EAssetResult::OutOfMemory;
    }
    // The stripped path is read; the bytes land in the record's params for load_camera_profile.
    return read_file_into_record(path.c_str(), record);
}

EAssetResult load_camera_profile(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    AssetDB* db = Singleton<AssetDB>::get();
    const char* text = uri ? uri : "";
    if (!db || !record || !record->params.data || record->params.size == 0) {
        QEL_LOG_ERROR(kTag, "No file content buffer for camera profile: %s", text);
        return EAssetResult::InvalidData;
    }
    Allocator* allocator = db->allocator();
    void* bytes = record->params.data;
    const uint32_t size = record->params.size;
    // From here on the record no longer owns the file bytes: this step frees them.
    record->params.data = nullptr;
    record->params.size = 0;

    CameraProfileAsset* profile = allocator->make_new<CameraProfileAsset>();
    if (!profile) {
        allocator->deallocate(bytes);
        return EAssetResult::OutOfMemory;
    }
    profile->lens.distortion.distortionLUT = 0;
    if (!import_camera_profile_json(static_cast<const char*>(bytes), size, *profile)) {
        QEL_LOG_ERROR(kTag, "Camera file was not valid: %s", text);
        allocator->make_delete(profile);
        allocator->deallocate(bytes);
        return EAssetResult::InvalidData;
    }
    // The parsed profile holds what it needs, so the file bytes go before the LUT and table work.
    allocator->deallocate(bytes);

    // The field first holds the string id the JSON named; it is replaced by the acquired LUT asset
    // ref, or by 0 when the path does not resolve.
    if (profile->colorManagement.lutURI != 0) {
        LinearAllocatorScope scope;
        Allocator* scratch = scratch_allocator(scope);
        String path(scratch), table(scratch);
        if (!camera_profile_path(text, path)) {
            QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for its path.", text);
            allocator->make_delete(profile);
            return EAssetResult::OutOfMemory;
        }
        // Beside the profile, and like every path a file names inside the asset
        // root (the profile's folder when it is loaded on its own).
        const String folder = path_directory(path.c_str(), scratch);
        // A profile URI with no folder, such as "cam.json", resolves against ".".
        if (resolve_asset_path(lookup_string(profile->colorManagement.lutURI), folder.empty() ? "." : folder.c_str(),
                               table)) {
            profile->colorManagement.lutURI =
                db->acquire(table.c_str(), EAssetType::LUT, kNoAssetVariant, AssetParams{}, 0, true);
        } else {
            profile->colorManagement.lutURI = 0;
        }
    }

    const float aspect = aspect_from_flags(record->flags);
    // A table is built only with a positive aspect ratio; only an out-of-memory table fails the
    // load.
    if (has_distortion(profile->lens.distortion) && aspect > 0.0f &&
        !build_distortion_table(text, *profile, aspect, *db)) {
        allocator->make_delete(profile);
        return EAssetResult::OutOfMemory;
    }

    record->params.data = profile;
    // unload_camera_profile checks this size to recognise a profile buffer.
    record->params.size = sizeof(CameraProfileAsset);
    return EAssetResult::Success;
}

EAssetResult unload_camera_profile(const char*, AssetRecord* record) {
    // Nothing was handed over for a record that is not loaded.
    if (!record || !is_asset_loaded(record->status)) return EAssetResult::Success;
    if (!record->params.data || record->params.size != sizeof(CameraProfileAsset)) {
        QEL_ASSERT_MSG("Incorrect buffer for camera profile file");
    }
    if (record->params.data) {
        AssetDB* db = Singleton<AssetDB>::get();
        if (db) db->allocator()->make_delete(static_cast<CameraProfileAsset*>(record->params.data));
    }
    record->params.data = nullptr;
    record->params.size = 0;
    return EAssetResult::Success;
}

}  // namespace qel

/*
 * Converts the asset enums to and from text: kind names for reference texts, status and result
 * names for logs, and file extensions. Name and extension lookups walk their tables in order and
 * compare length and bytes exactly, so case matters. Values past a table's end map to "invalid",
 * ".unknown" or Unknown.
 */
#include "asset_db/asset_types.h"

#include <cstring>

namespace qel {
namespace {

// The index of each name is its EAssetType value, and the casts below read it both ways.
const char* const kTypeNames[] = {
    "unknown",  "binary",         "texture",           "ibl",         "mesh", "material",
    "sampler",  "primitive",      "camera_profile",    "animation",   "gaussian_field",
    "voxel_light_field", "sparse_grid", "lut", "scene", "captured_dataset",
};
constexpr uint32_t kTypeCount = sizeof(kTypeNames) / sizeof(kTypeNames[0]);

// Indexed by EAssetFileType; 12 and 22 are the unused slots.
const char* const kFileTypeExtensions[] = {
    ".json", ".obj",  ".stl",  ".gltf",   ".glb",  ".png",  ".jpg",  ".bmp",
    ".tga",  ".hdr",  ".dds",  ".exr",    ".unknown", ".urdf", ".ply", ".spz",
    ".cube", ".smcube", ".usd", ".usda",  ".usdc", ".usdz", ".unknown", ".unknown",
};
constexpr uint32_t kFileTypeCount = sizeof(kFileTypeExtensions) / sizeof(kFileTypeExtensions[0]);

// The comparison is counted, so the text need not end after length: ("texture|v4", 7, "texture")
// matches, which lets a field be compared without copying it out.
bool text_equals(const char* text, uint64_t length, const char* literal) {
    const size_t n = std::strlen(literal);
    return length == n && (n == 0 || std::memcmp(text, literal, n) == 0);
}

}  // namespace

const char* asset_type_name(EAssetType type) {
    const uint32_t v = static_cast<uint32_t>(type);
    // The table holds 16 names, so any value from 16 up reads as "invalid".
    return v < kTypeCount ? kTypeNames[v] : "invalid";
}

EAssetType asset_type_from_name(const char* text, uint64_t length) {
    if (!text) return EAssetType::Unknown;
    // The first exact match wins; text of the wrong length matches nothing.
    for (uint32_t i = 0; i < kTypeCount; ++i) {
        if (text_equals(text, length, kTypeNames[i])) return static_cast<EAssetType>(i);
    }
    return EAssetType::Unknown;
}

const char* asset_status_name(EAssetStatus status) {
    switch (status) {
        case EAssetStatus::Empty: return "Empty";
        case EAssetStatus::Created: return "Created";
        case EAssetStatus::Loading: return "Loading";
        case EAssetStatus::Ready: return "Ready";
        case EAssetStatus::Complete: return "Complete";
        case EAssetStatus::Failed: return "Failed";
    }
    // Reached only for a value outside the named enumerators.
    return "Invalid Status";
}

const char* asset_result_name(EAssetResult result) {
    switch (result) {
        case EAssetResult::Success: return "Success";
        case EAssetResult::OutOfMemory: return "Out of Memory";
        case EAssetResult::UriNotFound: return "URI Not Found";
        case EAssetResult::InvalidData: return "Invalid Data";
        case EAssetResult::AssetNotFound: return "Asset Not Found";
        case EAssetResult::AssetWrongState: return "Asset Wrong State";
    }
    return "Invalid Result";
}

EAssetFileType asset_file_type_from_extension(const char* text, uint64_t length) {
    if (!text) return EAssetFileType::Unknown;
    // ".jpeg" is an alias, checked first, that yields Jpg like ".jpg".
    if (text_equals(text, length, ".jpeg")) return EAssetFileType::Jpg;
    for (uint32_t i = 0; i < kFileTypeCount; ++i) {
        // Index 12 and every index from 22 up hold ".unknown", so skipping them lets the text
        // ".unknown" fall through to Unknown rather than name one of those slots.
        if (i == 12 || i >= 22) continue;  // never produced by an extension
        if (text_equals(text, length, kFileTypeExtensions[i])) return static_cast<EAssetFileType>(i);
    }
    return EAssetFileType::Unknown;
}

const char* asset_file_type_extension(EAssetFileType type) {
    const uint32_t v = static_cast<uint32_t>(type);
    // Placeholder slots inside the table also give ".unknown".
    return v < kFileTypeCount ? kFileTypeExtensions[v] : ".unknown";
}

EAssetResult file_result_to_asset_result(EFileResult result) {
    // The switch is on the integer value: 0, 1 and 2 each have their own result, and any other
    // value, negative ones included, gives InvalidData.
    switch (static_cast<int>(result)) {
        case 0: return EAssetResult::Success;
        case 1: return EAssetResult::UriNotFound;
        case 2: return EAssetResult::OutOfMemory;
        default: return EAssetResult::InvalidData;
    }
}

}  // namespace qel

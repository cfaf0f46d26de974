#pragma once
// Kinds, states and results of the asset system, the source-file types and the
// meaning of the load-flag bits. Plain values with their texts.
#include <cstdint>

#include "core/file_utils.h"

namespace qel {

enum class EAssetType : uint32_t {
    Unknown = 0,
    Binary = 1,
    Texture = 2,
    IBL = 3,
    Mesh = 4,
    Material = 5,
    Sampler = 6,
    Primitive = 7,
    CameraProfile = 8,
    Animation = 9,
    GaussianField = 10,
    VoxelLightField = 11,
    SparseGrid = 12,
    LUT = 13,
    Scene = 14,
    CapturedDataset = 15,
};

// Signed: an asset counts as loaded when its status is above Loading.
enum class EAssetStatus : int32_t {
    Failed = -1,
    Empty = 0,
    Created = 1,
    Loading = 2,
    Ready = 3,
    Complete = 4,
};

enum class EAssetResult : uint32_t {
    Success = 0,
    OutOfMemory = 1,
    UriNotFound = 2,
    InvalidData = 3,
    AssetNotFound = 4,
    AssetWrongState = 5,
};

// 12 and 22 have no member and are never produced; 23 stands for every other extension.
enum class EAssetFileType : uint32_t {
    Json = 0,
    Obj = 1,
    Stl = 2,
    Gltf = 3,
    Glb = 4,
    Png = 5,
    Jpg = 6,
    Bmp = 7,
    Tga = 8,
    Hdr = 9,
    Dds = 10,
    Exr = 11,
    Urdf = 13,
    Ply = 14,
    Spz = 15,
    Cube = 16,
    SmCube = 17,
    Usd = 18,
    Usda = 19,
    Usdc = 20,
    Usdz = 21,
    Unknown = 23,
};

// Load-flag bits; one bit space whose meaning depends on the kind.
namespace asset_flags {
inline constexpr uint32_t kTextureMips = 1;      // build the mip chain after decoding
inline constexpr uint32_t kTextureNoMips = 2;    // no mip chain even with kTextureMips
inline constexpr uint32_t kTextureSrgb = 4;      // decode as sRGB
inline constexpr uint32_t kTextureEmbedded = 8;  // encoded bytes already in the record
inline constexpr uint32_t kTextureArm = 16;      // AO/roughness/metalness combination
inline constexpr uint32_t kTextureEmpty = 32;    // empty texture filled by the acquirer
inline constexpr uint32_t kMeshSmooth = 1;       // smooth the normals after import
inline constexpr uint32_t kMeshConvertAxis = 2;  // convert the file's axis convention
inline constexpr uint32_t kMeshForceAxis = 4;    // convert even where the file type refuses
}  // namespace asset_flags

const char* asset_type_name(EAssetType type);
// Exact, case-sensitive; Unknown for any other text.
EAssetType asset_type_from_name(const char* text, uint64_t length);
const char* asset_status_name(EAssetStatus status);
const char* asset_result_name(EAssetResult result);
// The extension with its dot, compared exactly; Unknown (23) for any other text.
EAssetFileType asset_file_type_from_extension(const char* text, uint64_t length);
const char* asset_file_type_extension(EAssetFileType type);
EAssetResult file_result_to_asset_result(EFileResult result);

}  // namespace qel

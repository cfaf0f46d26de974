/*
 * Holds only value types and one operator: the numbers below are stored as they are, so inserting
 * an entry in the middle would shift every later value.
 */
#pragma once
// Pixel formats, dimensions and sample counts of textures and render textures.
#include <cstdint>

#include "gpu/gpu_types.h"

namespace qel {

// The values are shared with texture assets and the image readers.
enum class ETextureFormat : uint32_t {
    R8_SNorm = 0,
    R8 = 1,
    R8_SInt = 2,
    R8_UInt = 3,
    RG8_SNorm = 4,
    RG8 = 5,
    RG8_SInt = 6,
    RG8_UInt = 7,
    RGB8_SNorm = 8,
    RGB8 = 9,
    RGB8_SInt = 10,
    RGB8_UInt = 11,
    RGBA8_SNorm = 12,
    RGBA8 = 13,
    RGBA8_SInt = 14,
    RGBA8_UInt = 15,
    RGBA8_SRGB = 16,
    BGRA8 = 17,
    BGRA8_SRGB = 18,
    R16_Float = 19,
    R16_SNorm = 20,
    R16 = 21,
    R16_SInt = 22,
    R16_UInt = 23,
    RG16_Float = 24,
    RG16_SNorm = 25,
    RG16 = 26,
    RG16_SInt = 27,
    RG16_UInt = 28,
    RGBA16_Float = 29,
    RGBA16_SNorm = 30,
    RGBA16 = 31,
    RGBA16_SInt = 32,
    RGBA16_UInt = 33,
    R32_Float = 34,
    R32_SInt = 35,
    R32_UInt = 36,
    RG32_Float = 37,
    RG32_SInt = 38,
    RG32_UInt = 39,
    RGB32_Float = 40,
    RGB32_SInt = 41,
    RGB32_UInt = 42,
    RGBA32_Float = 43,
    RGBA32_SInt = 44,
    RGBA32_UInt = 45,
    R64_Float = 46,
    R64_SInt = 47,
    R64_UInt = 48,
    D32_Float = 49,
    D32_Float_S8_UInt = 50,
    D24_UNorm_S8_UInt = 51,
    BC1_RGB = 52,
    BC1_RGB_SRGB = 53,
    BC1_RGBA = 54,
    BC1_RGBA_SRGB = 55,
    BC3 = 56,
    BC3_SRGB = 57,
    BC5_SNorm = 58,
    BC5 = 59,
    RG11B10_Float = 60,
    NV12 = 61,
    // Follows the last real format, so it also counts the formats before it.
    None = 62,
};

enum class ETextureDimension : uint16_t {
    Tex1D = 0,
    Tex1DArray = 1,
    Tex2D = 2,
    Tex2DArray = 3,
    Tex3D = 4,
    TexCube = 5,
    TexCubeArray = 6,
    // Follows the last real dimension, so it also counts the dimensions before it.
    None = 7,
};

enum class ETextureFlags : uint8_t {
    None = 0,
    UAV = 0x1,  // storage-image usage
};
// Only | is defined, so a test for UAV has to compare the underlying uint8_t.
constexpr ETextureFlags operator|(ETextureFlags a, ETextureFlags b) {
    return static_cast<ETextureFlags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

enum class ESampleCount : uint8_t {
    // Each value is the base-2 logarithm of the count its name gives: Four is 2 because 1 << 2 is
    // 4.
    One = 0,
    Two = 1,
    Four = 2,
    Eight = 3,
};

enum class EResolveMode : uint32_t {
    SampleZero = 0,
    Average = 1,
    Min = 2,
    Max = 3,
};

}  // namespace qel

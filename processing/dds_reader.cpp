/*
 * Turns a DDS file held in memory into a TextureAsset. load_dds_from_memory checks the magic and
 * header sizes and reads the dimensions. It maps the pixel format to a DXGI number, either from
 * the extended header or through dds_legacy_format_to_dxgi from the legacy one, then to an engine
 * format, and picks the texture dimension. It writes those fields into the asset first, because
 * copy_dds_subresources reads them back to size every mip of every layer with dds_surface_size
 * before copying the whole span at once. Any failed check returns false.
 */
#include "processing/dds_reader.h"

#include <cstdint>
#include <cstring>

#include "core/log.h"

namespace qel {

namespace {

constexpr uint32_t kDdsMagic = 0x20534444u;  // "DDS "
constexpr uint32_t kHeaderSize = 124;
constexpr uint32_t kLegacyDataOffset = 128;
constexpr uint32_t kExtendedDataOffset = 148;
constexpr uint32_t kMaxMips = 15;

constexpr uint32_t kFlagHeight = 0x2;
constexpr uint32_t kFlagDepth = 0x800000;
constexpr uint32_t kPfAlpha = 0x2;
constexpr uint32_t kPfFourCC = 0x4;
constexpr uint32_t kPfRgb = 0x40;
constexpr uint32_t kPfLuminance = 0x20000;
constexpr uint32_t kCaps2Cube = 0x200;
constexpr uint32_t kCaps2AllFaces = 0xFE00;
constexpr uint32_t kMiscCube = 0x4;

// The first character goes into the lowest byte, so the packed value equals four file bytes read
// by read_u32; fourcc('D','D','S',' ') equals kDdsMagic.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |
           (uint32_t(uint8_t(d)) << 24);
}

// Copies four bytes instead of casting, so any offset works whatever its alignment; the value
// comes out in host byte order.
uint32_t read_u32(const uint8_t* data, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, data + offset, 4);
    return v;
}

// DXGI numbers stored as blocks of 4x4 texels; is_bc_8_byte picks those with 8-byte blocks, and
// the rest of these ranges take 16.
bool is_block_compressed(uint32_t f) { return (f >= 70 && f <= 84) || (f >= 94 && f <= 99); }
bool is_bc_8_byte(uint32_t f) { return (f >= 70 && f <= 72) || (f >= 79 && f <= 81); }

// Sizes of a file's surfaces can exceed 64 bits (a cube array has no size limit):
// they saturate, so that they never fit the data.
uint64_t multiply_saturated(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

// All four masks must match exactly, so the same colour masks with alpha 0xFF000000 and with alpha
// 0 give different numbers.
bool masks(const DdsPixelFormat& pf, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return pf.rMask == r && pf.gMask == g && pf.bMask == b && pf.aMask == a;
}

}  // namespace

// For a block-compressed number this is the bits of a block spread over its 16 texels, e.g. 8
// bytes over 16 texels gives 4. A number outside these ranges gives 0, which both load paths
// refuse.
uint32_t dxgi_bits_per_pixel(uint32_t f) {
    if (f >= 1 && f <= 4) return 128;
    if (f >= 5 && f <= 8) return 96;
    if (f >= 9 && f <= 22) return 64;
    if ((f >= 23 && f <= 47) || (f >= 67 && f <= 69) || (f >= 87 && f <= 93)) return 32;
    if ((f >= 48 && f <= 59) || f == 85 || f == 86 || f == 115) return 16;
    if ((f >= 60 && f <= 65) || (f >= 73 && f <= 78) || (f >= 82 && f <= 84) || (f >= 94 && f <= 99)) return 8;
    if ((f >= 70 && f <= 72) || (f >= 79 && f <= 81)) return 4;
    if (f == 66) return 1;
    return 0;
}

ETextureFormat dxgi_to_texture_format(uint32_t f) {
    switch (f) {
        case 2: return ETextureFormat::RGBA32_Float;
        case 3: return ETextureFormat::RGBA32_UInt;
        case 4: return ETextureFormat::RGBA32_SInt;
        case 6: return ETextureFormat::RGB32_Float;
        case 7: return ETextureFormat::RGB32_UInt;
        case 8: return ETextureFormat::RGB32_SInt;
        case 10: return ETextureFormat::RGBA16_Float;
        case 11: return ETextureFormat::RGBA16;
        case 12: return ETextureFormat::RGBA16_UInt;
        case 13: return ETextureFormat::RGBA16_SNorm;
        case 14: return ETextureFormat::RGBA16_SInt;
        case 16: return ETextureFormat::RG32_Float;
        case 17: return ETextureFormat::RG32_UInt;
        case 18: return ETextureFormat::RG32_SInt;
        case 28: return ETextureFormat::RGBA8;
        case 29: return ETextureFormat::RGBA8_SRGB;
        case 30: return ETextureFormat::RGBA8_UInt;
        case 31: return ETextureFormat::RGBA8_SNorm;
        case 32: return ETextureFormat::RGBA8_SInt;
        case 34: return ETextureFormat::RG16_Float;
        case 35: return ETextureFormat::RG16;
        case 36: return ETextureFormat::RG16_UInt;
        case 37: return ETextureFormat::RG16_SNorm;
        case 38: return ETextureFormat::RG16_SInt;
        case 41: return ETextureFormat::R32_Float;
        case 42: return ETextureFormat::R32_UInt;
        case 43: return ETextureFormat::R32_SInt;
        case 49: return ETextureFormat::RG8;
        case 50: return ETextureFormat::RG8_UInt;
        case 51: return ETextureFormat::RG8_SNorm;
        case 52: return ETextureFormat::RG8_SInt;
        case 54: return ETextureFormat::R16_Float;
        case 56: return ETextureFormat::R16;
        case 57: return ETextureFormat::R16_UInt;
        case 58: return ETextureFormat::R16_SNorm;
        case 59: return ETextureFormat::R16_SInt;
        case 61: return ETextureFormat::R8;
        case 62: return ETextureFormat::R8_UInt;
        case 63: return ETextureFormat::R8_SNorm;
        case 64: return ETextureFormat::R8_SInt;
        case 71: return ETextureFormat::BC1_RGBA;
        case 72: return ETextureFormat::BC1_RGBA_SRGB;
        case 77: return ETextureFormat::BC3;
        case 78: return ETextureFormat::BC3_SRGB;
        case 83: return ETextureFormat::BC5;
        case 84: return ETextureFormat::BC5_SNorm;
        default: break;
    }
    // Only numbers inside the known ranges that have no mapping raise the message; every other
    // number just maps to None, which load_dds_from_memory refuses.
    if ((f >= 1 && f <= 99) || f == 115) QEL_ASSERT_MSG("DDS Loader: Unsupported format encountered, support me.");
    return ETextureFormat::None;
}

// The first flag that is set decides, tested in the order RGB, luminance, alpha, then fourCC; a
// file with the RGB flag and unmatched masks gives 0 even when it also names a fourCC.
uint32_t dds_legacy_format_to_dxgi(const DdsPixelFormat& pf) {
    if (pf.flags & kPfRgb) {
        if (pf.bitCount == 16) {
            if (masks(pf, 0x7C00, 0x3E0, 0x1F, 0x8000)) return 86;
            if (masks(pf, 0xF800, 0x7E0, 0x1F, 0)) return 85;
            if (masks(pf, 0xF00, 0xF0, 0xF, 0xF000)) return 115;
        } else if (pf.bitCount == 32) {
            if (masks(pf, 0xFF, 0xFF00, 0xFF0000, 0xFF000000)) return 28;
            if (masks(pf, 0xFFFF, 0xFFFF0000, 0, 0)) return 35;
            if (masks(pf, 0xFF0000, 0xFF00, 0xFF, 0xFF000000)) return 87;
            if (masks(pf, 0xFF0000, 0xFF00, 0xFF, 0)) return 88;
            if (masks(pf, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000)) return 24;
            if (masks(pf, 0xFFFFFFFF, 0, 0, 0)) return 41;
        }
        // An RGB layout with another bit count or other masks is unknown.
        return 0;
    }
    if (pf.flags & kPfLuminance) {
        if (pf.bitCount == 8 && masks(pf, 0xFF, 0, 0, 0)) return 61;
        if (pf.bitCount == 16 && masks(pf, 0xFFFF, 0, 0, 0)) return 56;
        if (pf.bitCount == 16 && masks(pf, 0xFF, 0, 0, 0xFF00)) return 49;
        return 0;
    }
    if (pf.flags & kPfAlpha) return pf.bitCount == 8 ? 65 : 0;
    if (pf.flags & kPfFourCC) {
        switch (pf.fourCC) {
            case fourcc('D', 'X', 'T', '1'): return 71;
            case fourcc('D', 'X', 'T', '2'):
            case fourcc('D', 'X', 'T', '3'): return 74;
            case fourcc('D', 'X', 'T', '4'):
            case fourcc('D', 'X', 'T', '5'): return 77;
            case fourcc('A', 'T', 'I', '1'):
            case fourcc('B', 'C', '4', 'U'): return 80;
            case fourcc('B', 'C', '4', 'S'): return 81;
            case fourcc('A', 'T', 'I', '2'):
            case fourcc('B', 'C', '5', 'U'): return 83;
            case fourcc('B', 'C', '5', 'S'): return 84;
            case fourcc('R', 'G', 'B', 'G'): return 68;
            case fourcc('G', 'R', 'G', 'B'): return 69;
            // These cases hold a small number in the fourCC field instead of four characters.
            case 36: return 11;
            case 110: return 13;
            case 111: return 54;
            case 112: return 34;
            case 113: return 10;
            case 114: return 41;
            case 115: return 16;
            case 116: return 2;
            default: return 0;
        }
    }
    return 0;
}

// Bytes of one 2D surface. Block formats round each side up to whole 4-texel blocks: 10x6 in
// number 71 gives 3x2 blocks of 8 bytes, 48 bytes. A zero side gives zero.
uint64_t dds_surface_size(uint32_t w, uint32_t h, uint32_t f) {
    if (is_block_compressed(f)) {
        const uint64_t across = w > 0 ? (uint64_t(w) + 3) / 4 : 0;
        const uint64_t down = h > 0 ? (uint64_t(h) + 3) / 4 : 0;
        const uint64_t blocksAcross = w > 0 && across < 1 ? 1 : across;
        const uint64_t blocksDown = h > 0 && down < 1 ? 1 : down;
        return multiply_saturated(blocksAcross * blocksDown, is_bc_8_byte(f) ? 8u : 16u);
    }
    // These two pack a pair of texels into 4 bytes, so the width is rounded up to even: width 3
    // takes 8 bytes a row.
    if (f == 68 || f == 69) return multiply_saturated(((uint64_t(w) + 1) / 2) * 4, h);
    // Rows are rounded up to whole bytes: width 10 at 1 bit a texel takes (10 + 7) / 8 = 2 bytes.
    return multiply_saturated((uint64_t(w) * dxgi_bits_per_pixel(f) + 7) / 8, h);
}

bool copy_dds_subresources(const uint8_t* data, uint64_t size, uint32_t f, TextureAsset& out) {
    // Every layer has the same mip chain and the subresources lie back to back, so
    // one chain's size tells whether the whole file is there: nothing is copied
    // from a file that is too short, and a huge count of empty layers costs nothing.
    const bool volume = out.dimension == ETextureDimension::Tex3D;
    // A volume is one layer whose depth halves with each mip; arrays and cubes have depthOrLayers
    // layers, each of depth 1.
    const uint64_t layers = volume ? 1u : out.depthOrLayers;
    uint32_t w = out.width, h = out.height, d = volume ? out.depthOrLayers : 1u;
    uint64_t chain = 0;
    for (uint32_t mip = 0; mip < out.mips; ++mip) {
        const uint64_t bytes = multiply_saturated(dds_surface_size(w, h, f), d);
        // Comparing against size - bytes keeps both the sum and the check from overflowing, and a
        // chain longer than the data stops the loop at once.
        if (bytes > size || chain > size - bytes) return false;
        chain += bytes;
        // Each side halves and stops at 1: 5x3 gives 2x1, then 1x1.
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
        d = d > 1 ? d / 2 : 1;
    }
    // Dividing instead of multiplying keeps layers * chain from overflowing; a zero chain, from a
    // zero width or height, needs no check.
    if (chain != 0 && layers > size / chain) return false;
    const uint64_t total = chain * layers;
    // The byte vector is resized with a uint32_t count, so a total that does not fit 32 bits is
    // refused.
    if (total > size || total > 0xFFFFFFFFull) return false;
    if (!out.bytes.resize(static_cast<uint32_t>(total))) return false;
    // Bytes after the last subresource are ignored.
    if (total) std::memcpy(out.bytes.data(), data, total);
    return true;
}

bool load_dds_from_memory(const uint8_t* data, uint64_t size, TextureAsset& out) {
    // 128 bytes cover the magic, the 124-byte header and the pixel format at offset 76, so every
    // legacy read below stays in bounds.
    if (!data || size < kLegacyDataOffset) return false;
    if (read_u32(data, 0) != kDdsMagic || read_u32(data, 4) != kHeaderSize) return false;
    DdsPixelFormat pf;
    std::memcpy(&pf, data + 76, sizeof(pf));
    if (pf.size != 32) return false;

    // The extended header exists only when the fourCC is DX10; it adds 20 bytes, read from offset
    // 128.
    const bool extended = (pf.flags & kPfFourCC) && pf.fourCC == fourcc('D', 'X', '1', '0');
    if (extended && size < kExtendedDataOffset) return false;
    const uint32_t dataOffset = extended ? kExtendedDataOffset : kLegacyDataOffset;

    const uint32_t flags = read_u32(data, 8);
    uint32_t height = read_u32(data, 12);
    const uint32_t width = read_u32(data, 16);
    // A zero depth or mip count is read as 1.
    const uint32_t depth = read_u32(data, 24) ? read_u32(data, 24) : 1u;
    const uint32_t mips = read_u32(data, 28) ? read_u32(data, 28) : 1u;
    const uint32_t caps2 = read_u32(data, 112);
    if (mips > kMaxMips) return false;

    uint32_t depthOrLayers = depth;
    uint32_t dxgi = 0;
    ETextureDimension dimension;
    ETextureFormat format;

    if (extended) {
        dxgi = read_u32(data, 128);
        const uint32_t resourceDimension = read_u32(data, 132);
        const uint32_t misc = read_u32(data, 136);
        const uint32_t arraySize = read_u32(data, 140);
        if (arraySize == 0) return false;
        if (arraySize != 1 && depth != 1)
            QEL_ASSERT_MSG("DDS Loader: arraySize and depth cannot be superior to 1 at the same time.");
        // Takes the larger of depth and arraySize, since only one of them is expected to exceed 1.
        depthOrLayers = depthOrLayers > arraySize ? depthOrLayers : arraySize;
        if (dxgi_bits_per_pixel(dxgi) == 0) return false;
        format = dxgi_to_texture_format(dxgi);
        // A format the engine cannot hold is refused rather than loaded without one.
        if (format == ETextureFormat::None) return false;
        // The extended header's resource dimension: 2 is read as 1D, 3 as 2D or cube, 4 as a
        // volume; any other value refuses the file.
        switch (resourceDimension) {
            case 2:
                // A 1D texture may declare a height only of 1; its height and layer count are then
                // forced to 1.
                if ((flags & kFlagHeight) && height != 1) return false;
                dimension = ETextureDimension::Tex1D;
                height = 1;
                depthOrLayers = 1;
                if (width > 16384) return false;
                break;
            case 3:
                dimension = ETextureDimension::Tex2D;
                if (misc & kMiscCube) {
                    // One cube becomes TexCube and more become TexCubeArray; the layer count
                    // counts faces, so arraySize 4 gives 24 layers.
                    dimension = depthOrLayers == 1 ? ETextureDimension::TexCube : ETextureDimension::TexCubeArray;
                    if (uint64_t(depthOrLayers) * 6 > 0xFFFFFFFFull) return false;
                    depthOrLayers *= 6;
                }
                // Cube arrays skip these limits; their size is bounded only by the data's length
                // in copy_dds_subresources.
                if (dimension != ETextureDimension::TexCubeArray &&
                    (depthOrLayers > 2048 || width > 16384 || height > 16384))
                    return false;
                break;
            case 4:
                // A volume needs the depth flag and a single array element; its depth replaces the
                // maximum taken above.
                if (!(flags & kFlagDepth) || arraySize != 1) return false;
                dimension = ETextureDimension::Tex3D;
                if (width > 2048 || height > 2048) return false;
                depthOrLayers = depth;
                break;
            default: return false;
        }
    } else {
        dxgi = dds_legacy_format_to_dxgi(pf);
        if (dxgi == 0 || dxgi_bits_per_pixel(dxgi) == 0) return false;
        format = dxgi_to_texture_format(dxgi);
        if (format == ETextureFormat::None) return false;
        // Without the extended header a volume is recognised by the depth flag alone and keeps
        // depth as its slice count.
        if (flags & kFlagDepth) {
            dimension = ETextureDimension::Tex3D;
            if (width > 2048 || height > 2048) return false;
        } else {
            dimension = ETextureDimension::Tex2D;
            if (caps2 & kCaps2Cube) {
                // A cube must declare all six faces; one with only some of them is refused.
                if ((caps2 & kCaps2AllFaces) != kCaps2AllFaces) return false;
                dimension = ETextureDimension::TexCube;
                depthOrLayers = 6;
            }
            if (depthOrLayers > 2048 || width > 16384 || height > 16384) return false;
        }
    }

    // These fields must be set before copying, because copy_dds_subresources reads dimension,
    // sizes, layers and mips from out; they stay set when the copy fails.
    out.format = format;
    out.dimension = dimension;
    out.width = width;
    out.height = height;
    out.depthOrLayers = depthOrLayers;
    out.mips = mips;
    return copy_dds_subresources(data + dataOffset, size - dataOffset, dxgi, out);
}

}  // namespace qel

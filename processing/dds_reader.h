#pragma once
// The engine's reader of DDS files (legacy and extended headers). Subresources
// are copied unchanged, block-compressed ones included.
#include <cstdint>

#include "gpu/texture_types.h"
#include "processing/texture_asset.h"

namespace qel {

// False refuses the file; out is then left to the caller.
bool load_dds_from_memory(const uint8_t* data, uint64_t size, TextureAsset& out);

// Appends the subresources in file order; false (nothing copied) when one lies
// outside the data.
bool copy_dds_subresources(const uint8_t* data, uint64_t size, uint32_t dxgiFormat, TextureAsset& out);
uint64_t dds_surface_size(uint32_t width, uint32_t height, uint32_t dxgiFormat);
uint32_t dxgi_bits_per_pixel(uint32_t dxgiFormat);
// None for formats the engine does not load; logs for unsupported known ones.
ETextureFormat dxgi_to_texture_format(uint32_t dxgiFormat);

struct DdsPixelFormat {
    uint32_t size;
    uint32_t flags;
    uint32_t fourCC;
    uint32_t bitCount;
    uint32_t rMask, gMask, bMask, aMask;
};
// 0 for an unknown pixel format.
uint32_t dds_legacy_format_to_dxgi(const DdsPixelFormat& pf);

}  // namespace qel

#pragma once
// IBLAsset: the data of an image-based-lighting asset: its radiance and
// prefiltered textures (child texture assets "ibl_rad:<ref>" and
// "ibl_pre:<ref>"), the distribution table (34,960 bytes) with the radiance
// level it was built from, and nine diffuse SH coefficients (54 bytes of halves).
#include <cstdint>

#include "asset_db/asset_ref.h"
#include "core/allocator.h"
#include "core/vector.h"

namespace qel {

struct IBLAsset {
    explicit IBLAsset(Allocator* owner) : allocator(owner), cdf(owner), shCoefficients(owner) {}

    Allocator* allocator;
    AssetRef radiance = 0;
    AssetRef prefiltered = 0;
    uint32_t cdfMipLevel = 0;
    Vector<uint8_t> cdf;
    Vector<uint8_t> shCoefficients;
};

}  // namespace qel

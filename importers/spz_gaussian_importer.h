#pragma once
// Gaussian splats from SPZ files: quantised per-attribute arrays behind a
// 16-byte header in one gzip stream (versions 2 and 3), or behind a 32-byte
// header with one zstd stream per array (version 4, stored without gzip).
// Values are kept in the file's axes.
#include <cstdint>

#include "asset_db/asset_types.h"
#include "core/math/types.h"
#include "processing/gaussian_splat.h"

namespace qel {

// Success when the splats were decoded; on failure the splat array is
// untouched: InvalidData for data that holds no splats, OutOfMemory (logged
// with `path`, the file's name) when the decompressed data or the splats
// could not be had. No more is decompressed than the header's counts call for.
EAssetResult parse_spz_gaussian_field(const uint8_t* data, uint32_t length, GaussianField* field, const char* path);

// The smallest-three rotation (4 bytes) of splat `index`, not yet normalised.
quaternion decode_spz_rotation(const uint8_t* rotations, uint32_t index);

}  // namespace qel

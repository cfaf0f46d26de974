#pragma once
// Gaussian splats stored as the vertices of a PLY file: position, rotation,
// log-scale, spherical-harmonics colour and pre-logistic opacity per vertex,
// turned into GaussianSplat records in the engine's axes and units.
#include <cstdint>

#include "asset_db/asset_types.h"
#include "importers/ply_reader.h"
#include "processing/gaussian_splat.h"

namespace qel {

// Success when the splats were read; on failure the splat array is left empty:
// InvalidData for data that holds no splats, OutOfMemory (logged with `path`,
// the file's name) when their arrays could not be had.
EAssetResult parse_ply_gaussian_field(const uint8_t* data, uint32_t length, GaussianField* field, const char* path);

// The number of consecutive properties f_rest_0, f_rest_1, ... of `vertex`.
uint32_t count_ply_sh_rest(const PlyFile& file);

bool ply_has_property(const PlyFile& file, const char* elementName, const char* propertyName);

}  // namespace qel

#pragma once
// The asset kind Sampler: the asset's name ("default_sampler",
// "point_clamp_sampler", ...) becomes a SamplerDesc in the step "load_sampler".
#include <cstdint>

#include "asset_db/asset_record.h"

namespace qel {

class AssetDB;

void register_sampler_loader(AssetDB& db);

EAssetResult load_sampler(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_sampler(const char* uri, AssetRecord* record);

}  // namespace qel

#pragma once
// Packing lights into their GPU records, and the accessors of single fields.
#include "asset_db/scene_asset.h"
#include "render/scene/gpu_records.h"

namespace qel {

// An area light is reported as unsupported and keeps only radiance, shadow and position.
void to_gpu_light(const LightAsset& light, GpuLight& record);

namespace gpu_light {
ELightType get_type(const GpuLight& r);
void set_type(GpuLight& r, ELightType type);
bool get_shadow(const GpuLight& r);
void set_shadow(GpuLight& r, bool shadow);
}  // namespace gpu_light

}  // namespace qel

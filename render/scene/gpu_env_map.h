#pragma once
// Field accessors of the 100-byte environment-map record. Each setter writes
// only its own bytes; getters decode halves to float and unorm8 bytes / 255.
#include "asset_db/scene_asset.h"
#include "render/scene/gpu_records.h"

namespace qel::gpu_env_map {

inline constexpr uint32_t kShBytes = 54;  // nine coefficients of three halves

void set_multiplier(GpuEnvMap& r, float v);
float get_multiplier(const GpuEnvMap& r);
void set_rotation(GpuEnvMap& r, float radians);
float get_rotation(const GpuEnvMap& r);
void set_tint(GpuEnvMap& r, float3 tint);
float3 get_tint(const GpuEnvMap& r);
void set_parallax_mode(GpuEnvMap& r, EEnvMapParallax mode);
EEnvMapParallax get_parallax_mode(const GpuEnvMap& r);
void set_radiance_slot(GpuEnvMap& r, uint32_t slot);
void set_prefiltered_slot(GpuEnvMap& r, uint32_t slot);
void set_cdf_slot(GpuEnvMap& r, uint32_t slot);
void set_sampler_slot(GpuEnvMap& r, uint32_t slot);
void set_parallax_box_extent(GpuEnvMap& r, float3 v);
float3 get_parallax_box_extent(const GpuEnvMap& r);
void set_parallax_capture_position(GpuEnvMap& r, float3 v);
float3 get_parallax_capture_position(const GpuEnvMap& r);
void set_parallax_world_position(GpuEnvMap& r, float3 v);
float3 get_parallax_world_position(const GpuEnvMap& r);
void set_cdf_mip_level(GpuEnvMap& r, uint32_t level);  // low byte kept
uint32_t get_cdf_mip_level(const GpuEnvMap& r);
void set_sh(GpuEnvMap& r, const void* bytes54);
void get_sh(const GpuEnvMap& r, void* bytes54);

}  // namespace qel::gpu_env_map

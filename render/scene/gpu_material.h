#pragma once
// Packing materials into their GPU records, and the accessor
// families that read and write single fields of them.
#include "asset_db/scene_asset.h"
#include "render/scene/gpu_records.h"

namespace qel {

// Bindless slots of a material's textures and sampler, as the texture manager
// handed them out (kGpuSlotNone for none).
struct MaterialSlots {
    uint32_t albedoTexture = kGpuSlotNone;
    uint32_t normalTexture = kGpuSlotNone;
    uint32_t armTexture = kGpuSlotNone;
    uint32_t emissionTexture = kGpuSlotNone;
    uint32_t sampler = kGpuSlotNone;
};

// Copies the fields whose EMaterialProperty bit is set in the override; an ARM
// or emission texture without its scale makes that scale 1. The material's own
// `properties` word is kept.
void apply_material_override(MaterialAsset& material, const MaterialAsset& override);
void pack_gpu_material(const MaterialAsset& material, const MaterialSlots& slots, GpuMaterial& record);
// The instance flags of a meshlet drawn with this material.
uint32_t gpu_instance_flags(const GpuMaterial& material);

namespace gpu_material {
EMaterialOpacity get_opacity(const GpuMaterial& r);
void set_opacity(GpuMaterial& r, EMaterialOpacity v);
EMaterialClipping get_clipping(const GpuMaterial& r);
void set_clipping(GpuMaterial& r, EMaterialClipping v);
EMaterialSidedness get_sidedness(const GpuMaterial& r);
void set_sidedness(GpuMaterial& r, EMaterialSidedness v);
ENormalMode get_normal_mode(const GpuMaterial& r);
void set_normal_mode(GpuMaterial& r, ENormalMode v);
EMaterialFeatures get_features(const GpuMaterial& r);
void set_features(GpuMaterial& r, EMaterialFeatures v);
float4 get_albedo(const GpuMaterial& r);
void set_albedo(GpuMaterial& r, float4 v);
float3 get_emission(const GpuMaterial& r);
void set_emission(GpuMaterial& r, float3 v);
float get_roughness(const GpuMaterial& r);
void set_roughness(GpuMaterial& r, float v);
float get_metalness(const GpuMaterial& r);
void set_metalness(GpuMaterial& r, float v);
float get_cut_off(const GpuMaterial& r);
void set_cut_off(GpuMaterial& r, float v);
float get_anisotropy(const GpuMaterial& r);
// Clamped to [-1, 1] on the way in.
void set_anisotropy(GpuMaterial& r, float v);
float2 get_uv_scale(const GpuMaterial& r);
void set_uv_scale(GpuMaterial& r, float2 v);
}  // namespace gpu_material

}  // namespace qel

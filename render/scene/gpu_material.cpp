/*
 * Merges material overrides and packs materials into the GPU record, whose flags and surface words
 * each hold several fields. Every setter changes only its own bits through with_bits or with_byte.
 * As a result, pack_gpu_material does not clear the record first, and bits outside the fields it
 * sets keep their earlier values. gpu_instance_flags reads a packed record back into per-instance
 * flag bits.
 */
#include "render/scene/gpu_material.h"

#include <cmath>

#include "core/log.h"
#include "core/math/vector_math.h"

namespace qel {
namespace {

// The value is shifted before masking, so its bits beyond the mask are dropped: with_bits(0b1111,
// 2, 1, 0) gives 0b1101.
uint32_t with_bits(uint32_t word, uint32_t mask, uint32_t shift, uint32_t value) {
    return (word & ~mask) | ((value << shift) & mask);
}
uint32_t byte_of(uint32_t word, uint32_t i) { return (word >> (8 * i)) & 0xFFu; }
// Replaces byte i, counting from the lowest; with_byte(0x11223344, 1, 0xAB) gives 0x1122AB44.
uint32_t with_byte(uint32_t word, uint32_t i, uint32_t value) {
    return (word & ~(0xFFu << (8 * i))) | ((value & 0xFFu) << (8 * i));
}

}  // namespace

void apply_material_override(MaterialAsset& m, const MaterialAsset& o) {
    // Only the override's properties bits decide what is copied; every field without a flag keeps
    // the material's value.
    const uint32_t mask = o.properties;
    auto has = [mask](EMaterialProperty p) { return (mask & static_cast<uint32_t>(p)) != 0; };
    if (has(EMaterialProperty::Opacity)) m.opacity = o.opacity;
    if (has(EMaterialProperty::Clipping)) m.clipping = o.clipping;
    if (has(EMaterialProperty::Sidedness)) m.sidedness = o.sidedness;
    if (has(EMaterialProperty::NormalMode)) m.normalMode = o.normalMode;
    if (has(EMaterialProperty::Features)) m.features = o.features;
    if (has(EMaterialProperty::AlbedoColor)) m.albedoColor = o.albedoColor;
    if (has(EMaterialProperty::Emission)) m.emission = o.emission;
    if (has(EMaterialProperty::PerceptualRoughness)) m.perceptualRoughness = o.perceptualRoughness;
    if (has(EMaterialProperty::Metalness)) m.metalness = o.metalness;
    if (has(EMaterialProperty::CutOffValue)) m.cutOff = o.cutOff;
    if (has(EMaterialProperty::Anisotropy)) m.anisotropy = o.anisotropy;
    if (has(EMaterialProperty::UVScale)) m.uvScale = o.uvScale;
    if (has(EMaterialProperty::AlbedoTexture)) m.albedoTexture = o.albedoTexture;
    if (has(EMaterialProperty::NormalTexture)) m.normalTexture = o.normalTexture;
    if (has(EMaterialProperty::ArmTexture)) m.armTexture = o.armTexture;
    if (has(EMaterialProperty::EmissionTexture)) m.emissionTexture = o.emissionTexture;
    if (has(EMaterialProperty::Sampler)) m.sampler = o.sampler;
    // A texture brought in alone is used unscaled.
    if (has(EMaterialProperty::ArmTexture) && o.armTexture != 0 && !has(EMaterialProperty::Metalness))
        m.metalness = 1.0f;
    // As in the ARM case above, emission becomes (1, 1, 1) unless the override also sets Emission.
    // A texture reference of 0 does not trigger either rule, and both checks run after the copies,
    // so they replace the material's own value.
    if (has(EMaterialProperty::EmissionTexture) && o.emissionTexture != 0 && !has(EMaterialProperty::Emission))
        m.emission = float3(1.0f, 1.0f, 1.0f);
}

void pack_gpu_material(const MaterialAsset& m, const MaterialSlots& slots, GpuMaterial& r) {
    using namespace gpu_material;
    set_opacity(r, m.opacity);
    set_clipping(r, m.clipping);
    set_sidedness(r, m.sidedness);
    set_normal_mode(r, m.normalMode);
    set_features(r, m.features);
    set_albedo(r, m.albedoColor);
    set_roughness(r, m.perceptualRoughness);
    set_metalness(r, m.metalness);
    set_emission(r, m.emission);
    set_cut_off(r, m.cutOff);
    set_anisotropy(r, m.anisotropy);
    set_uv_scale(r, m.uvScale);
    // Texture and sampler fields come from the slots argument, not the material's texture
    // references, so a texture the caller did not resolve is stored as kGpuSlotNone by default.
    r.albedoTexture = slots.albedoTexture;
    r.normalTexture = slots.normalTexture;
    r.armTexture = slots.armTexture;
    r.emissionTexture = slots.emissionTexture;
    r.samplerSlot = slots.sampler;
}

// Starts from zero, so only the double-sided, clipped and transparent instance bits can be set,
// each copied from its own material bit.
uint32_t gpu_instance_flags(const GpuMaterial& m) {
    uint32_t flags = 0;
    if (m.flags & kMaterialDoubleSidedBit) flags |= kGpuInstanceDoubleSided;
    if (m.flags & kMaterialClippingBit) flags |= kGpuInstanceClipped;
    if (m.flags & kMaterialTransparentBit) flags |= kGpuInstanceTransparent;
    return flags;
}

namespace gpu_material {

EMaterialOpacity get_opacity(const GpuMaterial& r) { return static_cast<EMaterialOpacity>(r.flags & 1u); }
void set_opacity(GpuMaterial& r, EMaterialOpacity v) { r.flags = with_bits(r.flags, 1u, 0, uint32_t(v)); }
EMaterialClipping get_clipping(const GpuMaterial& r) { return static_cast<EMaterialClipping>((r.flags >> 1) & 1u); }
void set_clipping(GpuMaterial& r, EMaterialClipping v) { r.flags = with_bits(r.flags, 2u, 1, uint32_t(v)); }
EMaterialSidedness get_sidedness(const GpuMaterial& r) {
    return static_cast<EMaterialSidedness>((r.flags >> 2) & 1u);
}
void set_sidedness(GpuMaterial& r, EMaterialSidedness v) { r.flags = with_bits(r.flags, 4u, 2, uint32_t(v)); }
ENormalMode get_normal_mode(const GpuMaterial& r) {
    return static_cast<ENormalMode>((r.flags & kMaterialNormalModeMask) >> kMaterialNormalModeShift);
}
void set_normal_mode(GpuMaterial& r, ENormalMode v) {
    r.flags = with_bits(r.flags, kMaterialNormalModeMask, kMaterialNormalModeShift, uint32_t(v));
}
EMaterialFeatures get_features(const GpuMaterial& r) { return static_cast<EMaterialFeatures>((r.flags >> 5) & 1u); }
void set_features(GpuMaterial& r, EMaterialFeatures v) {
    r.flags = with_bits(r.flags, kMaterialAnisotropyBit, 5, uint32_t(v));
}
// Channel x is the lowest byte of albedo, matching rgba8, and each byte reads back as its value
// divided by 255.
float4 get_albedo(const GpuMaterial& r) {
    return float4(byte_of(r.albedo, 0) / 255.0f, byte_of(r.albedo, 1) / 255.0f, byte_of(r.albedo, 2) / 255.0f,
                  byte_of(r.albedo, 3) / 255.0f);
}
void set_albedo(GpuMaterial& r, float4 v) { r.albedo = rgba8(v); }
float3 get_emission(const GpuMaterial& r) { return r.emission; }
void set_emission(GpuMaterial& r, float3 v) { r.emission = v; }
// The surface word holds roughness, metalness, cut-off and anisotropy in bytes 0 to 3, each
// encoded with unorm8.
float get_roughness(const GpuMaterial& r) { return byte_of(r.surface, 0) / 255.0f; }
void set_roughness(GpuMaterial& r, float v) { r.surface = with_byte(r.surface, 0, unorm8(v)); }
float get_metalness(const GpuMaterial& r) { return byte_of(r.surface, 1) / 255.0f; }
void set_metalness(GpuMaterial& r, float v) { r.surface = with_byte(r.surface, 1, unorm8(v)); }
float get_cut_off(const GpuMaterial& r) { return byte_of(r.surface, 2) / 255.0f; }
void set_cut_off(GpuMaterial& r, float v) { r.surface = with_byte(r.surface, 2, unorm8(v)); }
float get_anisotropy(const GpuMaterial& r) { return byte_of(r.surface, 3) / 127.5f - 1.0f; }
// Maps [-1, 1] to [0, 1] before storing: -1 stores 0 and 1 stores 255, while 0 stores 127, which
// reads back as 127 / 127.5 - 1, about -0.004.
void set_anisotropy(GpuMaterial& r, float v) {
    r.surface = with_byte(r.surface, 3, unorm8(std::fmin(std::fmax(v * 0.5f + 0.5f, 0.0f), 1.0f)));
}
float2 get_uv_scale(const GpuMaterial& r) { return r.uvScale; }
void set_uv_scale(GpuMaterial& r, float2 v) { r.uvScale = v; }

}  // namespace gpu_material

}  // namespace qel

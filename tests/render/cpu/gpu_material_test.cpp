// Material, light and environment-map records, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "core/math/half.h"
#include "render/scene/gpu_env_map.h"
#include "render/scene/gpu_light.h"
#include "render/scene/gpu_material.h"
#include "render/scene/scene_splats.h"
#include "support/engine_scope.h"
#include "support/recording_logger.h"

namespace qel::test {
namespace {

// Returns the raw byte at an offset in any record.
template <typename R>
uint8_t byte_at(const R& r, uint32_t offset) {
    return reinterpret_cast<const uint8_t*>(&r)[offset];
}
// Copies a T out of any record at a byte offset with memcpy.
template <typename T, typename R>
T at(const R& r, uint32_t offset) {
    T v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&r) + offset, sizeof(T));
    return v;
}

TEST(GpuMaterialTest, PacksEveryFieldAtItsOffset) {
    MaterialAsset m;
    m.opacity = EMaterialOpacity::Transparent;
    m.sidedness = EMaterialSidedness::Double;
    m.normalMode = ENormalMode::Off;
    m.features = EMaterialFeatures::Anisotropy;
    m.albedoColor = float4(1.0f, 0.5f, 0.0f, 1.0f);
    m.emission = float3(2, 3, 4);
    m.perceptualRoughness = 0.5f;
    m.metalness = 1.0f;
    m.cutOff = 0.25f;
    m.anisotropy = 0.0f;
    m.uvScale = float2(3, 5);
    MaterialSlots slots;
    slots.albedoTexture = 7;
    slots.normalTexture = 9;
    slots.sampler = 2;
    GpuMaterial r{};
    pack_gpu_material(m, slots, r);

    // Opacity, sidedness, normal mode and features are packed together into the one word at offset
    // 0.
    EXPECT_EQ(at<uint32_t>(r, 0), 1u | 4u | (2u << 3) | 32u);
    // Albedo is stored as four bytes, each channel multiplied by 255 and truncated.
    EXPECT_EQ(byte_at(r, 4), 255);
    EXPECT_EQ(byte_at(r, 5), 127);  // 127.5 truncates
    EXPECT_EQ(byte_at(r, 6), 0);
    EXPECT_EQ(byte_at(r, 7), 255);
    // Emission is stored as three floats from offset 8.
    EXPECT_EQ(at<float>(r, 8), 2.0f);
    EXPECT_EQ(at<float>(r, 16), 4.0f);
    // Roughness 0.5 gives 127, metalness 1 gives 255, cutoff 0.25 gives 63 (63.75 truncated), and
    // anisotropy 0 maps from [-1, 1] to 127 (127.5 truncated).
    EXPECT_EQ(byte_at(r, 20), 127);
    EXPECT_EQ(byte_at(r, 21), 255);
    EXPECT_EQ(byte_at(r, 22), 63);
    EXPECT_EQ(byte_at(r, 23), 127);
    EXPECT_EQ(at<uint32_t>(r, 24), 0u);
    EXPECT_EQ(at<uint32_t>(r, 28), 7u);
    EXPECT_EQ(at<uint32_t>(r, 32), kGpuSlotNone);  // ARM
    EXPECT_EQ(at<uint32_t>(r, 36), 9u);            // normal
    // A slot left unset is written as kGpuSlotNone, never as 0.
    EXPECT_EQ(at<uint32_t>(r, 40), kGpuSlotNone);
    EXPECT_EQ(at<uint32_t>(r, 44), 2u);
    EXPECT_EQ(at<float>(r, 48), 3.0f);
    EXPECT_EQ(at<float>(r, 52), 5.0f);
    // All eight bytes from offset 56 stay zero.
    EXPECT_EQ(at<uint64_t>(r, 56), 0u);
    EXPECT_EQ(gpu_instance_flags(r), kGpuInstanceDoubleSided | kGpuInstanceTransparent);
}

TEST(GpuMaterialTest, EightBitChannels) {
    struct Case {
        float value;
        uint8_t albedoByte;
        uint8_t anisotropyByte;
    };
    // Colours wrap (no clamp); anisotropy clamps to [-1, 1].
    for (Case c : {Case{1.5f, 126, 255}, Case{-1.0f, 1, 0}, Case{1.0f, 255, 255}, Case{-3.0f, 3, 0}}) {
        GpuMaterial r{};
        gpu_material::set_albedo(r, float4(c.value, 0, 0, 0));
        gpu_material::set_anisotropy(r, c.value);
        EXPECT_EQ(byte_at(r, 4), c.albedoByte) << c.value;
        EXPECT_EQ(byte_at(r, 23), c.anisotropyByte) << c.value;
    }
    GpuMaterial r{};
    gpu_material::set_anisotropy(r, 1.0f);
    // The byte 255 reads back as exactly 1.0.
    EXPECT_EQ(gpu_material::get_anisotropy(r), 1.0f);
    gpu_material::set_normal_mode(r, ENormalMode::Mirror);
    gpu_material::set_clipping(r, EMaterialClipping::On);
    EXPECT_EQ(gpu_material::get_normal_mode(r), ENormalMode::Mirror);
    // The mirror normal mode sits in the low bits as 2, and clipping sets bit 3.
    EXPECT_EQ(r.flags, 2u | (1u << 3));
}

TEST(GpuMaterialTest, OverrideCopiesOnlyFlaggedFields) {
    MaterialAsset base;
    base.metalness = 0.0f;
    base.perceptualRoughness = 0.3f;
    base.properties = 5;
    MaterialAsset override;
    override.perceptualRoughness = 0.9f;
    override.armTexture = 1234;
    override.metalness = 0.2f;

    MaterialAsset m = base;
    apply_material_override(m, override);  // properties 0: nothing changes
    // The whole struct is compared, so not even one field may change when no property is flagged.
    EXPECT_EQ(std::memcmp(&m, &base, sizeof(m)), 0);

    override.set_properties(EMaterialProperty::ArmTexture);
    m = base;
    apply_material_override(m, override);
    EXPECT_EQ(m.armTexture, 1234u);
    EXPECT_EQ(m.metalness, 1.0f);  // the texture's metalness unscaled
    EXPECT_EQ(m.perceptualRoughness, 0.3f);
    // The base's own property mask is kept, not replaced by the override's.
    EXPECT_EQ(m.properties, 5u);

    override.set_properties(EMaterialProperty::Metalness);
    override.emissionTexture = 77;
    // set_properties adds to the mask: the metalness flagged earlier still applies after the
    // emission texture is added.
    override.set_properties(EMaterialProperty::EmissionTexture);
    m = base;
    apply_material_override(m, override);
    EXPECT_EQ(m.metalness, 0.2f);
    // Overriding the emission texture sets each emission channel to 1, as the ARM texture does for
    // metalness.
    EXPECT_EQ(m.emission.x, 1.0f);
    EXPECT_EQ(m.emission.z, 1.0f);
}

class GpuLightTest : public ::testing::Test {
protected:
    RecordingLogger log;
    EngineScope engine{&log};
};

TEST_F(GpuLightTest, EveryTypePacks) {
    LightAsset sun;
    sun.type = ELightType::Directional;
    sun.color = float3(1, 0.5f, 0.25f);
    sun.intensity = 4.0f;
    sun.data.directional.direction = float3(0, -2, 0);
    GpuLight r{};
    to_gpu_light(sun, r);
    // Directional is type 0; bit 8 comes with a shadowing light, since the spot with shadow off
    // packs as plain 2.
    EXPECT_EQ(at<uint32_t>(r, 0), 0u | 8u);
    EXPECT_EQ(at<float>(r, 4), 4.0f);
    // The stored radiance is colour times intensity: (1, 0.5, 0.25) × 4 = (4, 2, 1).
    EXPECT_EQ(at<float>(r, 8), 2.0f);
    EXPECT_EQ(at<float>(r, 12), 1.0f);
    // The direction (0, -2, 0) is normalised and reversed to (0, 1, 0).
    EXPECT_EQ(at<float>(r, 20), 1.0f);  // towards the light
    for (uint32_t o = 28; o < 64; ++o) EXPECT_EQ(byte_at(r, o), 0) << o;
    sun.data.directional.direction = float3(0, 0, 0);
    GpuLight zero{};
    to_gpu_light(sun, zero);
    // A zero direction is stored as 0 rather than as the NaN that normalising it would give.
    EXPECT_EQ(at<float>(zero, 20), 0.0f);

    LightAsset spot;
    spot.type = ELightType::Spot;
    spot.shadow = false;
    spot.data.spot.position = float3(1, 2, 3);
    spot.data.spot.range = 9.0f;
    spot.data.spot.direction = float3(0, 0, -5);
    spot.data.spot.innerAngle = 30.0f;
    spot.data.spot.outerAngle = 45.0f;
    r = GpuLight{};
    to_gpu_light(spot, r);
    EXPECT_EQ(at<uint32_t>(r, 0), 2u);
    // The spot direction (0, 0, -5) is normalised to z = -1; the position then starts at 28 and
    // the range sits at 40.
    EXPECT_EQ(at<float>(r, 24), -1.0f);
    EXPECT_EQ(at<float>(r, 28), 1.0f);
    EXPECT_EQ(at<float>(r, 40), 9.0f);
    // The cone angles are stored in radians: 30° is 0.5236 and 45° is 0.7854.
    EXPECT_FLOAT_EQ(at<float>(r, 44), 0.5235988f);
    EXPECT_FLOAT_EQ(at<float>(r, 48), 0.7853982f);

    LightAsset area;
    area.type = ELightType::Area;
    area.data.area.position = float3(4, 5, 6);
    area.data.area.range = 3.0f;
    r = GpuLight{};
    to_gpu_light(area, r);
    EXPECT_EQ(at<uint32_t>(r, 0), 3u | 8u);
    // The area light's position z is at 36, since x and y sit at 28 and 32.
    EXPECT_EQ(at<float>(r, 36), 6.0f);
    EXPECT_EQ(at<float>(r, 40), 0.0f);  // range is not carried
    EXPECT_TRUE(log.has("Rendering Scene: Light type not supported."));

    LightAsset unset;  // type never set: only radiance and shadow
    r = GpuLight{};
    to_gpu_light(unset, r);
    EXPECT_EQ(at<uint32_t>(r, 0), 8u);
    EXPECT_EQ(at<float>(r, 4), 1.0f);
}

TEST(GpuEnvMapTest, SettersWriteOnlyTheirBytes) {
    GpuEnvMap r{};
    gpu_env_map::set_parallax_mode(r, EEnvMapParallax::Box);
    gpu_env_map::set_tint(r, float3(1.0f, 0.5f, 0.0f));
    gpu_env_map::set_multiplier(r, 2.0f);
    gpu_env_map::set_rotation(r, 1.5f);
    gpu_env_map::set_parallax_world_position(r, float3(1, 2, 3));
    // Only the low byte of 0x105 is stored, as 5 at offset 42, and offset 43 stays 0.
    gpu_env_map::set_cdf_mip_level(r, 0x105);
    uint8_t sh[54];
    for (uint32_t i = 0; i < 54; ++i) sh[i] = static_cast<uint8_t>(i + 1);
    gpu_env_map::set_sh(r, sh);

    // The multiplier and the rotation are halves at offsets 0 and 2.
    EXPECT_EQ(half_to_float(at<uint16_t>(r, 0)), 2.0f);
    EXPECT_EQ(half_to_float(at<uint16_t>(r, 2)), 1.5f);
    EXPECT_EQ(byte_at(r, 4), 255);
    EXPECT_EQ(byte_at(r, 5), 127);
    EXPECT_EQ(byte_at(r, 6), 0);
    EXPECT_EQ(byte_at(r, 7), 1);  // kept by set_tint
    EXPECT_EQ(half_to_float(at<uint16_t>(r, 36)), 1.0f);
    EXPECT_EQ(half_to_float(at<uint16_t>(r, 40)), 3.0f);
    EXPECT_EQ(byte_at(r, 42), 5);
    EXPECT_EQ(byte_at(r, 43), 0);
    EXPECT_EQ(byte_at(r, 44), 1);
    // The 54 SH bytes occupy offsets 44 through 97, with zero bytes after them.
    EXPECT_EQ(byte_at(r, 97), 54);
    EXPECT_EQ(byte_at(r, 98), 0);
    EXPECT_EQ(byte_at(r, 99), 0);
    // Offsets 24 to 35 are not written by any of these setters.
    for (uint32_t o = 24; o < 36; ++o) EXPECT_EQ(byte_at(r, o), 0) << o;
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

TEST(SplatTintTest, ConstantTermAroundMinusSqrtPi) {
    uint16_t sh[48];
    // The values 0 to 1 in quarter steps repeat across all 48 halves.
    for (uint32_t i = 0; i < 48; ++i) sh[i] = float_to_half(0.25f * float(i % 5));
    uint16_t same[48];
    std::memcpy(same, sh, sizeof(sh));
    // A white tint leaves every coefficient within half precision of where it was.
    tint_splat_sh(same, float3(1, 1, 1));
    for (uint32_t i = 0; i < 48; ++i) EXPECT_NEAR(half_to_float(same[i]), half_to_float(sh[i]), 2e-3f) << i;
    tint_splat_sh(sh, float3(0, 0, 0));
    // A black tint sets the three constant terms, one per channel, to −√π and clears every
    // coefficient above them.
    for (uint32_t ch = 0; ch < 3; ++ch) EXPECT_NEAR(half_to_float(sh[ch]), -1.7724538f, 2e-3f);
    for (uint32_t i = 3; i < 48; ++i) EXPECT_EQ(half_to_float(sh[i]), 0.0f) << i;
}

}  // namespace
}  // namespace qel::test

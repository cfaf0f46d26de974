/*
 * Reads and writes single fields of the environment-map record by byte offset, converting floats
 * to and from stored halves or unorm bytes. Halves go through memcpy at fixed offsets, the tint
 * and parallax mode occupy bytes 4 to 7, and slots use named fields. Each setter touches only its
 * own bytes, so they can be called in any order.
 */
#include "render/scene/gpu_env_map.h"

#include <cstring>

#include "core/math/half.h"

namespace qel::gpu_env_map {
namespace {

// The record as bytes: the fields are addressed by their byte offsets.
uint8_t* bytes(GpuEnvMap& r) { return reinterpret_cast<uint8_t*>(&r); }
const uint8_t* bytes(const GpuEnvMap& r) { return reinterpret_cast<const uint8_t*>(&r); }

// The two bytes go through memcpy rather than a 16-bit pointer into the record, so any even offset
// can be written, including one in the middle of a named word.
void put_half(GpuEnvMap& r, uint32_t offset, float v) {
    const uint16_t h = float_to_half(v);
    std::memcpy(bytes(r) + offset, &h, 2);
}
float get_half(const GpuEnvMap& r, uint32_t offset) {
    uint16_t h;
    std::memcpy(&h, bytes(r) + offset, 2);
    return half_to_float(h);
}
// Writes three consecutive halves at offset, offset + 2 and offset + 4. The triples at 24, 30 and
// 36 straddle the named words; for example, extent z at 28 shares boxExtentZCaptureX with capture
// x at 30.
void put_half3(GpuEnvMap& r, uint32_t offset, float3 v) {
    put_half(r, offset, v.x);
    put_half(r, offset + 2, v.y);
    put_half(r, offset + 4, v.z);
}
float3 get_half3(const GpuEnvMap& r, uint32_t offset) {
    return float3(get_half(r, offset), get_half(r, offset + 2), get_half(r, offset + 4));
}

}  // namespace

void set_multiplier(GpuEnvMap& r, float v) { put_half(r, 0, v); }
float get_multiplier(const GpuEnvMap& r) { return get_half(r, 0); }
void set_rotation(GpuEnvMap& r, float radians) { put_half(r, 2, radians); }
float get_rotation(const GpuEnvMap& r) { return get_half(r, 2); }
void set_tint(GpuEnvMap& r, float3 t) {
    // unorm8 does not clamp. A channel of 0.5 stores 127 and reads back as about 0.498, while 1.2
    // wraps to 50.
    bytes(r)[4] = static_cast<uint8_t>(unorm8(t.x));
    bytes(r)[5] = static_cast<uint8_t>(unorm8(t.y));
    bytes(r)[6] = static_cast<uint8_t>(unorm8(t.z));
}
float3 get_tint(const GpuEnvMap& r) {
    return float3(bytes(r)[4] / 255.0f, bytes(r)[5] / 255.0f, bytes(r)[6] / 255.0f);
}
void set_parallax_mode(GpuEnvMap& r, EEnvMapParallax mode) { bytes(r)[7] = static_cast<uint8_t>(mode); }
EEnvMapParallax get_parallax_mode(const GpuEnvMap& r) { return static_cast<EEnvMapParallax>(bytes(r)[7]); }
void set_radiance_slot(GpuEnvMap& r, uint32_t slot) { r.radianceTexture = slot; }
void set_prefiltered_slot(GpuEnvMap& r, uint32_t slot) { r.prefilteredTexture = slot; }
void set_cdf_slot(GpuEnvMap& r, uint32_t slot) { r.cdfSlot = slot; }
void set_sampler_slot(GpuEnvMap& r, uint32_t slot) { r.samplerSlot = slot; }
void set_parallax_box_extent(GpuEnvMap& r, float3 v) { put_half3(r, 24, v); }
float3 get_parallax_box_extent(const GpuEnvMap& r) { return get_half3(r, 24); }
void set_parallax_capture_position(GpuEnvMap& r, float3 v) { put_half3(r, 30, v); }
float3 get_parallax_capture_position(const GpuEnvMap& r) { return get_half3(r, 30); }
void set_parallax_world_position(GpuEnvMap& r, float3 v) { put_half3(r, 36, v); }
float3 get_parallax_world_position(const GpuEnvMap& r) { return get_half3(r, 36); }
// Only byte 42 is written, so a level of 300 is stored as 44, and byte 43 keeps its value.
void set_cdf_mip_level(GpuEnvMap& r, uint32_t level) { bytes(r)[42] = static_cast<uint8_t>(level & 0xFFu); }
uint32_t get_cdf_mip_level(const GpuEnvMap& r) { return bytes(r)[42]; }
// Copies kShBytes starting at byte 44, ending at byte 98; src must provide at least 54 bytes.
void set_sh(GpuEnvMap& r, const void* src) { std::memcpy(bytes(r) + 44, src, kShBytes); }
void get_sh(const GpuEnvMap& r, void* dst) { std::memcpy(dst, bytes(r) + 44, kShBytes); }

}  // namespace qel::gpu_env_map

#pragma once
// Filling and reading the 384-byte camera record (shaders/shared/gpu_camera.h):
// pose, resolution and clip planes from a scene camera, lens, sensor and colour
// values from its camera profile, and the four matrices derived from them.
// Getters decode (halves to float, bit fields shifted down); setters encode
// their own field and leave every other field, matrices included, unchanged.
#include "asset_db/camera_profile.h"
#include "asset_db/scene_asset.h"
#include "render/scene/gpu_records.h"

namespace qel {

struct GpuViewport {
    uint32_t width;
    uint32_t height;
    float invWidth;
    float invHeight;
};

namespace gpu_camera {

// The profile a camera without one (or with one not loaded) renders with.
CameraProfileAsset default_profile();

// From `camera`, with its profile when that asset is loaded (its reference is
// camera.cameraProfileURI), else the default profile. Leaves the LUT and
// sampler slots as they were.
void set_defaults(const CameraAsset& camera, GpuCamera& record);
// Every field but lutSlot, samplerSlot and the reserved words; the clip
// planes as storable_clip_planes makes them (the caller warns).
void set_from_camera(const CameraAsset& camera, const CameraProfileAsset& profile, GpuCamera& record);
// The matrices from the stored rotation, fovY, planes and resolution.
void update_matrices(GpuCamera& record);

// (far/near - 1, 1, 1/near - 1/far, 1/far): linearise the reversed depth z of
// the projection, d / far = 1 / (x z + y) and 1 / d = z' z + w'.
float4 make_depth_params(float nearPlane, float farPlane);

// The clip planes as the record's halves can hold them, used for every field
// and matrix made from them: a plane past the largest finite half becomes
// 65504 (else it would be infinite and nothing drawn), a positive one that
// would round to zero the smallest positive normal half, 2^-14. A pair that
// is no range (near not positive, or far not past near once stored) becomes
// the nearest one that is: near 2^-14, far the next half past near.
struct ClipPlanes {
    float nearPlane = 0.0f;
    float farPlane = 0.0f;
    bool clamped = false;  // either plane moved
    bool invalid = false;  // moved because the pair was no range
};
ClipPlanes storable_clip_planes(float nearPlane, float farPlane);
// Samples per pixel as the record's 16 bits hold them: at most 65535.
uint32_t storable_spp(uint32_t spp);
float fov_from_focal_length(float focalLength, float sensorHeight);

uint2 get_resolution(const GpuCamera& r);
void set_resolution(GpuCamera& r, uint2 resolution);
GpuViewport get_viewport(const GpuCamera& r);
float2 get_near_far(const GpuCamera& r);
void set_near_far(GpuCamera& r, float2 nearFar);
float4 get_depth_params(const GpuCamera& r);
void set_depth_params(GpuCamera& r, float4 params);
float3 get_position(const GpuCamera& r);
void set_position(GpuCamera& r, float3 position);
quaternion get_rotation(const GpuCamera& r);
void set_rotation(GpuCamera& r, quaternion rotation);
uint16_t get_spp(const GpuCamera& r);
void set_spp(GpuCamera& r, uint32_t spp);
uint16_t get_frame_index(const GpuCamera& r);
void set_frame_index(GpuCamera& r, uint32_t frameIndex);
float get_fov_y(const GpuCamera& r);
void set_fov_y(GpuCamera& r, float fovY);
float get_pixel_spread_angle(const GpuCamera& r);
void set_pixel_spread_angle(GpuCamera& r, float angle);
bool get_denoise(const GpuCamera& r);
void set_denoise(GpuCamera& r, bool denoise);
uint32_t get_tone_mapper(const GpuCamera& r);
// Only the three tone-mapper bits change; larger values are cut to them.
void set_tone_mapper(GpuCamera& r, uint32_t toneMapper);
uint32_t get_anti_aliasing(const GpuCamera& r);
void set_anti_aliasing(GpuCamera& r, uint32_t antiAliasing);
uint32_t get_lut_slot(const GpuCamera& r);
void set_lut_slot(GpuCamera& r, uint32_t slot);
uint32_t get_sampler_slot(const GpuCamera& r);
void set_sampler_slot(GpuCamera& r, uint32_t slot);
uint32_t get_distortion_lut_slot(const GpuCamera& r);
void set_distortion_lut_slot(GpuCamera& r, uint32_t slot);
float2 get_lateral_scales(const GpuCamera& r);
void set_lateral_scales(GpuCamera& r, float2 scales);
float get_sensor_height(const GpuCamera& r);
void set_sensor_height(GpuCamera& r, float height);
float get_vignette_strength(const GpuCamera& r);
void set_vignette_strength(GpuCamera& r, float value);
float get_vignette_k1(const GpuCamera& r);
void set_vignette_k1(GpuCamera& r, float value);
float get_vignette_k2(const GpuCamera& r);
void set_vignette_k2(GpuCamera& r, float value);
float3 get_vignette_tint(const GpuCamera& r);
void set_vignette_tint(GpuCamera& r, float3 tint);
float get_base_iso(const GpuCamera& r);
void set_base_iso(GpuCamera& r, float value);
float get_min_iso(const GpuCamera& r);
void set_min_iso(GpuCamera& r, float value);
float get_max_iso(const GpuCamera& r);
void set_max_iso(GpuCamera& r, float value);
float get_iso(const GpuCamera& r);
void set_iso(GpuCamera& r, float value);
float get_noise_strength(const GpuCamera& r);
void set_noise_strength(GpuCamera& r, float value);
float get_aperture_f_stops(const GpuCamera& r);
void set_aperture_f_stops(GpuCamera& r, float value);
float get_shutter_speed(const GpuCamera& r);
void set_shutter_speed(GpuCamera& r, float value);
float get_exposure_compensation(const GpuCamera& r);
void set_exposure_compensation(GpuCamera& r, float value);
uint16_t get_sensor_resolution_y(const GpuCamera& r);
// A value above 0xFFFF is reported; its low 16 bits are stored.
void set_sensor_resolution_y(GpuCamera& r, uint32_t rows);

}  // namespace gpu_camera
}  // namespace qel

/*
 * Converts a camera asset and its profile into the packed GpuCamera record and reads the fields
 * back out. Most fields are half floats packed two to a 32-bit word, so each setter replaces only
 * its own 16 bits and keeps its neighbour. storable_clip_planes and storable_spp bring values into
 * what those 16 bits can hold. set_from_camera fills the record and calls update_matrices last,
 * because the matrices are built from the packed, rounded resolution, planes, rotation and field
 * of view, read back through the getters.
 */
#include "render/scene/gpu_camera.h"

#include <cmath>
#include <cstring>

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "core/math/half.h"
#include "core/math/matrix.h"
#include "core/math/scalar.h"
#include "core/math/transform.h"
#include "render/scene/lens_distortion.h"

namespace qel::gpu_camera {
namespace {

// These helpers read or replace one 16-bit half of a word; with_lo_half and with_hi_half keep the
// other half as it was.
float lo_half(uint32_t word) { return half_to_float(low_u16(word)); }
float hi_half(uint32_t word) { return half_to_float(high_u16(word)); }
uint32_t with_lo_half(uint32_t word, float v) { return set_low_u16(word, float_to_half(v)); }
uint32_t with_hi_half(uint32_t word, float v) { return set_high_u16(word, float_to_half(v)); }

}  // namespace

CameraProfileAsset default_profile() { return CameraProfileAsset(); }

// For n = 0.1 and f = 100 this gives (999, 1, 9.99, 0.01).
float4 make_depth_params(float n, float f) { return float4(f / n - 1.0f, 1.0f, 1.0f / n - 1.0f / f, 1.0f / f); }

ClipPlanes storable_clip_planes(float nearPlane, float farPlane) {
    constexpr float kLargestHalf = 65504.0f;
    constexpr float kSmallestNormalHalf = 6.103515625e-05f;  // 2^-14
    ClipPlanes p{nearPlane, farPlane, false, false};
    // Each plane is first rounded through a half. A value that becomes +infinity (for example 1e6)
    // turns into 65504, and a positive value that rounds to zero (for example 1e-8) turns into
    // 2^-14. Any other value is left alone and not marked as clamped.
    for (float* plane : {&p.nearPlane, &p.farPlane}) {
        const float stored = half_to_float(float_to_half(*plane));
        if (std::isinf(stored) && stored > 0.0f) *plane = kLargestHalf;
        else if (stored == 0.0f && *plane > 0.0f) *plane = kSmallestNormalHalf;
        else continue;
        p.clamped = true;
    }
    // The projection needs 0 < near < far as the halves hold them: a near
    // plane that is not positive becomes the smallest the half holds, a far
    // plane not past the near one the next half past it.
    if (!(p.nearPlane > 0.0f)) {
        p.nearPlane = kSmallestNormalHalf;
        p.invalid = true;
    }
    // Both planes are compared as the halves they will be stored as, so a far plane that differs
    // from the near plane only below half precision counts as equal.
    const float storedNear = half_to_float(float_to_half(p.nearPlane));
    if (!(half_to_float(float_to_half(p.farPlane)) > storedNear)) {
        // For example, near = far = 5 keeps the near plane and moves the far plane to the next
        // half, 5.00390625. A near plane of 70000 (already clamped to 65504) drops one step to
        // 65472, so the far plane can be 65504. A NaN plane also fails these comparisons and is
        // replaced.
        if (storedNear >= kLargestHalf) p.nearPlane = half_to_float(uint16_t(float_to_half(kLargestHalf) - 1u));
        p.farPlane = std::fmin(half_to_float(uint16_t(float_to_half(p.nearPlane) + 1u)), kLargestHalf);
        p.invalid = true;
    }
    p.clamped = p.clamped || p.invalid;
    return p;
}

// Only the upper bound is clamped; 0 passes through unchanged.
uint32_t storable_spp(uint32_t spp) { return spp > 0xFFFFu ? 0xFFFFu : spp; }

// Gives the vertical field of view in radians; a focal length of 50 over a sensor height of 24
// gives about 0.471.
float fov_from_focal_length(float focalLength, float sensorHeight) {
    return 2.0f * std::atan(sensorHeight / (2.0f * focalLength));
}

void set_defaults(const CameraAsset& camera, GpuCamera& record) {
    CameraProfileAsset profile = default_profile();
    const AssetRef ref = camera.cameraProfileURI;
    if (ref != 0) {
        AssetDB* db = Singleton<AssetDB>::get();
        if (db) {
            // This is the same profile lookup as in CameraSet::update_from_scene, made through
            // try_get_data; a zero ref or data that is too short keeps the default profile.
            const AssetParams* data = db->try_get_data(ref);
            if (data->data && data->size >= sizeof(CameraProfileAsset))
                std::memcpy(static_cast<void*>(&profile), data->data, sizeof(CameraProfileAsset));
        }
    }
    set_from_camera(camera, profile, record);
}

void set_from_camera(const CameraAsset& camera, const CameraProfileAsset& profile, GpuCamera& r) {
    const uint32_t width = camera.resolution.x;
    const uint32_t height = camera.resolution.y;
    // The inverse sizes are kept as full floats next to the size, which is packed at 16 bits per
    // side.
    r.invWidth = 1.0f / static_cast<float>(width);
    r.invHeight = 1.0f / static_cast<float>(height);
    r.widthHeight = pack_u16x2(width, height);

    const ClipPlanes planes = storable_clip_planes(camera.nearPlane, camera.farPlane);
    r.nearFar = pack_u16x2(float_to_half(planes.nearPlane), float_to_half(planes.farPlane));
    r.position = camera.position;
    set_rotation(r, camera.rotation);

    // Assigning the whole word puts spp in the low half and zero in the frame index in the high
    // half.
    r.sppFrameIndex = storable_spp(camera.spp);  // the frame index restarts at 0
    set_denoise(r, camera.denoise);
    set_anti_aliasing(r, static_cast<uint32_t>(camera.antiAliasing));
    set_tone_mapper(r, static_cast<uint32_t>(profile.colorManagement.toneMapper));

    // The distortion coefficients correct the pinhole field of view before it is stored; the pixel
    // spread angle further down uses this corrected value.
    const float fov0 = fov_from_focal_length(profile.lens.optical.focalLength, profile.sensor.sensorHeight);
    const float aspect = static_cast<float>(width) / static_cast<float>(height);
    const LensDistortion lens{profile.lens.distortion.k1, profile.lens.distortion.k2, profile.lens.distortion.k3};
    const float fov = lens.corrected_fov(aspect, fov0);
    set_fov_y(r, fov);

    set_sensor_height(r, profile.sensor.sensorHeight);
    set_sensor_resolution_y(r, profile.sensor.sensorResolutionY);

    const SensorExposureData& exposure = profile.sensor.exposure;
    // maxISO is capped at 65504 so it fits a half. The ISO is then clamped into [minISO, cap] and
    // kept at least 0.0009765625; for example, iso 100 with a range of 200 to 6400 stores 200.
    const float maxClamped = std::fmin(65504.0f, exposure.maxISO);
    set_base_iso(r, profile.sensor.noise.baseISO);
    set_min_iso(r, exposure.minISO);
    set_max_iso(r, maxClamped);
    set_iso(r, std::fmax(std::fmin(std::fmax(exposure.iso, exposure.minISO), maxClamped), 0.0009765625f));
    set_noise_strength(r, profile.sensor.noise.strength);
    // Negative aperture and shutter values are stored as zero.
    set_aperture_f_stops(r, std::fmax(profile.lens.aperture.apertureFStops, 0.0f));
    set_shutter_speed(r, std::fmax(exposure.shutterSpeed, 0.0f));
    set_exposure_compensation(r, exposure.exposureCompensation);

    const LensData& l = profile.lens;
    set_lateral_scales(r, float2(l.chromaticAberration.lateralRScale, l.chromaticAberration.lateralBScale));
    set_vignette_strength(r, l.vignette.strength);
    set_vignette_tint(r, l.vignette.tint);
    set_vignette_k1(r, l.vignette.k1);
    set_vignette_k2(r, l.vignette.k2);
    // The distortion slot always starts as none here; CameraSet assigns it from the texture
    // manager afterwards.
    r.distortionLutSlot = kGpuSlotNone;

    // The spread angle is computed in full float from the corrected fov, the aspect and the pixel
    // height before it is rounded to a half.
    set_pixel_spread_angle(r, scaled_angle_from_half_tan(fov, aspect, height));
    r.depthParams = make_depth_params(planes.nearPlane, planes.farPlane);
    update_matrices(r);
}

void update_matrices(GpuCamera& r) {
    const uint2 size = get_resolution(r);
    const float2 planes = get_near_far(r);
    // The view rotation carries no translation; the camera position is kept separately in the
    // record.
    r.viewRotation = float4x4_from_trs(float3(0.0f, 0.0f, 0.0f), get_rotation(r), float3(1.0f));
    // The projection is built from the half-rounded fov and planes, the same values the record
    // holds.
    r.projection = reversed_perspective_projection(get_fov_y(r), planes.x, planes.y,
                                                   static_cast<float>(size.x) / static_cast<float>(size.y));
    // viewRotation turns camera axes into world axes; a world offset reaches
    // the camera's frame through its transpose before the projection.
    r.viewProjection = float4x4_multiply(float4x4_transpose(r.viewRotation), r.projection);
    r.inverseViewProjection = float4x4_inverse(r.viewProjection);
}

uint2 get_resolution(const GpuCamera& r) { return uint2{low_u16(r.widthHeight), high_u16(r.widthHeight)}; }
// Only the size and the inverse sizes change; the projection keeps the old aspect until
// update_matrices runs.
void set_resolution(GpuCamera& r, uint2 s) {
    r.invWidth = 1.0f / static_cast<float>(s.x);
    r.invHeight = 1.0f / static_cast<float>(s.y);
    r.widthHeight = pack_u16x2(s.x, s.y);
}
GpuViewport get_viewport(const GpuCamera& r) {
    const uint2 s = get_resolution(r);
    return GpuViewport{s.x, s.y, r.invWidth, r.invHeight};
}
float2 get_near_far(const GpuCamera& r) { return float2(lo_half(r.nearFar), hi_half(r.nearFar)); }
void set_near_far(GpuCamera& r, float2 v) {
    // The planes go through the same clamp as in set_from_camera, so the stored planes are
    // positive and ordered as halves; depthParams and the matrices are not refreshed here.
    const ClipPlanes planes = storable_clip_planes(v.x, v.y);
    r.nearFar = pack_u16x2(float_to_half(planes.nearPlane), float_to_half(planes.farPlane));
}
float4 get_depth_params(const GpuCamera& r) { return r.depthParams; }
void set_depth_params(GpuCamera& r, float4 v) { r.depthParams = v; }
float3 get_position(const GpuCamera& r) { return r.position; }
void set_position(GpuCamera& r, float3 v) { r.position = v; }
quaternion get_rotation(const GpuCamera& r) {
    return quaternion(lo_half(r.rotationXY), hi_half(r.rotationXY), lo_half(r.rotationZW), hi_half(r.rotationZW));
}
void set_rotation(GpuCamera& r, quaternion q) {
    r.rotationXY = pack_u16x2(float_to_half(q.x), float_to_half(q.y));
    r.rotationZW = pack_u16x2(float_to_half(q.z), float_to_half(q.w));
}
uint16_t get_spp(const GpuCamera& r) { return low_u16(r.sppFrameIndex); }
// The frame index in the high half is kept; unlike set_from_camera, the value does not pass
// through storable_spp.
void set_spp(GpuCamera& r, uint32_t v) { r.sppFrameIndex = set_low_u16(r.sppFrameIndex, v); }
uint16_t get_frame_index(const GpuCamera& r) { return high_u16(r.sppFrameIndex); }
void set_frame_index(GpuCamera& r, uint32_t v) { r.sppFrameIndex = set_high_u16(r.sppFrameIndex, v); }
float get_fov_y(const GpuCamera& r) { return lo_half(r.fovYPixelSpread); }
void set_fov_y(GpuCamera& r, float v) { r.fovYPixelSpread = with_lo_half(r.fovYPixelSpread, v); }
float get_pixel_spread_angle(const GpuCamera& r) { return hi_half(r.fovYPixelSpread); }
void set_pixel_spread_angle(GpuCamera& r, float v) { r.fovYPixelSpread = with_hi_half(r.fovYPixelSpread, v); }
// Denoise is bit 0 of flags; the setter keeps the other flag bits.
bool get_denoise(const GpuCamera& r) { return (r.flags & 1u) != 0; }
void set_denoise(GpuCamera& r, bool v) { r.flags = (r.flags & ~1u) | (v ? 1u : 0u); }
uint32_t get_tone_mapper(const GpuCamera& r) { return r.modes & kCameraToneMapperMask; }
void set_tone_mapper(GpuCamera& r, uint32_t v) {
    // Masked to its own three bits: a wider value would spill into the anti-aliasing bits.
    r.modes = (r.modes & ~kCameraToneMapperMask) | (v & kCameraToneMapperMask);
}
uint32_t get_anti_aliasing(const GpuCamera& r) {
    return (r.modes & kCameraAntiAliasingMask) >> kCameraAntiAliasingShift;
}
void set_anti_aliasing(GpuCamera& r, uint32_t v) {
    // The value is shifted before it is masked, so bits above the anti-aliasing field are dropped
    // instead of reaching neighbouring bits.
    r.modes = (r.modes & ~kCameraAntiAliasingMask) | ((v << kCameraAntiAliasingShift) & kCameraAntiAliasingMask);
}
uint32_t get_lut_slot(const GpuCamera& r) { return r.lutSlot; }
void set_lut_slot(GpuCamera& r, uint32_t v) { r.lutSlot = v; }
uint32_t get_sampler_slot(const GpuCamera& r) { return r.samplerSlot; }
void set_sampler_slot(GpuCamera& r, uint32_t v) { r.samplerSlot = v; }
uint32_t get_distortion_lut_slot(const GpuCamera& r) { return r.distortionLutSlot; }
void set_distortion_lut_slot(GpuCamera& r, uint32_t v) { r.distortionLutSlot = v; }
float2 get_lateral_scales(const GpuCamera& r) { return float2(lo_half(r.lateralRB), hi_half(r.lateralRB)); }
void set_lateral_scales(GpuCamera& r, float2 v) {
    r.lateralRB = pack_u16x2(float_to_half(v.x), float_to_half(v.y));
}
float get_sensor_height(const GpuCamera& r) { return lo_half(r.sensorHeightVignette); }
void set_sensor_height(GpuCamera& r, float v) { r.sensorHeightVignette = with_lo_half(r.sensorHeightVignette, v); }
float get_vignette_strength(const GpuCamera& r) { return hi_half(r.sensorHeightVignette); }
void set_vignette_strength(GpuCamera& r, float v) {
    r.sensorHeightVignette = with_hi_half(r.sensorHeightVignette, v);
}
float get_vignette_k1(const GpuCamera& r) { return hi_half(r.vignetteTintBK1); }
void set_vignette_k1(GpuCamera& r, float v) { r.vignetteTintBK1 = with_hi_half(r.vignetteTintBK1, v); }
float get_vignette_k2(const GpuCamera& r) { return lo_half(r.vignetteK2BaseIso); }
void set_vignette_k2(GpuCamera& r, float v) { r.vignetteK2BaseIso = with_lo_half(r.vignetteK2BaseIso, v); }
float3 get_vignette_tint(const GpuCamera& r) {
    return float3(lo_half(r.vignetteTintRG), hi_half(r.vignetteTintRG), lo_half(r.vignetteTintBK1));
}
void set_vignette_tint(GpuCamera& r, float3 v) {
    r.vignetteTintRG = pack_u16x2(float_to_half(v.x), float_to_half(v.y));
    // Blue goes in the low half of the word whose high half holds k1, so writing the tint keeps
    // k1, and set_vignette_k1 keeps blue.
    r.vignetteTintBK1 = with_lo_half(r.vignetteTintBK1, v.z);
}
float get_base_iso(const GpuCamera& r) { return hi_half(r.vignetteK2BaseIso); }
void set_base_iso(GpuCamera& r, float v) { r.vignetteK2BaseIso = with_hi_half(r.vignetteK2BaseIso, v); }
float get_min_iso(const GpuCamera& r) { return lo_half(r.minMaxIso); }
void set_min_iso(GpuCamera& r, float v) { r.minMaxIso = with_lo_half(r.minMaxIso, v); }
float get_max_iso(const GpuCamera& r) { return hi_half(r.minMaxIso); }
void set_max_iso(GpuCamera& r, float v) { r.minMaxIso = with_hi_half(r.minMaxIso, v); }
float get_iso(const GpuCamera& r) { return lo_half(r.isoNoise); }
void set_iso(GpuCamera& r, float v) { r.isoNoise = with_lo_half(r.isoNoise, v); }
float get_noise_strength(const GpuCamera& r) { return hi_half(r.isoNoise); }
void set_noise_strength(GpuCamera& r, float v) { r.isoNoise = with_hi_half(r.isoNoise, v); }
float get_aperture_f_stops(const GpuCamera& r) { return lo_half(r.apertureShutter); }
void set_aperture_f_stops(GpuCamera& r, float v) { r.apertureShutter = with_lo_half(r.apertureShutter, v); }
float get_shutter_speed(const GpuCamera& r) { return hi_half(r.apertureShutter); }
void set_shutter_speed(GpuCamera& r, float v) { r.apertureShutter = with_hi_half(r.apertureShutter, v); }
float get_exposure_compensation(const GpuCamera& r) { return lo_half(r.exposureSensorRows); }
void set_exposure_compensation(GpuCamera& r, float v) {
    r.exposureSensorRows = with_lo_half(r.exposureSensorRows, v);
}
uint16_t get_sensor_resolution_y(const GpuCamera& r) { return high_u16(r.exposureSensorRows); }
void set_sensor_resolution_y(GpuCamera& r, uint32_t rows) {
    // A row count over 0xFFFF is reported through the assertion before the store.
    if (rows > 0xFFFFu)
        QEL_ASSERT_MSG("set_sensor_resolution_y: %u photosite rows does not fit the 16 bit slot.", rows);
    r.exposureSensorRows = set_high_u16(r.exposureSensorRows, rows);
}

}  // namespace qel::gpu_camera

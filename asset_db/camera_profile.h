#pragma once
// The physical camera behind a scene camera: lens, sensor and colour management,
// with their defaults, and the camera-profile JSON file that holds them.
#include <cstdint>

#include "core/allocator.h"
#include "core/math/types.h"
#include "core/string.h"
#include "core/string_cache.h"

namespace qel {

enum class EToneMapper : uint32_t { Off = 0, Reinhard = 1, Neutral = 2, ACES_1_3 = 3, LUT = 4 };

struct LensOpticalData {
    // Millimetres; 24 / (2 tan 30 deg): a 60 deg vertical field of view on the default sensor.
    float focalLength = 20.784609690826528f;
};

struct LensDistortionData {
    float k1 = 0.0f;
    float k2 = 0.0f;
    float k3 = 0.0f;
    // Reference of the distortion lookup texture built by the loader; never in the file.
    uint64_t distortionLUT = 0;
};

struct ChromaticAberrationData {
    float lateralRScale = 0.0f;
    float lateralBScale = 0.0f;
};

struct LensVignetteData {
    float strength = 0.0f;
    float k1 = 0.0f;
    float k2 = 0.0f;
    float3 tint = {1.0f, 1.0f, 1.0f};
};

struct LensApertureData {
    float apertureFStops = 4.0f;  // focal length over entrance pupil diameter
};

struct LensData {
    LensOpticalData optical;
    LensDistortionData distortion;
    ChromaticAberrationData chromaticAberration;
    LensVignetteData vignette;
    LensApertureData aperture;
};

struct SensorExposureData {
    float iso = 32000.0f;  // 0 switches the noise simulation off
    float minISO = 50.0f;
    float maxISO = 51200.0f;
    float shutterSpeed = 1.0f / 24.0f;  // seconds
    float exposureCompensation = 0.0f;  // stops; positive brightens
};

struct SensorNoiseData {
    float baseISO = 100.0f;  // lowest native sensitivity
    float strength = 0.0f;
};

struct SensorData {
    float sensorHeight = 24.0f;  // millimetres
    uint32_t sensorResolutionY = 1440;
    SensorExposureData exposure;
    SensorNoiseData noise;
};

struct ColorManagementData {
    EToneMapper toneMapper = EToneMapper::Off;
    // The lookup-table file used with LUT; the loader replaces it by the table's asset reference.
    StringId lutURI = 0;
};

struct CameraProfileAsset {
    LensData lens;
    SensorData sensor;
    ColorManagementData colorManagement;
};

// "none", "reinhard", "neutral", "aces_1_3", "lut"; another value is reported on
// the assertion channel and gives "unknown".
const char* tone_map_type_to_string(EToneMapper toneMapper);
// Exact comparison; any other text, "none" included, gives Off.
EToneMapper tone_map_type_from_string(const char* text, uint32_t length);

// Reads `length` bytes of camera-profile JSON into `profile`; keys that are absent
// or of another form leave their fields as they were. False, with the profile
// untouched, for a text that is not JSON or whose root is not an object; false
// too (logged) when the LUT's name could not be stored, with the lens and
// sensor already read.
bool import_camera_profile_json(const char* text, uint64_t length, CameraProfileAsset& profile);
bool parse_camera_profile_json(const char* text, uint64_t length, CameraProfileAsset& profile, Allocator* scratch);

// Serialises every field (pretty: four-space indentation); "lut_uri" only with
// the LUT tone mapper. Refuses, with a logged error and `out` unchanged, a
// profile holding a NaN or infinite number.
bool write_camera_profile_json(const CameraProfileAsset& profile, String& out, bool pretty);

// write_camera_profile_json into the file at `path`, replacing it only when the
// whole text was written.
bool write_camera_profile_json_file(const CameraProfileAsset& profile, const char* path, bool pretty);

}  // namespace qel

// The camera profile: lens, sensor and colour management records, and the
// profile asset with its field-of-view helpers.
#include <cmath>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "asset_db/camera_profile.h"
#include "python/sdk/bindings.h"
#include "python/sdk/property_helpers.h"
#include "python/sdk/text_format.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace qel::sdk {

namespace {

// Exposes the camera profile records to Python as nested classes, each with default construction
// and read/write fields, with the asset at the top holding the lens, sensor and colour management
// records. Two free functions convert between the lens focal length and a vertical field of view
// through the sensor height. They use fov = 2·atan(h / 2f) and its inverse f = h / (2·tan(fov /
// 2)), and are attached to the asset as methods. The profile enums are bound first and the profile
// file helpers last, both through functions declared elsewhere.
float profile_fov_y(const CameraProfileAsset& profile) {
    // Only the focal length and the sensor height take part. Both are read in millimetres, so
    // their ratio has no unit.
    const float f = profile.lens.optical.focalLength;
    // d is twice the focal length. With focal length 50 and sensor height 24, the ratio below is
    // 24 / 100 = 0.24.
    const float d = f + f;
    const float q = profile.sensor.sensorHeight / d;
    // atan(0.24) ≈ 0.2355 is the half-angle from the lens axis to the sensor edge. A focal length
    // of zero makes q infinite for a positive height, which gives a half-angle of π/2. Zero height
    // over zero focal length gives NaN.
    const float a = std::atan(q);
    // Doubling the half-angle gives the full vertical angle: 0.4711 rad, about 27°, in the
    // example.
    return a + a;
}

void profile_set_fov_y(CameraProfileAsset& profile, float fovY) {
    // Inverts profile_fov_y. For 0.4711 rad the half-angle is 0.2355 and its tangent is 0.24.
    const float x = fovY * 0.5f;
    const float t = std::tan(x);
    // focal = 24 / (0.24 + 0.24) = 50, which recovers the example. The sensor height is left
    // unchanged, so a later fov_y returns the requested angle within float rounding for angles
    // between 0 and π. An angle of 0 divides by zero and yields an infinite focal length for a
    // positive height.
    profile.lens.optical.focalLength = profile.sensor.sensorHeight / (t + t);
}

// Prints only the focal length, the sensor height and the tone mapper. The distortion, aberration,
// vignette, aperture, exposure and noise records are left out of the text.
std::string profile_repr(const CameraProfileAsset& profile) {
    return "CameraProfileAsset(focalLength=" + general_text(profile.lens.optical.focalLength) +
           ", sensorHeight=" + general_text(profile.sensor.sensorHeight) +
           ", toneMapper=" + tone_map_type_to_string(profile.colorManagement.toneMapper) + ")";
}

}  // namespace

void bind_camera_profile_asset(nb::module_& m) {
    // Registers EToneMapper and the other profile enums before any class whose fields hold them.
    bind_camera_profile_enums(m);

    // nanobind's def_rw hands nested records back by internal reference. Chained assignments such
    // as profile.lens.optical.focalLength = 35 therefore write into the owning asset rather than
    // into a copy.
    nb::class_<LensOpticalData> optical(m, "LensOpticalData", "Lens optical settings of the camera profile.");
    def_default_init(optical, "Construct default-initialized lens optical settings.");
    optical.def_rw("focalLength", &LensOpticalData::focalLength, "Focal length, in millimeters.");

    nb::class_<LensDistortionData> distortion(m, "LensDistortionData", "Lens distortion (radial k1..k3).");
    def_default_init(distortion, "Construct default-initialized lens distortion settings.");
    distortion.def_rw("k1", &LensDistortionData::k1, "Radial lens distortion coefficient k1.");
    distortion.def_rw("k2", &LensDistortionData::k2, "Radial lens distortion coefficient k2.");
    distortion.def_rw("k3", &LensDistortionData::k3, "Radial lens distortion coefficient k3.");

    nb::class_<ChromaticAberrationData> aberration(m, "ChromaticAberrationData",
                                                   "Chromatic aberration settings of the lens.");
    def_default_init(aberration, "Construct default-initialized chromatic aberration settings.");
    aberration.def_rw("lateralRScale", &ChromaticAberrationData::lateralRScale,
                      "Lateral chromatic aberration scale for the red channel.");
    aberration.def_rw("lateralBScale", &ChromaticAberrationData::lateralBScale,
                      "Lateral chromatic aberration scale for the blue channel.");

    nb::class_<LensVignetteData> vignette(m, "LensVignetteData", "Vignetting settings of the lens.");
    def_default_init(vignette, "Construct default-initialized vignetting settings.");
    vignette.def_rw("tint", &LensVignetteData::tint,
                    "Vignette chromatic tint color (RGB). Realistic values are close to cyan.");
    vignette.def_rw("strength", &LensVignetteData::strength, "Controls the strength vignette effect.");
    vignette.def_rw("k1", &LensVignetteData::k1, "Achromatic barrel occlusion, radial polynomial coefficient 1.");
    vignette.def_rw("k2", &LensVignetteData::k2, "Achromatic barrel occlusion, radial polynomial coefficient 2.");

    nb::class_<LensApertureData> aperture(m, "LensApertureData", "Aperture settings of the lens.");
    def_default_init(aperture, "Construct default-initialized aperture settings.");
    aperture.def_rw("apertureFStops", &LensApertureData::apertureFStops,
                    "Aperture in f-stops, the ratio of the focal length to the entrance pupil diameter.");

    // Each field is one of the five lens records registered above, reached as lens.optical,
    // lens.distortion and so on.
    nb::class_<LensData> lens(m, "LensData", "Lens settings of the camera profile.");
    def_default_init(lens, "Construct default-initialized lens settings.");
    lens.def_rw("optical", &LensData::optical, "Optical parameters of the lens system.");
    lens.def_rw("distortion", &LensData::distortion, "Lens distortion settings.");
    lens.def_rw("chromaticAberration", &LensData::chromaticAberration, "Chromatic aberration settings.");
    lens.def_rw("vignette", &LensData::vignette, "Vignetting settings.");
    lens.def_rw("aperture", &LensData::aperture, "Aperture settings.");

    nb::class_<SensorExposureData> exposure(m, "SensorExposureData", "Exposure settings of the sensor.");
    def_default_init(exposure, "Construct default-initialized sensor exposure settings.");
    exposure.def_rw("iso", &SensorExposureData::iso,
                    "Shot sensitivity, in ISO. 0 disables the sensor noise simulation.");
    exposure.def_rw("minISO", &SensorExposureData::minISO, "Lowest selectable sensitivity of the body.");
    exposure.def_rw("maxISO", &SensorExposureData::maxISO, "Highest selectable sensitivity of the body.");
    exposure.def_rw("shutterSpeed", &SensorExposureData::shutterSpeed,
                    "Time the sensor integrates light for, in seconds.");
    exposure.def_rw("exposureCompensation", &SensorExposureData::exposureCompensation,
                    "Stop offset applied on top of the physical exposure, positive values brighten the image.");

    nb::class_<SensorNoiseData> noise(m, "SensorNoiseData", "Noise model settings of the sensor.");
    def_default_init(noise, "Construct default-initialized sensor noise settings.");
    noise.def_rw("baseISO", &SensorNoiseData::baseISO,
                 "Lowest native sensitivity of the sensor, anchors the noise model.");
    noise.def_rw("strength", &SensorNoiseData::strength, "Artistic scale on the physical noise amplitude.");

    // sensorHeight is the value both field-of-view helpers use. Changing it changes fov_y without
    // touching the focal length.
    nb::class_<SensorData> sensor(m, "SensorData", "Sensor settings of the camera profile.");
    def_default_init(sensor, "Construct default-initialized sensor settings.");
    sensor.def_rw("sensorHeight", &SensorData::sensorHeight, "Physical sensor height, in millimeters.");
    sensor.def_rw("sensorResolutionY", &SensorData::sensorResolutionY, "Vertical resolution of the sensor.");
    sensor.def_rw("exposure", &SensorData::exposure, "Exposure settings.");
    sensor.def_rw("noise", &SensorData::noise, "Noise model settings.");

    nb::class_<ColorManagementData> color(m, "ColorManagementData",
                                          "Color management settings of the camera profile.");
    def_default_init(color, "Construct default-initialized color management settings.");
    color.def_rw("toneMapper", &ColorManagementData::toneMapper, "Tone mapping operator applied to the final image.");
    // The accessor returns a reference to the stored StringId, so def_text reads and replaces the
    // string inside this record rather than in a copy.
    def_text(color, "lutURI", [](ColorManagementData& o) -> StringId& { return o.lutURI; },
             "Look up table to be used for tone mapping and grading.");

    nb::class_<CameraProfileAsset> profile(m, "CameraProfileAsset",
                                           "Optical and imaging settings of a camera, stored as a reusable asset.");
    def_default_init(profile, "Construct a default-initialized camera profile asset.");
    profile.def_rw("lens", &CameraProfileAsset::lens, "Lens optical settings.");
    profile.def_rw("sensor", &CameraProfileAsset::sensor, "Sensor settings.");
    profile.def_rw("colorManagement", &CameraProfileAsset::colorManagement, "Color management settings.");
    // fov_y is not a stored field. It is recomputed from the focal length and sensor height on
    // each call.
    profile.def("fov_y", &profile_fov_y,
                "Vertical field of view, in radians, derived from the lens focal length and the sensor height.");
    // set_fov_y writes only lens.optical.focalLength. The Python keyword argument is named fov_y.
    profile.def("set_fov_y", &profile_set_fov_y, "fov_y"_a,
                "Set the vertical field of view, in radians, by deriving the equivalent lens focal length for the "
                "profile's sensor height.");
    profile.def("__repr__", &profile_repr);

    // Called after CameraProfileAsset is registered, so anything it binds can refer to the asset
    // class.
    bind_camera_profile_files(m);
}

}  // namespace qel::sdk

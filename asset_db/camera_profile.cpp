/*
 * Reads and writes camera-profile JSON. The parse path looks up the "lens", "sensor" and
 * "color_management" sections, reads each one only when it is an object, and copies each member it
 * finds into the matching field. The write path builds a document on a scratch linear allocator,
 * holding "version" 1 and all three sections, and then serialises it. Tone mappers are turned into
 * text and back through one table indexed by the enum value. The LUT name is stored as an interned
 * StringId, so nothing points into the parsed document once it is freed.
 */
#include "asset_db/camera_profile.h"

#include <cstring>

#include "asset_db/json.h"
#include "core/linear_allocator.h"
#include "core/log.h"

namespace qel {

namespace {

constexpr const char* kTag = "CameraProfileAsset";
constexpr const char* kParserTag = "CameraProfileAssetParser:";

// The table is indexed by EToneMapper value, so its order must match the enum (Off = 0 up to LUT =
// 4); "none" stands for Off.
const char* const kToneMappers[] = {"none", "reinhard", "neutral", "aces_1_3", "lut"};

// The section under `name` when it is an object.
const JsonValue* section(const JsonValue& object, const char* name) {
    // A missing member, or one of another type, gives null, so the caller skips the whole section
    // and all its fields keep their values.
    const JsonValue* value = json_find_member(object, name);
    return value && value->IsObject() ? value : nullptr;
}

void read_lens_json(const JsonValue& lens, LensData& out) {
    json_get_member(lens, "focal_length", out.optical.focalLength);
    if (const JsonValue* s = section(lens, "distortion")) {
        json_get_member(*s, "k1", out.distortion.k1);
        json_get_member(*s, "k2", out.distortion.k2);
        json_get_member(*s, "k3", out.distortion.k3);
    }
    if (const JsonValue* s = section(lens, "chromatic_aberration")) {
        json_get_member(*s, "lateral_r_scale", out.chromaticAberration.lateralRScale);
        json_get_member(*s, "lateral_b_scale", out.chromaticAberration.lateralBScale);
    }
    if (const JsonValue* s = section(lens, "vignette")) {
        json_get_member(*s, "strength", out.vignette.strength);
        json_get_member(*s, "k1", out.vignette.k1);
        json_get_member(*s, "k2", out.vignette.k2);
        json_get_member(*s, "tint", out.vignette.tint);
    }
    if (const JsonValue* s = section(lens, "aperture")) json_get_member(*s, "f_stops", out.aperture.apertureFStops);
}

void read_sensor_json(const JsonValue& sensor, SensorData& out) {
    json_get_member(sensor, "height", out.sensorHeight);
    json_get_member(sensor, "resolution_y", out.sensorResolutionY);
    if (const JsonValue* s = section(sensor, "exposure")) {
        json_get_member(*s, "iso", out.exposure.iso);
        json_get_member(*s, "min_iso", out.exposure.minISO);
        json_get_member(*s, "max_iso", out.exposure.maxISO);
        json_get_member(*s, "shutter_speed", out.exposure.shutterSpeed);
        json_get_member(*s, "exposure_compensation", out.exposure.exposureCompensation);
    }
    if (const JsonValue* s = section(sensor, "noise")) {
        json_get_member(*s, "base_iso", out.noise.baseISO);
        json_get_member(*s, "strength", out.noise.strength);
    }
}

// False when the LUT's name could not be stored.
bool read_color_management_json(const JsonValue& colorManagement, ColorManagementData& out) {
    const char* text = nullptr;
    uint32_t length = 0;
    // With no tone_mapper member, both the tone mapper and lutURI stay as they were.
    if (!json_get_member(colorManagement, "tone_mapper", text, length)) return true;
    const EToneMapper toneMapper = tone_map_type_from_string(text, length);
    // An unknown name gives Off, so a misspelt mapper switches tone mapping off instead of keeping
    // the earlier value.
    if (toneMapper != EToneMapper::LUT) {
        out.toneMapper = toneMapper;
        return true;
    }
    const char* uri = nullptr;
    uint32_t uriLength = 0;
    // LUT without a lut_uri falls back to Off; this is logged as a warning, not treated as a
    // failure.
    if (!json_get_member(colorManagement, "lut_uri", uri, uriLength)) {
        QEL_LOG_WARNING(kParserTag, "The camera profile specified a LUT as a tonemapper without an URI.");
        out.toneMapper = EToneMapper::Off;
        return true;
    }
    // An empty lut_uri is not interned and stores 0. A nonzero length for which intern_string
    // returns 0 is taken as out of memory.
    const StringId lut = uriLength ? intern_string(uri, uriLength) : 0;
    if (uriLength && lut == 0) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading a camera profile: no room for its LUT name (%u bytes).",
                      uriLength);
        return false;
    }
    // Both fields are set only after interning succeeds, so a failure leaves the colour management
    // as it was.
    out.toneMapper = EToneMapper::LUT;
    out.lutURI = lut;
    return true;
}

void write_lens_json(const LensData& lens, JsonValue& object, JsonAllocator& allocator) {
    json_add_member(object, "focal_length", lens.optical.focalLength, allocator);
    // Every section is written whole, defaults included, so reading a written file back sets every
    // field except distortionLUT, which is never written.
    JsonValue distortion(rapidjson::kObjectType);
    json_add_member(distortion, "k1", lens.distortion.k1, allocator);
    json_add_member(distortion, "k2", lens.distortion.k2, allocator);
    json_add_member(distortion, "k3", lens.distortion.k3, allocator);
    json_add_member(object, "distortion", distortion, allocator);
    JsonValue aberration(rapidjson::kObjectType);
    json_add_member(aberration, "lateral_r_scale", lens.chromaticAberration.lateralRScale, allocator);
    json_add_member(aberration, "lateral_b_scale", lens.chromaticAberration.lateralBScale, allocator);
    json_add_member(object, "chromatic_aberration", aberration, allocator);
    JsonValue vignette(rapidjson::kObjectType);
    json_add_member(vignette, "strength", lens.vignette.strength, allocator);
    json_add_member(vignette, "k1", lens.vignette.k1, allocator);
    json_add_member(vignette, "k2", lens.vignette.k2, allocator);
    json_add_member(vignette, "tint", lens.vignette.tint, allocator);
    json_add_member(object, "vignette", vignette, allocator);
    JsonValue aperture(rapidjson::kObjectType);
    json_add_member(aperture, "f_stops", lens.aperture.apertureFStops, allocator);
    json_add_member(object, "aperture", aperture, allocator);
}

void write_sensor_json(const SensorData& sensor, JsonValue& object, JsonAllocator& allocator) {
    json_add_member(object, "height", sensor.sensorHeight, allocator);
    json_add_member(object, "resolution_y", sensor.sensorResolutionY, allocator);
    JsonValue exposure(rapidjson::kObjectType);
    json_add_member(exposure, "iso", sensor.exposure.iso, allocator);
    json_add_member(exposure, "min_iso", sensor.exposure.minISO, allocator);
    json_add_member(exposure, "max_iso", sensor.exposure.maxISO, allocator);
    json_add_member(exposure, "shutter_speed", sensor.exposure.shutterSpeed, allocator);
    json_add_member(exposure, "exposure_compensation", sensor.exposure.exposureCompensation, allocator);
    json_add_member(object, "exposure", exposure, allocator);
    JsonValue noise(rapidjson::kObjectType);
    json_add_member(noise, "base_iso", sensor.noise.baseISO, allocator);
    json_add_member(noise, "strength", sensor.noise.strength, allocator);
    json_add_member(object, "noise", noise, allocator);
}

void write_color_management_json(const ColorManagementData& colorManagement, JsonValue& object,
                                 JsonAllocator& allocator) {
    // lut_uri is written only with LUT. Reading LUT back without lut_uri would turn it into Off,
    // so these two members must stay together.
    json_add_member(object, "tone_mapper", tone_map_type_to_string(colorManagement.toneMapper), allocator);
    if (colorManagement.toneMapper == EToneMapper::LUT)
        json_add_member(object, "lut_uri", lookup_string(colorManagement.lutURI), allocator);
}

}  // namespace

const char* tone_map_type_to_string(EToneMapper toneMapper) {
    const uint32_t value = static_cast<uint32_t>(toneMapper);
    // 5 is the table's length. Values 0 to 4 index it directly; any larger value reaches the
    // assertion and gives "unknown".
    if (value < 5) return kToneMappers[value];
    QEL_ASSERT_MSG("tone_map_type_to_string: Unkown tone mapper type %d", static_cast<int>(value));
    return "unknown";
}

EToneMapper tone_map_type_from_string(const char* text, uint32_t length) {
    if (text == nullptr) return EToneMapper::Off;
    // The loop starts at 1, so "none" is never matched, but unmatched text returns Off anyway. For
    // example, "lut" with length 3 matches index 4 and gives LUT; "LUT" matches nothing and gives
    // Off.
    for (uint32_t i = 1; i < 5; ++i)
        if (length == std::strlen(kToneMappers[i]) && std::memcmp(text, kToneMappers[i], length) == 0)
            return static_cast<EToneMapper>(i);
    return EToneMapper::Off;
}

bool parse_camera_profile_json(const char* text, uint64_t length, CameraProfileAsset& profile, Allocator* scratch) {
    JsonAllocator allocator(scratch);
    JsonDocument document(&allocator);
    if (!json_parse_object(document, text, length, kTag)) return false;
    if (const JsonValue* lens = section(document, "lens")) read_lens_json(*lens, profile.lens);
    if (const JsonValue* sensor = section(document, "sensor")) read_sensor_json(*sensor, profile.sensor);
    // The colour section's result becomes the function's result; the lens and sensor readers
    // cannot fail.
    if (const JsonValue* color = section(document, "color_management"))
        return read_color_management_json(*color, profile.colorManagement);
    return true;
}

bool import_camera_profile_json(const char* text, uint64_t length, CameraProfileAsset& profile) {
    // The scope's scratch allocator backs the whole parsed document and is released when the scope
    // ends, after parsing has copied every value out.
    LinearAllocatorScope scope;
    if (!scope.allocator()) {
        QEL_LOG_ERROR(kTag, "Cannot read a camera profile: the calling thread has no scratch allocator.");
        return false;
    }
    return parse_camera_profile_json(text, length, profile, scope.allocator());
}

bool write_camera_profile_json(const CameraProfileAsset& profile, String& out, bool pretty) {
    LinearAllocatorScope scope;
    if (!scope.allocator()) {
        QEL_LOG_ERROR(kTag, "Cannot write a camera profile: the calling thread has no scratch allocator.");
        return false;
    }
    JsonAllocator allocator(scope.allocator());
    JsonDocument document(&allocator);
    document.SetObject();
    // "version" is written, but the reader never checks it.
    json_add_member(document, "version", 1u, allocator);
    JsonValue lens(rapidjson::kObjectType);
    write_lens_json(profile.lens, lens, allocator);
    json_add_member(document, "lens", lens, allocator);
    JsonValue sensor(rapidjson::kObjectType);
    write_sensor_json(profile.sensor, sensor, allocator);
    json_add_member(document, "sensor", sensor, allocator);
    JsonValue color(rapidjson::kObjectType);
    write_color_management_json(profile.colorManagement, color, allocator);
    json_add_member(document, "color_management", color, allocator);
    // Allocation failures while building are checked once, through the allocator's flag, after the
    // whole document is built. The failure is logged and also recorded with
    // set_json_write_failure.
    if (allocator.failed()) {
        QEL_LOG_ERROR(kTag, "Cannot write the camera profile: %s", kJsonTooLargeText);
        set_json_write_failure(true, "%s", kJsonTooLargeText);
        return false;
    }
    // The scratch scope is still open here, because the document's nodes live on it until the text
    // is produced.
    return json_write(document, pretty, out, kTag);
}

bool write_camera_profile_json_file(const CameraProfileAsset& profile, const char* path, bool pretty) {
    // The text comes from write_camera_profile_json, passed to json_write_file, so the file path
    // has the same scratch-allocator and number checks as writing to a string.
    return json_write_file(profile, write_camera_profile_json, path, pretty, kTag);
}

}  // namespace qel

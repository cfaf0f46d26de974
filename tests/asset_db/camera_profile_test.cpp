/*
 * Tests the camera profile's JSON form. The default profile must match a stored file, and every
 * field written must survive a read back in both pretty and compact layouts. The reader skips
 * members of the wrong type and keeps what the profile already held, while a failed parse logs one
 * error and changes nothing. Tone mapper names map to and from enum values, and the file writer
 * refuses an infinite value without touching the file already on disk. Profiles are serialised
 * through the fixture's `write` into a String on the fixture allocator and parsed back with
 * `read`. Log lines captured by the fixture are checked for exact level, tag and text.
 */
#include "asset_db/camera_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "asset_test_env.h"
#include "core/string_cache.h"

namespace {

using asset_test::AssetTest;
using asset_test::data_path;
using asset_test::read_all;
using asset_test::TempDir;
using namespace qel;

// A profile with a value of its own in every field the file holds.
CameraProfileAsset custom_profile() {
    // The lutURI set below is kept through a round trip only because the tone mapper here is LUT,
    // as RoundTripKeepsEveryStoredField shows.
    CameraProfileAsset p;
    p.lens.optical.focalLength = 35.0f;
    p.lens.distortion = {0.1f, -0.05f, 0.01f, 0};
    p.lens.chromaticAberration = {0.002f, -0.003f};
    p.lens.vignette = {0.4f, 0.2f, 0.1f, float3(1.0f, 0.9f, 0.8f)};
    p.lens.aperture.apertureFStops = 2.8f;
    p.sensor.sensorHeight = 15.6f;
    p.sensor.sensorResolutionY = 1080;
    p.sensor.exposure = {800.0f, 100.0f, 25600.0f, 1.0f / 60.0f, -0.5f};
    p.sensor.noise = {200.0f, 0.75f};
    p.colorManagement.toneMapper = EToneMapper::LUT;
    p.colorManagement.lutURI = intern_string("luts/film.cube");
    return p;
}

// Every field is compared with exact equality, so a round trip must give back the very float
// values that were written. A NaN in either profile would always fail here.
void expect_same(const CameraProfileAsset& a, const CameraProfileAsset& b) {
    EXPECT_EQ(a.lens.optical.focalLength, b.lens.optical.focalLength);
    EXPECT_EQ(a.lens.distortion.k1, b.lens.distortion.k1);
    EXPECT_EQ(a.lens.distortion.k2, b.lens.distortion.k2);
    EXPECT_EQ(a.lens.distortion.k3, b.lens.distortion.k3);
    EXPECT_EQ(a.lens.distortion.distortionLUT, b.lens.distortion.distortionLUT);
    EXPECT_EQ(a.lens.chromaticAberration.lateralRScale, b.lens.chromaticAberration.lateralRScale);
    EXPECT_EQ(a.lens.chromaticAberration.lateralBScale, b.lens.chromaticAberration.lateralBScale);
    EXPECT_EQ(a.lens.vignette.strength, b.lens.vignette.strength);
    EXPECT_EQ(a.lens.vignette.k1, b.lens.vignette.k1);
    EXPECT_EQ(a.lens.vignette.k2, b.lens.vignette.k2);
    EXPECT_EQ(a.lens.vignette.tint.x, b.lens.vignette.tint.x);
    EXPECT_EQ(a.lens.vignette.tint.y, b.lens.vignette.tint.y);
    EXPECT_EQ(a.lens.vignette.tint.z, b.lens.vignette.tint.z);
    EXPECT_EQ(a.lens.aperture.apertureFStops, b.lens.aperture.apertureFStops);
    EXPECT_EQ(a.sensor.sensorHeight, b.sensor.sensorHeight);
    EXPECT_EQ(a.sensor.sensorResolutionY, b.sensor.sensorResolutionY);
    EXPECT_EQ(a.sensor.exposure.iso, b.sensor.exposure.iso);
    EXPECT_EQ(a.sensor.exposure.minISO, b.sensor.exposure.minISO);
    EXPECT_EQ(a.sensor.exposure.maxISO, b.sensor.exposure.maxISO);
    EXPECT_EQ(a.sensor.exposure.shutterSpeed, b.sensor.exposure.shutterSpeed);
    EXPECT_EQ(a.sensor.exposure.exposureCompensation, b.sensor.exposure.exposureCompensation);
    EXPECT_EQ(a.sensor.noise.baseISO, b.sensor.noise.baseISO);
    EXPECT_EQ(a.sensor.noise.strength, b.sensor.noise.strength);
    EXPECT_EQ(a.colorManagement.toneMapper, b.colorManagement.toneMapper);
    EXPECT_EQ(a.colorManagement.lutURI, b.colorManagement.lutURI);
}

class CameraProfileTest : public AssetTest {
protected:
    // A false return from the writer is recorded as a test failure, but whatever text was produced
    // is still returned to the caller.
    std::string write(const CameraProfileAsset& profile, bool pretty) {
        String out(allocator());
        EXPECT_TRUE(write_camera_profile_json(profile, out, pretty));
        return out.c_str();
    }
    // Passes the length explicitly. The profile is updated in place, and any field the text does
    // not set keeps the value it had before the call.
    bool read(const std::string& text, CameraProfileAsset& profile) {
        return import_camera_profile_json(text.data(), text.size(), profile);
    }
};

TEST_F(CameraProfileTest, DefaultsAndTheirFile) {
    CameraProfileAsset profile;
    // The expected value is 24 / (2 · tan(π/6)) = 24 / 1.1547 ≈ 20.785, compared within 1e-5.
    EXPECT_NEAR(profile.lens.optical.focalLength, 24.0 / (2.0 * std::tan(M_PI / 6.0)), 1e-5);
    // 0.041666668 is 1/24 rounded to float.
    EXPECT_FLOAT_EQ(profile.sensor.exposure.shutterSpeed, 0.041666668f);
    EXPECT_EQ(profile.sensor.sensorResolutionY, 1440u);
    EXPECT_EQ(profile.sensor.exposure.iso, 32000.0f);
    EXPECT_EQ(profile.lens.vignette.tint.y, 1.0f);
    EXPECT_EQ(profile.colorManagement.toneMapper, EToneMapper::Off);
    // The default profile, written pretty, must match the stored file byte for byte. Any change to
    // key order, indentation or number form in the writer therefore needs that file regenerated.
    EXPECT_EQ(write(profile, true), read_all(data_path("camera_profile_default.json")));
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(CameraProfileTest, RoundTripKeepsEveryStoredField) {
    const CameraProfileAsset source = custom_profile();
    for (bool pretty : {true, false}) {
        CameraProfileAsset back;
        // Each layout is read back into a default profile, so a field missing from the text would
        // show its default value and fail expect_same.
        ASSERT_TRUE(read(write(source, pretty), back));
        expect_same(source, back);
    }
    const std::string compact = write(source, false);
    // Compact output has no spaces. color_management holds the tone mapper's name and, because the
    // mapper is LUT, the uri after it.
    EXPECT_NE(compact.find("\"color_management\":{\"tone_mapper\":\"lut\",\"lut_uri\":\"luts/film.cube\"}"),
              std::string::npos)
        << compact;

    // Without the LUT tone mapper the table's uri is not stored.
    CameraProfileAsset neutral = custom_profile();
    neutral.colorManagement.toneMapper = EToneMapper::Neutral;
    const std::string text = write(neutral, false);
    EXPECT_EQ(text.find("lut_uri"), std::string::npos);
    CameraProfileAsset back;
    ASSERT_TRUE(read(text, back));
    EXPECT_EQ(back.colorManagement.toneMapper, EToneMapper::Neutral);
    // The read started from a default profile, whose lutURI is 0, so this shows that no uri was
    // stored or read.
    EXPECT_EQ(back.colorManagement.lutURI, 0u);
}

TEST_F(CameraProfileTest, ReaderLeniency) {
    const StringId old = intern_string("old.cube");
    const struct {
        const char* text;
        void (*check)(const CameraProfileAsset&, StringId old);
    } cases[] = {
        {"{}", [](const CameraProfileAsset& p, StringId) { expect_same(p, CameraProfileAsset()); }},
        {R"({"version": 7})", [](const CameraProfileAsset& p, StringId) { expect_same(p, CameraProfileAsset()); }},
        {R"({"sensor": {"resolution_y": 1080.0}})",
         [](const CameraProfileAsset& p, StringId) { EXPECT_EQ(p.sensor.sensorResolutionY, 1440u); }},
        {R"({"sensor": {"resolution_y": 1080, "height": 36}})",
         [](const CameraProfileAsset& p, StringId) {
             // The integer 1080 is taken for the unsigned resolution, and the integer 36 is
             // accepted for the float height. The 1080.0 in the previous case was ignored.
             EXPECT_EQ(p.sensor.sensorResolutionY, 1080u);
             EXPECT_EQ(p.sensor.sensorHeight, 36.0f);
         }},
        {R"({"lens": {"vignette": {"tint": [1, 1]}, "distortion": [0.1, 0, 0], "focal_length": "50"}})",
         [](const CameraProfileAsset& p, StringId) { expect_same(p, CameraProfileAsset()); }},
        {R"({"lens": [1], "sensor": "x", "color_management": 4})",
         [](const CameraProfileAsset& p, StringId) { expect_same(p, CameraProfileAsset()); }},
        {R"({"color_management": {"tone_mapper": "lut", "lut_uri": ""}})",
         [](const CameraProfileAsset& p, StringId) {
             // The empty uri replaces the preset `old` with 0 while the mapper stays LUT, and
             // nothing is logged, as the empty-log check after the loop confirms.
             EXPECT_EQ(p.colorManagement.toneMapper, EToneMapper::LUT);
             EXPECT_EQ(p.colorManagement.lutURI, 0u);
         }},
        {R"({"color_management": {"tone_mapper": "none", "lut_uri": "new.cube"}})",
         [](const CameraProfileAsset& p, StringId old) {
             // With a mapper other than LUT the uri member is not read, so the preset `old`
             // survives even though the text names a new table.
             EXPECT_EQ(p.colorManagement.toneMapper, EToneMapper::Off);
             EXPECT_EQ(p.colorManagement.lutURI, old);
         }},
        {R"({"color_management": {"tone_mapper": "Reinhard"}})",
         [](const CameraProfileAsset& p, StringId) { EXPECT_EQ(p.colorManagement.toneMapper, EToneMapper::Off); }},
        {R"({"color_management": {"tone_mapper": "aces_1_3"}})",
         [](const CameraProfileAsset& p, StringId) {
             EXPECT_EQ(p.colorManagement.toneMapper, EToneMapper::ACES_1_3);
         }},
        {R"({"color_management": {"tone_mapper": 3, "lut_uri": "new.cube"}})",
         [](const CameraProfileAsset& p, StringId old) {
             // A number for tone_mapper is ignored, so the preset Neutral and `old` remain. By
             // enum order, 3 would otherwise be ACES_1_3.
             EXPECT_EQ(p.colorManagement.toneMapper, EToneMapper::Neutral);
             EXPECT_EQ(p.colorManagement.lutURI, old);
         }},
    };
    for (const auto& c : cases) {
        CameraProfileAsset profile;
        // Start the tone mapping state from something the reader would change.
        const bool colourCase = std::string(c.text).find("tone_mapper") != std::string::npos;
        // Presetting Neutral and `old` makes each colour check able to tell "read from the text"
        // from "left as it was"; defaults alone could not show that difference.
        if (colourCase) {
            profile.colorManagement.toneMapper = EToneMapper::Neutral;
            profile.colorManagement.lutURI = old;
        }
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(read(c.text, profile));
        c.check(profile, old);
    }
    // None of the lenient cases above logs anything.
    EXPECT_TRUE(log.lines.empty());

    CameraProfileAsset profile;
    // A uri that is not a string, with the LUT mapper, falls back to Off and logs exactly one
    // warning. The empty string above instead kept LUT silently.
    ASSERT_TRUE(read(R"({"color_management": {"tone_mapper": "lut", "lut_uri": 5}})", profile));
    EXPECT_EQ(profile.colorManagement.toneMapper, EToneMapper::Off);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, LOG_WARNING);
    EXPECT_EQ(log.lines[0].tag, "CameraProfileAssetParser:");
    EXPECT_EQ(log.lines[0].text, "The camera profile specified a LUT as a tonemapper without an URI.");
}

TEST_F(CameraProfileTest, FailedReadsLeaveTheProfileUntouched) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "Error while parsing the json data: The document is empty."},
        {"{\"lens\": {\"focal_length\": 50,}}", "Error while parsing the json data: Missing a name for object member."},
        {"[{\"lens\": {\"focal_length\": 50}}]", "Error while parsing the json data: The document root is not an object."},
        {"null", "Error while parsing the json data: The document root is not an object."},
    };
    for (const auto& c : cases) {
        // Starting from the custom profile means that any partial update before the error would be
        // caught by expect_same.
        CameraProfileAsset profile = custom_profile();
        // Cleared for each case, so exactly one error line is expected from each failed parse.
        log.lines.clear();
        EXPECT_FALSE(read(c.text, profile)) << c.text;
        expect_same(profile, custom_profile());
        ASSERT_EQ(log.lines.size(), 1u) << c.text;
        EXPECT_EQ(log.lines[0].level, LOG_ERROR);
        // Parse errors use this tag, which differs from the CameraProfileAssetParser: tag used by
        // the warning of the lenient reader.
        EXPECT_EQ(log.lines[0].tag, "CameraProfileAsset");
        EXPECT_EQ(log.lines[0].text, c.message);
    }
}

TEST_F(CameraProfileTest, ToneMapperTexts) {
    const char* texts[] = {"none", "reinhard", "neutral", "aces_1_3", "lut"};
    // Enum values 0 through 4 correspond in order to these names, and each name maps back to its
    // value.
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(tone_map_type_to_string(static_cast<EToneMapper>(i)), texts[i]);
        EXPECT_EQ(tone_map_type_from_string(texts[i], static_cast<uint32_t>(std::strlen(texts[i]))),
                  static_cast<EToneMapper>(i));
    }
    EXPECT_EQ(tone_map_type_from_string("lutx", 3), EToneMapper::LUT);  // only `length` bytes count
    // Names are case-sensitive. An unknown name gives Off without logging anything.
    EXPECT_EQ(tone_map_type_from_string("Reinhard", 8), EToneMapper::Off);
    EXPECT_TRUE(log.lines.empty());

    CameraProfileAsset profile;
    // 9 lies outside the five named values. The writer still produces text, with "unknown" as the
    // name, and logs one assert-failure line.
    profile.colorManagement.toneMapper = static_cast<EToneMapper>(9);
    EXPECT_NE(write(profile, false).find("\"tone_mapper\":\"unknown\"}"), std::string::npos);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].tag, "QEL][ASSERT_FAILURE");
    EXPECT_EQ(log.lines[0].text, "tone_map_type_to_string: Unkown tone mapper type 9");
}

TEST_F(CameraProfileTest, NonFiniteProfileIsNotWrittenToDisk) {
    TempDir dir;
    const std::string path = dir.file("camera.json");
    // A good profile is written to a file first; reading that file back must give the custom
    // profile.
    ASSERT_TRUE(write_camera_profile_json_file(custom_profile(), path.c_str(), true));
    const std::string good = read_all(path);
    CameraProfileAsset back;
    ASSERT_TRUE(read(good, back));
    expect_same(back, custom_profile());

    CameraProfileAsset broken = custom_profile();
    broken.lens.optical.focalLength = std::numeric_limits<float>::infinity();  // what a zero field of view gives
    // The write of the broken profile fails, and the earlier file stays byte for byte.
    EXPECT_FALSE(write_camera_profile_json_file(broken, path.c_str(), true));
    EXPECT_EQ(read_all(path), good);
    bool named = false;
    // At least one log line names the offending member, so the bad field can be found from the
    // log.
    for (const auto& line : log.lines) named |= line.text.find("\"focal_length\"") != std::string::npos;
    EXPECT_TRUE(named);

    const std::string nowhere = dir.file("missing/camera.json");
    // A path inside a directory that does not exist fails, and no file is created there.
    EXPECT_FALSE(write_camera_profile_json_file(custom_profile(), nowhere.c_str(), true));
    std::ifstream probe(nowhere);
    EXPECT_FALSE(probe.good());
}

}  // namespace

// The camera-profile kind end to end: profile file, its lookup table and its
// lens-distortion table, through a started asset database.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "asset_db/asset_db.h"
#include "asset_db/camera_profile.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "processing/lut_loader.h"
#include "processing/texture_asset.h"
#include "processing/texture_loader.h"
#include "render/camera_profile_loader.h"
#include "support/engine_scope.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

using test::RecordingLogger;

// Reinterprets a float's bits as a uint32_t. The tests pass the camera's aspect ratio this way in
// acquire's flags argument.
uint32_t float_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

// Each test gets a new engine scope with a recording logger and a new AssetDB singleton. The
// texture, LUT and camera-profile loaders are registered on it, and a temp folder holds
// grade.cube.
class CameraProfileLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine scope comes first, because the database and its loaders are created inside
        // it.
        mEngine.emplace(&log, test::EngineScope::Strings::WithCache);
        Singleton<AssetDB>::create(memory_globals::system_allocator());
        register_texture_loader(db());
        register_lut_loader(db());
        register_camera_profile_loader(db());
        ASSERT_TRUE(dir.made());
        // A 2 x 2 x 2 table needs eight RGB rows, one for each corner.
        write(dir.file("grade.cube"), "TITLE \"grade\"\nLUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    }
    void TearDown() override {
        // Reverses SetUp: the database is destroyed while the engine scope still exists.
        Singleton<AssetDB>::destroy();
        mEngine.reset();
    }
    static AssetDB& db() { return *Singleton<AssetDB>::get(); }

    static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    // Writes a version-1 profile with the given k1 and a fixed focal length and sensor height. A
    // non-empty lut adds a color_management block that names the LUT tone mapper and that URI.
    // Returns the file's full path.
    std::string profile(const std::string& name, float k1, const std::string& lut) {
        std::string text = "{\"version\": 1, \"lens\": {\"focal_length\": 20.784609, \"distortion\": {\"k1\": " +
                           std::to_string(k1) + "}}, \"sensor\": {\"height\": 24.0}";
        if (!lut.empty()) text += ", \"color_management\": {\"tone_mapper\": \"lut\", \"lut_uri\": \"" + lut + "\"}";
        text += "}";
        write(dir.file(name), text);
        return dir.file(name);
    }

    AssetRef acquire(const std::string& uri, uint32_t flags) {
        return db().acquire(uri.c_str(), EAssetType::CameraProfile, kNoAssetVariant, AssetParams{}, flags, true);
    }
    // Dereferences try_get_data's result directly, so the tests call it only after the record is
    // Ready.
    const CameraProfileAsset* data(AssetRef ref) {
        return static_cast<const CameraProfileAsset*>(db().try_get_data(ref)->data);
    }

    // Keeps only warnings and errors, which the tests search for expected messages.
    RecordingLogger log{LOG_WARNING | LOG_ERROR};
    test::TempDir dir{"qel_camera_profile"};

private:
    // Held in an optional so SetUp can build the scope and TearDown can end it before the
    // fixture's members are destroyed.
    std::optional<test::EngineScope> mEngine;
};

TEST_F(CameraProfileLoaderTest, ProfileWithLutAndDistortionTable) {
    const std::string path = profile("lens.json", 0.1f, "grade.cube");
    const float aspect = 1.7778f;
    // The aspect ratio appears both as the URI suffix and, as raw float bits, in the flags.
    const AssetRef ref = acquire(path + ":1.7778", float_bits(aspect));
    ASSERT_EQ(db().find_record(ref)->status, EAssetStatus::Ready);
    const CameraProfileAsset* p = data(ref);
    ASSERT_NE(p, nullptr);
    EXPECT_FLOAT_EQ(p->lens.distortion.k1, 0.1f);

    // The table named relative to the profile is found beside it.
    const AssetRef lut = p->colorManagement.lutURI;
    // The ref comes from the absolute path beside the profile, so a relative name resolves against
    // the profile's folder.
    EXPECT_EQ(lut, make_asset_ref(dir.file("grade.cube").c_str(), EAssetType::LUT));
    ASSERT_EQ(db().find_record(lut)->status, EAssetStatus::Ready);
    const auto* cube = static_cast<const TextureAsset*>(db().try_get_data(lut)->data);
    EXPECT_EQ(cube->dimension, ETextureDimension::Tex3D);
    EXPECT_EQ(cube->width, 2u);

    const AssetRef table = p->lens.distortion.distortionLUT;
    char name[64];
    // The table's name embeds the profile's ref as 16 uppercase hex digits, so each profile gets
    // its own table.
    std::snprintf(name, sizeof(name), "camera_disto_lut:%016llX", static_cast<unsigned long long>(ref));
    EXPECT_EQ(table, make_asset_ref(name, EAssetType::Texture));
    ASSERT_EQ(db().find_record(table)->status, EAssetStatus::Ready);
    const auto* lens = static_cast<const TextureAsset*>(db().try_get_data(table)->data);
    EXPECT_EQ(lens->format, ETextureFormat::R32_Float);
    EXPECT_EQ(lens->dimension, ETextureDimension::Tex2D);
    EXPECT_EQ(lens->width, 256u);
    EXPECT_EQ(lens->height, 1u);
    EXPECT_EQ(lens->mips, 1u);
    // 256 R32_Float entries at four bytes each make 1024 bytes.
    ASSERT_EQ(lens->bytes.size(), 1024u);
    float entries[256];
    std::memcpy(entries, lens->bytes.data(), 1024);
    // Barrel distortion (k1 > 0) needs no widening: the first entry is t / t' = 1,
    // and radii grow less than linearly towards the corner.
    EXPECT_FLOAT_EQ(entries[0], 1.0f);
    EXPECT_LT(entries[255], entries[1]);
    EXPECT_GT(entries[255], 0.5f);

    // The profile frees only itself on unload; releasing it releases both children.
    db().unload(ref, true);
    EXPECT_EQ(db().find_record(ref)->status, EAssetStatus::Created);
    EXPECT_EQ(db().find_record(lut)->status, EAssetStatus::Ready);
    EXPECT_EQ(db().find_record(table)->status, EAssetStatus::Ready);
    db().release(ref, true);
    // After release, lookups of both children answer AssetNotFound rather than a status.
    EXPECT_EQ(db().find_record(lut)->result, EAssetResult::AssetNotFound);
    EXPECT_EQ(db().find_record(table)->result, EAssetResult::AssetNotFound);
}

TEST_F(CameraProfileLoaderTest, DistortionTableOnlyForADistortingLensAndAnAspect) {
    struct Case {
        float k1;
        float aspect;
        bool table;
    };
    // A table is made only when k1 and the aspect are both nonzero. So k1 -0.1 with aspect 1.5
    // gets one, while k1 0.1 with aspect 0 and k1 0 with aspect 1.5 get none.
    const Case cases[] = {{-0.1f, 1.5f, true}, {0.1f, 0.0f, false}, {0.0f, 1.5f, false}};
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        const std::string path = profile("p" + std::to_string(i++) + ".json", c.k1, "");
        const AssetRef ref = acquire(path, float_bits(c.aspect));
        ASSERT_EQ(db().find_record(ref)->status, EAssetStatus::Ready);
        // No LUT is named, so lutURI stays 0, and the distortion table, when made, is the
        // profile's only child.
        EXPECT_EQ(data(ref)->lens.distortion.distortionLUT != 0, c.table);
        EXPECT_EQ(data(ref)->colorManagement.lutURI, 0u);
        const Vector<AssetRef>* children = db().find_children(ref);
        EXPECT_EQ(children ? children->size() : 0u, c.table ? 1u : 0u);
    }
}

// The table is a path the profile names: inside the profile's folder (the asset
// root when the profile is loaded on its own) it loads, outside it is refused.
TEST_F(CameraProfileLoaderTest, LutPathsStayInsideTheAssetRoot) {
    // A sibling folder outside the profile's folder, used as the target that must be refused.
    test::TempDir other("qel_camera_lut");
    const std::string cube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    write(other.file("look.cube"), cube);
    struct LutCase {
        std::string lut;
        std::string loaded;  // empty: refused
    };
    // Absolute and relative paths that resolve inside the folder load. An absolute path elsewhere,
    // a ../ hop into the sibling folder, and a long run of ../ in front of an absolute path are
    // refused.
    const LutCase cases[] = {
        {dir.file("grade.cube"), dir.file("grade.cube")},
        {"./sub/../grade.cube", dir.file("grade.cube")},
        {other.file("look.cube"), ""},
        {"../" + other.path.substr(other.path.rfind('/') + 1) + "/look.cube", ""},
        {"../../../../../../../../.." + other.file("look.cube"), ""},
    };
    int n = 0;
    for (const LutCase& c : cases) {
        SCOPED_TRACE(c.lut);
        // Cleared for each case, so the message check sees only this case's output.
        log.clear();
        const AssetRef ref = acquire(profile("p" + std::to_string(n++) + ".json", 0.0f, c.lut), 0);
        ASSERT_EQ(db().find_record(ref)->status, EAssetStatus::Ready);
        const AssetRef lut = data(ref)->colorManagement.lutURI;
        if (c.loaded.empty()) {
            EXPECT_EQ(lut, 0u);
            EXPECT_TRUE(log.contains("leaves the asset root"));
        } else {
            EXPECT_EQ(lut, make_asset_ref(c.loaded.c_str(), EAssetType::LUT));
            EXPECT_EQ(db().find_record(lut)->status, EAssetStatus::Ready);
        }
    }
    // A refused path never creates a record, so its ref looks up as kind Unknown.
    EXPECT_EQ(db().find_record(make_asset_ref(other.file("look.cube").c_str(), EAssetType::LUT))->kind,
              EAssetType::Unknown);
}

TEST_F(CameraProfileLoaderTest, AMissingLutLeavesTheProfileReadyWithAFailedTable) {
    const AssetRef ref = acquire(profile("nolut.json", 0.0f, "missing.cube"), 0);
    ASSERT_EQ(db().find_record(ref)->status, EAssetStatus::Ready);
    // The missing file still gets a LUT record, marked Failed, while the profile itself is Ready.
    const AssetRecord* lut = db().find_record(data(ref)->colorManagement.lutURI);
    EXPECT_EQ(lut->status, EAssetStatus::Failed);
    EXPECT_TRUE(log.has("Failed to load LUT from file: " + dir.file("missing.cube")));
}

TEST_F(CameraProfileLoaderTest, RefusedProfiles) {
    write(dir.file("broken.json"), "{\"lens\": ");
    const std::string good = profile("good.json", 0.1f, "");
    struct Case {
        std::string uri;
        uint32_t flags;
        EAssetResult result;
        std::string message;
    };
    // Infinite and NaN aspects and malformed JSON fail with InvalidData and a logged message. A
    // file that does not exist fails with UriNotFound, and no message is checked for it.
    const Case cases[] = {
        // A camera of height 0: the scene's aspect ratio is infinite.
        {good + ":inf", float_bits(INFINITY), EAssetResult::InvalidData,
         "Camera profile requested for a camera without a valid aspect ratio (width / height): " + good + ":inf"},
        {good + ":nan", float_bits(NAN), EAssetResult::InvalidData,
         "Camera profile requested for a camera without a valid aspect ratio (width / height): " + good + ":nan"},
        {dir.file("broken.json"), 0, EAssetResult::InvalidData, "Camera file was not valid: " + dir.file("broken.json")},
        {dir.file("absent.json"), 0, EAssetResult::UriNotFound, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        log.clear();
        const AssetRef ref = acquire(c.uri, c.flags);
        EXPECT_EQ(db().find_record(ref)->status, EAssetStatus::Failed);
        EXPECT_EQ(db().find_record(ref)->result, c.result);
        if (!c.message.empty()) {
            EXPECT_TRUE(log.has(c.message));
        }
    }
}

// A trailing colon and number, integer or decimal, is cut as the aspect suffix. An empty suffix, a
// non-number such as 4k, a drive letter and a colon inside a directory name all stay.
TEST(CameraProfilePath, AspectSuffixIsCutOnlyWhenItIsANumber) {
    test::EngineScope engine;
    const std::pair<const char*, const char*> cases[] = {
        {"/p/lens.json:1.7778", "/p/lens.json"}, {"C:/p/lens.json", "C:/p/lens.json"},
        {"/p/lens.json:", "/p/lens.json:"},      {"/p/lens.json:4k", "/p/lens.json:4k"},
        {"lens.json:16", "lens.json"},           {"a:b/lens.json", "a:b/lens.json"},
    };
    for (const auto& [uri, path] : cases) {
        String out(memory_globals::system_allocator());
        ASSERT_TRUE(camera_profile_path(uri, out)) << uri;
        EXPECT_STREQ(out.c_str(), path) << uri;
    }
}

}  // namespace
}  // namespace qel

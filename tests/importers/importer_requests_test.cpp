// The requests model importers make of the database: embedded textures used
// without a reference, paths resolved against the model's folder, one texture
// per colour space an image is read in, ARM combinations dropped when they
// fail, materials loaded once per name.
#include "asset_db/importer_requests.h"
#include "importer_test_env.h"

namespace importer_test {
namespace {

// Texture kind: ARM combinations of nothing fail, everything else loads.
EAssetResult arm_of_nothing_fails(const char* uri, qel::AssetRecord*, uint32_t, uint32_t) {
    return std::string(uri).rfind("arm__:0000000000000000", 0) == 0 ? EAssetResult::InvalidData : EAssetResult::Success;
}

class RequestTest : public ImporterTest {
protected:
    void SetUp() override {
        ImporterTest::SetUp();
        db().register_asset_step(EAssetType::Texture, "check", arm_of_nothing_fails);
        db().loader_entry(EAssetType::Texture);  // a kind without an entry skips its steps
    }
};

TEST_F(RequestTest, EmbeddedTexturesAreUsedWithoutAReferenceOncePerColourSpace) {
    static const char kBytes[] = "png bytes";
    qel::AssetParams params;
    params.size = sizeof(kBytes);
    params.data = const_cast<char*>(kBytes);
    const char* name = "/m/chair.glb_embed_image_0.png";
    qel::Vector<AssetRef> registered(qel::memory_globals::system_allocator());
    qel::register_embedded_texture(name, params, registered);
    ASSERT_EQ(registered.size(), 2u);
    for (const bool sRGB : {true, false}) {
        SCOPED_TRACE(sRGB);
        const AssetRef embedded = qel::request_texture_from_path(name, "/elsewhere", sRGB);
        EXPECT_TRUE(embedded == registered[0] || embedded == registered[1]);
        EXPECT_EQ(record(embedded)->status, EAssetStatus::Ready);
        EXPECT_EQ((record(embedded)->flags & qel::asset_flags::kTextureSrgb) != 0, sRGB);
        EXPECT_EQ(record(embedded)->params.data, params.data);
        EXPECT_EQ(db().get_ref_count(embedded), 1);
        // Again: Ready, still no reference.
        EXPECT_EQ(qel::request_texture_from_path(name, "/elsewhere", sRGB), embedded);
        EXPECT_EQ(db().get_ref_count(embedded), 1);
    }
    EXPECT_NE(qel::request_texture_from_path(name, "/elsewhere", true),
              qel::request_texture_from_path(name, "/elsewhere", false));
}

// A model may read one image as colour and as data (an emissive map that is
// also a roughness map): the first request must not decide for the second.
TEST_F(RequestTest, OneFileReadAsColourAndAsDataIsTwoTextures) {
    const AssetRef colour = qel::request_texture_from_path("wood.png", dir.path.c_str(), true);
    const AssetRef data = qel::request_texture_from_path("wood.png", dir.path.c_str(), false);
    ASSERT_NE(colour, 0u);
    ASSERT_NE(data, 0u);
    EXPECT_NE(colour, data);
    EXPECT_EQ(uri_of(colour), dir.path + "/wood.png");
    EXPECT_EQ(uri_of(data), dir.path + "/wood.png");
    EXPECT_TRUE(record(colour)->flags & qel::asset_flags::kTextureSrgb);
    EXPECT_FALSE(record(data)->flags & qel::asset_flags::kTextureSrgb);
}

TEST_F(RequestTest, PathsResolveAgainstTheBaseAndEmptyOnesAcquireNothing) {
    EXPECT_EQ(qel::request_texture_from_path("", dir.path.c_str(), false), 0u);
    EXPECT_EQ(qel::request_texture_from_path(nullptr, dir.path.c_str(), false), 0u);
    const AssetRef ref = qel::request_texture_from_path("maps\\..\\maps/wood.png", (dir.path + "/model").c_str(), false);
    ASSERT_NE(ref, 0u);
    EXPECT_EQ(uri_of(ref), dir.path + "/model/maps/wood.png");
    EXPECT_EQ(qel::request_texture_from_path("../../x.png", (dir.path + "/model").c_str(), false), 0u);
    EXPECT_TRUE(log.contains("leaves the asset root"));
}

TEST_F(RequestTest, ArmCombinationsThatFailAreDropped) {
    EXPECT_EQ(qel::request_arm_texture(0, 0, 0, false), 0u);
    const AssetRef dropped = qel::make_asset_ref("arm__:0000000000000000:0000000000000000:0000000000000000",
                                                 EAssetType::Texture);
    EXPECT_EQ(record(dropped)->kind, EAssetType::Unknown);  // erased, not kept Failed
    const AssetRef kept = qel::request_arm_texture(0x1234, 0, 0xABCD, true);
    ASSERT_NE(kept, 0u);
    EXPECT_EQ(uri_of(kept), "arm_m:0000000000001234:0000000000000000:000000000000ABCD");
    EXPECT_EQ(record(kept)->flags, qel::asset_flags::kTextureArm);
}

TEST_F(RequestTest, AMaterialRequestedTwiceIsConvertedOnce) {
    const AssetRef first = qel::request_material_by_name("mtl", "/models", "metal", {});
    const AssetRef second = qel::request_material_by_name("mtl", "/models", "metal", {});
    ASSERT_NE(first, 0u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(uri_of(first), "mtl:/models:metal");
    EXPECT_EQ(db().get_ref_count(first), 2);
    EXPECT_TRUE(log.contains("MTL material mtl:/models:metal has no valid material handle."));
    EXPECT_EQ(log.count_containing("has no valid material handle"), 1u);
}

}  // namespace
}  // namespace importer_test

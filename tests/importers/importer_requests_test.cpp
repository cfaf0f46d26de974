// The three requests model importers make of the database: embedded textures
// used without a reference, paths resolved against the model's folder, ARM
// combinations dropped when they fail, materials loaded once per name.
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

TEST_F(RequestTest, EmbeddedTexturesAreUsedWithoutAReference) {
    static const char kBytes[] = "png bytes";
    qel::AssetParams params;
    params.size = sizeof(kBytes);
    params.data = const_cast<char*>(kBytes);
    const AssetRef embedded = db().acquire("/m/chair.glb_embed_image_0.png", EAssetType::Texture, -1, params,
                                           qel::asset_flags::kTextureEmbedded, false);
    EXPECT_EQ(qel::request_texture_from_path("/m/chair.glb_embed_image_0.png", "/elsewhere", true), embedded);
    EXPECT_EQ(record(embedded)->status, EAssetStatus::Ready);
    EXPECT_TRUE(record(embedded)->flags & qel::asset_flags::kTextureSrgb);
    EXPECT_EQ(db().get_ref_count(embedded), 1);
    // Again: Ready, still no reference.
    EXPECT_EQ(qel::request_texture_from_path("/m/chair.glb_embed_image_0.png", "/elsewhere", true), embedded);
    EXPECT_EQ(db().get_ref_count(embedded), 1);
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

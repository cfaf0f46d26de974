// The IBL asset kind end to end on the software device: real Radiance (RLE)
// and OpenEXR environment files (data/make_env_maps.py) become IBL assets with
// their child textures, checked against CPU references of the decoded images.
#include <cinttypes>
#include <cstdio>

#include "asset_db/asset_ref.h"
#include "core/file_utils.h"
#include "env_map_reference.h"
#include "ibl_fixture.h"
#include "processing/ibl_asset.h"
#include "processing/ibl_loader.h"
#include "processing/image_decoder.h"
#include "processing/image_writer.h"
#include "processing/texture_loader.h"

namespace qel::test {
namespace {

namespace ref = reference;

// Joins the build's IBL data directory and a file name; each test's environment files are reached
// through this path.
std::string data_file(const char* name) { return std::string(QEL_IBL_DATA_DIR) + "/" + name; }

// Rebuilds the name the loader gives a child texture: the prefix, a colon, then the IBL ref as 16
// upper-case, zero-padded hex digits. For example, prefix "ibl_rad" and ref 0x2A give
// "ibl_rad:000000000000002A". The 64-byte buffer leaves room for a prefix of up to 46 characters.
std::string child_name(const char* prefix, AssetRef ibl) {
    char text[64];
    std::snprintf(text, sizeof(text), "%s:%016" PRIX64, prefix, ibl);
    return text;
}

// Both loaders are registered after IblTest::SetUp because that is where the asset database they
// register with is created.
class IblLoaderTest : public IblTest {
protected:
    void SetUp() override {
        IblTest::SetUp();
        register_texture_loader(db());
        register_ibl_loader(db());
    }

    // The layout goes through as the flags argument. The tests use 0 for a long-lat image and 1
    // for a face column; 2 and 3 are refused.
    AssetRef load(const std::string& path, uint32_t layout) {
        return db().acquire(path.c_str(), EAssetType::IBL, kNoAssetVariant, AssetParams{}, layout, true);
    }
    // The record must exist, since it is dereferenced unchecked. params.data is null after a
    // failed load or an unload, so callers get nullptr in those cases.
    const IBLAsset* ibl(AssetRef asset) { return static_cast<const IBLAsset*>(db().find_record(asset)->params.data); }
    const TextureAsset* texture(AssetRef asset) {
        return static_cast<const TextureAsset*>(db().find_record(asset)->params.data);
    }
    // The ref is derived from the name and the Texture type, the same way the IBL's own child refs
    // are compared. A texture counts as present unless its record reports Failed.
    bool exists(const std::string& name) {
        return db().find_record(make_asset_ref(name.c_str(), EAssetType::Texture))->status != EAssetStatus::Failed;
    }

    // The DC term of the decoded long-lat file by quadrature over its pixels.
    static double file_dc_green(const std::string& path) {
        Vector<uint8_t> bytes(memory_globals::system_allocator());
        EXPECT_FALSE(read_binary_file(path.c_str(), bytes));
        TextureAsset image(memory_globals::system_allocator());
        // Any path that does not end in ".exr" is decoded as Radiance.
        const EAssetFileType type = path.ends_with(".exr") ? EAssetFileType::Exr : EAssetFileType::Hdr;
        EXPECT_EQ(decode_image_from_memory(type, bytes.data(), bytes.size(), true, &image, memory_globals::system_allocator()),
                  EAssetResult::Success);
        // Approximates the integral of green over the sphere. Each pixel covers sin(theta) * (pi /
        // height) * (2 pi / width) of solid angle, where theta is taken at the pixel's row centre.
        // For a 128 x 64 image, both steps are pi / 64.
        double sum = 0;
        for (uint32_t y = 0; y < image.height; ++y) {
            const double theta = ref::kPi * (y + 0.5) / image.height;
            for (uint32_t x = 0; x < image.width; ++x)
                sum += image.load_f4(x, y, 0).y * std::sin(theta) * (ref::kPi / image.height) * (2 * ref::kPi / image.width);
        }
        // Multiplying by the constant l = 0 basis value, 1 / (2 sqrt(pi)), turns the integral into
        // the DC coefficient. For a constant L, the integral is 4 pi L, so the result is L sqrt(4
        // pi). That matches the check in the sRGB test.
        return sum * 0.28209481;
    }
};

TEST_F(IblLoaderTest, RadianceHdrBecomesACompleteIblAsset) {
    const std::string path = data_file("sky_longlat.hdr");
    const AssetRef asset = load(path, 0);
    const AssetRecord* record = db().find_record(asset);
    ASSERT_EQ(record->status, EAssetStatus::Ready) << asset_result_name(record->result);
    const IBLAsset* data = ibl(asset);
    ASSERT_NE(data, nullptr);
    // The CDF table must have the same byte count the processor tests expect from
    // generate_env_map_cdf.
    EXPECT_EQ(data->cdf.size(), 34960u);
    // 54 bytes are 27 halves: 9 coefficients with 3 channels each.
    EXPECT_EQ(data->shCoefficients.size(), 54u);
    EXPECT_EQ(data->cdfMipLevel, 0u);  // 128 wide: level 0 is the 128 one

    // The children are the two named textures, 128 x 128 with 7 mips each.
    EXPECT_EQ(data->radiance, make_asset_ref(child_name("ibl_rad", asset).c_str(), EAssetType::Texture));
    EXPECT_EQ(data->prefiltered, make_asset_ref(child_name("ibl_pre", asset).c_str(), EAssetType::Texture));
    const Vector<AssetRef>* children = db().find_children(asset);
    ASSERT_NE(children, nullptr);
    EXPECT_EQ(children->size(), 2u);
    for (AssetRef child : {data->radiance, data->prefiltered}) {
        const TextureAsset* t = texture(child);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->width, 128u);
        EXPECT_EQ(t->height, 128u);
        EXPECT_EQ(t->mips, 7u);
        EXPECT_EQ(t->format, ETextureFormat::RGBA16_Float);
        EXPECT_EQ(t->bytes.size(), mip_chain_byte_size(128, 7));
    }
    // params.size counts both child textures (each its texel chain plus a fixed 26), the IBLAsset
    // itself and the CDF table's bytes.
    EXPECT_EQ(record->params.size, 2 * (26 + mip_chain_byte_size(128, 7)) + sizeof(IBLAsset) + 34960);
    // The file's own DC term (sky and sun) within 2%.
    const double dc = file_dc_green(path);
    // Half index 1 is the green channel of coefficient 0, because the coefficients are stored as
    // three interleaved channels each.
    EXPECT_NEAR(table_half(data->shCoefficients, 1), dc, 0.02 * dc);

    // Unloading frees the IBL data; releasing takes the textures with it.
    db().unload(asset, true);
    // Unloading keeps the record; only its data pointer is cleared.
    EXPECT_EQ(db().find_record(asset)->params.data, nullptr);
    db().release(asset, true);
    // The released ref is used only to rebuild the children's names.
    EXPECT_FALSE(exists(child_name("ibl_rad", asset)));
    EXPECT_FALSE(exists(child_name("ibl_pre", asset)));
}

TEST_F(IblLoaderTest, ExrAndHdrOfTheSameSkyAgree) {
    const AssetRef hdr = load(data_file("sky_longlat.hdr"), 0);
    const AssetRef exr = load(data_file("sky_longlat.exr"), 0);
    ASSERT_EQ(db().find_record(exr)->status, EAssetStatus::Ready);
    ASSERT_EQ(db().find_record(hdr)->status, EAssetStatus::Ready);
    // Level 0 of each radiance chain is compared, 128 x 128 texels.
    const TextureAsset* a = texture(ibl(hdr)->radiance);
    const TextureAsset* b = texture(ibl(exr)->radiance);
    // RGBE keeps 8 bits of mantissa, halves 11: within 1% everywhere.
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t x = 0; x < 128; ++x) {
            const Rgb p = chain_texel(*a, 0, x, y), q = chain_texel(*b, 0, x, y);
            // The 1e-3 absolute term keeps near-black texels from failing on a purely relative
            // bound.
            ASSERT_NEAR(p.g, q.g, 0.01 * q.g + 1e-3) << x << "," << y;
        }
    const double dc = file_dc_green(data_file("sky_longlat.exr"));
    EXPECT_NEAR(table_half(ibl(exr)->shCoefficients, 1), dc, 0.02 * dc);
}

TEST_F(IblLoaderTest, FaceColumnLoadsAsACubeAndMatchesTheLongLatSky) {
    // Layout 1 reads the file as a column of six square faces.
    const AssetRef column = load(data_file("sky_column.hdr"), 1);
    const AssetRef longlat = load(data_file("sky_longlat.hdr"), 0);
    ASSERT_EQ(db().find_record(column)->status, EAssetStatus::Ready);
    const TextureAsset* cube = texture(ibl(column)->radiance);
    // The cube's radiance map takes the face width, 32. The long-lat reference reaches that size
    // at level 2, since 128 >> 2 = 32.
    ASSERT_EQ(cube->width, 32u);  // a face's width
    const TextureAsset* reference = texture(ibl(longlat)->radiance);
    // Level 0 of the cube's map against level 2 (32 wide) of the long-lat's:
    // the same sky, seen through two resamplings.
    double diff = 0, sum = 0;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            diff += std::fabs(chain_texel(*cube, 0, x, y).g - chain_texel(*reference, 2, x, y).g);
            sum += chain_texel(*reference, 2, x, y).g;
        }
    // Mean absolute difference relative to the reference's total green, so a few resampling
    // outliers cannot fail the test on their own.
    EXPECT_LT(diff / sum, 0.05);
    const double dc = file_dc_green(data_file("sky_longlat.hdr"));
    // Allows 3% here, against 2% for the long-lat file, because the cube goes through a second
    // resampling.
    EXPECT_NEAR(table_half(ibl(column)->shCoefficients, 1), dc, 0.03 * dc);
}

TEST_F(IblLoaderTest, EightBitImagesAreReadAsSrgb) {
    TempDir dir("qel_ibl_png");
    ASSERT_TRUE(dir.made());
    // A 32 x 16 RGBA image with every byte 128, written with a row pitch of 32 * 4 bytes.
    std::vector<uint8_t> pixels(32 * 16 * 4, 128);
    ASSERT_TRUE(write_png(dir.file("grey.png").c_str(), 32, 16, 4, pixels.data(), 32 * 4));
    const AssetRef asset = load(dir.file("grey.png"), 0);
    ASSERT_EQ(db().find_record(asset)->status, EAssetStatus::Ready);
    // sRGB 128 is 0.2158 in linear light, everywhere in both maps.
    const TextureAsset* radiance = texture(ibl(asset)->radiance);
    const TextureAsset* prefiltered = texture(ibl(asset)->prefiltered);
    // The image is uniform, so texel (0, 0) of each of the seven levels stands for the whole
    // level.
    for (uint32_t level = 0; level < 7; ++level) {
        EXPECT_NEAR(chain_texel(*radiance, level, 0, 0).g, 0.2158, 2e-3) << level;
        EXPECT_NEAR(chain_texel(*prefiltered, level, 0, 0).g, 0.2158, 2e-3) << level;
    }
    // Half index 0 is red's DC term, and a constant L projects to L sqrt(4 pi).
    EXPECT_NEAR(table_half(ibl(asset)->shCoefficients, 0), 0.2158 * std::sqrt(4 * ref::kPi), 5e-3);
}

TEST_F(IblLoaderTest, RefusedLayoutsAndShapesFailAndLeaveNoTextures) {
    struct Case {
        const char* file;
        uint32_t layout;
        const char* message;
    };
    const Case cases[] = {
        {"sky_longlat.hdr", 3, "IBL conversion only supports longlat layout for now."},
        {"sky_longlat.hdr", 2, "IBL conversion only supports longlat layout for now."},
        {"sky_longlat.hdr", 1, "IBL column layout needs a W x 6W image, got 128x64"},
    };
    for (const Case& c : cases) {
        // Clearing the log before each load means contains() only sees messages from this case.
        log().clear();
        const AssetRef asset = load(data_file(c.file), c.layout);
        const AssetRecord* record = db().find_record(asset);
        EXPECT_EQ(record->status, EAssetStatus::Failed) << c.layout;
        EXPECT_EQ(record->result, EAssetResult::InvalidData) << c.layout;
        EXPECT_EQ(record->params.data, nullptr);
        EXPECT_TRUE(log().contains(c.message)) << c.message;
        // A refused load must not leave either child texture behind.
        EXPECT_FALSE(exists(child_name("ibl_rad", asset))) << c.layout;
        EXPECT_FALSE(exists(child_name("ibl_pre", asset))) << c.layout;
        // Frees the failed record before the same path is acquired again with the next layout.
        db().release(asset, true);
    }
}

TEST_F(IblLoaderTest, UnreadableFilesFailWithTheirResult) {
    TempDir dir("qel_ibl");
    ASSERT_TRUE(dir.made());
    const std::string broken = dir.file("broken.hdr");
    FILE* f = std::fopen(broken.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // A valid header and resolution line, followed by only the two bytes that open an RLE
    // scanline, so the pixel data ends at once.
    std::fputs("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 64 +X 128\n\x02\x02", f);
    std::fclose(f);
    // A path with no file behind it fails with UriNotFound.
    const AssetRef missing = load(dir.file("missing.hdr"), 0);
    EXPECT_EQ(db().find_record(missing)->result, EAssetResult::UriNotFound);
    const AssetRef truncated = load(broken, 0);
    EXPECT_EQ(db().find_record(truncated)->status, EAssetStatus::Failed);
    // Any non-Success result is accepted, because the exact code for truncated data is not pinned
    // down.
    EXPECT_NE(db().find_record(truncated)->result, EAssetResult::Success);
    EXPECT_EQ(db().find_record(truncated)->params.data, nullptr);
}

TEST_F(IblLoaderTest, ProcessingAnUnconvertedRadianceFailsWithTheJobsMessage) {
    // The step as the database runs it, on an IBL whose radiance texture was never filled.
    const AssetParams none;
    Allocator* allocator = db().allocator();
    // Builds the record by hand, with both children acquired as empty textures. The CDF job then
    // has no texels to read.
    IBLAsset* data = allocator->make_new<IBLAsset>(allocator);
    data->radiance = db().acquire("ibl_rad:test", EAssetType::Texture, kNoAssetVariant, none, asset_flags::kTextureEmpty, true);
    data->prefiltered = db().acquire("ibl_pre:test", EAssetType::Texture, kNoAssetVariant, none, asset_flags::kTextureEmpty, true);
    AssetRecord record;
    record.kind = EAssetType::IBL;
    record.params.data = data;
    // CDF generation fails and takes process_ibl down with it. On failure, the record's data
    // pointer is cleared.
    EXPECT_EQ(process_ibl("env.hdr", &record, 0, 0), EAssetResult::InvalidData);
    EXPECT_EQ(record.params.data, nullptr);
    EXPECT_TRUE(log().contains("IBL CDF generation failed for: env.hdr"));
}

TEST_F(IblLoaderTest, GpuJobsThatCannotRunFailTheAssetInsteadOfMarkingItReady) {
    // A processor without a device: every job refuses.
    Singleton<TextureProcessor>::destroy();
    ASSERT_TRUE(Singleton<TextureProcessor>::create(memory_globals::system_allocator()));
    Singleton<TextureProcessor>::get()->init(nullptr, QEL_ASSETS_DIR);
    const AssetRef asset = load(data_file("sky_longlat.hdr"), 0);
    EXPECT_EQ(db().find_record(asset)->status, EAssetStatus::Failed);
    EXPECT_EQ(db().find_record(asset)->result, EAssetResult::InvalidData);
    EXPECT_FALSE(exists(child_name("ibl_rad", asset)));

    // Restores a processor on the real device, so the reload below and TearDown see a working one.
    Singleton<TextureProcessor>::destroy();
    ASSERT_TRUE(Singleton<TextureProcessor>::create(memory_globals::system_allocator()));
    Singleton<TextureProcessor>::get()->init(device(), QEL_ASSETS_DIR);
    // Releases the failed record so the next acquire loads the file again instead of returning the
    // failure.
    db().release(asset, true);
    EXPECT_EQ(db().find_record(load(data_file("sky_longlat.hdr"), 0))->status, EAssetStatus::Ready);
}

}  // namespace
}  // namespace qel::test

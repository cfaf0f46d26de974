// ".cube" tables: the reader on its own, and the LUT kind that makes 3D float
// textures of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "asset_db/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "processing/cube_lut.h"
#include "processing/lut_loader.h"
#include "processing/texture_asset.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

std::string data_file(const char* name) { return std::string(QEL_PROCESSING_TEST_DATA) + "/luts/" + name; }

std::string identity_cube(uint32_t n, const char* eol) {
    std::string text = std::string("# identity") + eol + "TITLE \"Identity\"" + eol + "LUT_3D_SIZE " +
                       std::to_string(n) + eol + "DOMAIN_MIN 0 0 0" + eol + "DOMAIN_MAX 1 1 1" + eol + eol;
    char row[64];
    for (uint32_t b = 0; b < n; ++b) {
        for (uint32_t g = 0; g < n; ++g) {
            for (uint32_t r = 0; r < n; ++r) {
                std::snprintf(row, sizeof(row), "%.6f %.6f %.6f%s", r / float(n - 1), g / float(n - 1),
                              b / float(n - 1), eol);
                text += row;
            }
        }
    }
    return text;
}

const char* kRows2 = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

struct ReadCase {
    const char* what;
    std::string text;
    const char* error;  // null: the text reads
};

TEST(CubeLutReader, TextsAndTheirVerdicts) {
    const std::string rows = kRows2;
    const ReadCase cases[] = {
        {"LF", "LUT_3D_SIZE 2\n" + rows, nullptr},
        {"CR only", "LUT_3D_SIZE 2\r0 0 0\r1 0 0\r0 1 0\r1 1 0\r0 0 1\r1 0 1\r0 1 1\r1 1 1", nullptr},
        {"exponents, signs, tabs, trailing spaces", "LUT_3D_SIZE 2\n1e-3 +0.5 -0.0\n1E0\t0 0  \n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n", nullptr},
        {"comments and blank lines between rows", "LUT_3D_SIZE 2\n0 0 0\n\n# mid\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1", nullptr},
        {"nothing but comments", "# only a comment\n\n", nullptr},
        {"a row short", "LUT_3D_SIZE 2\n" + rows.substr(0, rows.size() - 6), "line 8: the file ends 1 row(s) short of the declared sizes"},
        {"a row too many", "LUT_3D_SIZE 2\n" + rows + "0 0 0\n", "line 10: more data rows than the declared sizes hold"},
        {"two values", "LUT_3D_SIZE 2\n0 0\n", "line 2: a data row needs 3 numbers"},
        {"four values", "LUT_3D_SIZE 2\n0 0 0 1\n", "line 2: a data row has more than 3 values"},
        {"a word in a row", "LUT_3D_SIZE 2\n0 0 x\n", "line 2: a data row holds something other than numbers"},
        {"nan", "LUT_3D_SIZE 2\nnan 0 0\n", "line 2: a data row holds something other than numbers"},
        {"size 257", "LUT_3D_SIZE 257\n", "line 1: LUT_3D_SIZE outside 2 to 256"},
        {"size 1", "LUT_3D_SIZE 1\n0 0 0\n", "line 1: LUT_3D_SIZE outside 2 to 256"},
        {"size beyond 32 bits", "LUT_3D_SIZE 4294967297\n", "line 1: LUT_3D_SIZE needs one whole number"},
        {"negative size", "LUT_1D_SIZE -4\n", "line 1: LUT_1D_SIZE needs one whole number"},
        {"1D size too large", "LUT_1D_SIZE 65537\n", "line 1: LUT_1D_SIZE outside 2 to 65536"},
        {"size twice", "LUT_3D_SIZE 2\nLUT_3D_SIZE 2\n", "line 2: LUT_3D_SIZE given twice"},
        {"rows before any size", "0 0 0\n", "line 1: table data before LUT_1D_SIZE or LUT_3D_SIZE"},
        {"keyword after the rows", "LUT_3D_SIZE 2\n0 0 0\nTITLE \"x\"\n", "line 3: keyword after the table data"},
        {"size without rows", "LUT_3D_SIZE 33\n", "line 1: the declared table has no data rows"},
        {"domain of two numbers", "DOMAIN_MIN 0 0\n", "line 1: a domain needs 3 numbers"},
        {"unclosed title", "TITLE \"open\n", "line 1: TITLE without its closing quote"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        CubeLutFile file(memory_globals::system_allocator());
        String error(memory_globals::system_allocator());
        const bool ok = read_cube_lut(c.text.data(), c.text.size(), file, error);
        EXPECT_EQ(ok, c.error == nullptr);
        if (c.error) {
            EXPECT_STREQ(error.c_str(), c.error);
            EXPECT_EQ(file.tables.size(), 0u);
        }
    }
}

TEST(CubeLutReader, ShaperComesFirstWithItsRanges) {
    const std::string text =
        "TITLE \"Log to display\"\nLUT_1D_SIZE 3\nLUT_1D_INPUT_RANGE -0.5 2\nLUT_3D_SIZE 2\nDOMAIN_MAX 1 2 4\n"
        "0 0 0\n0.5 0.5 0.5\n1 1 1\n" +
        std::string(kRows2);
    CubeLutFile file(memory_globals::system_allocator());
    String error(memory_globals::system_allocator());
    ASSERT_TRUE(read_cube_lut(text.data(), text.size(), file, error)) << error.c_str();
    EXPECT_STREQ(file.title.c_str(), "Log to display");
    ASSERT_EQ(file.tables.size(), 2u);
    const CubeLutTable& shaper = file.tables[0];
    EXPECT_EQ(shaper.dimension, 1u);
    EXPECT_EQ(shaper.entry_count(), 3u);
    EXPECT_FLOAT_EQ(shaper.values[3], 0.5f);
    EXPECT_FLOAT_EQ(shaper.domainMin[1], -0.5f);
    EXPECT_FLOAT_EQ(shaper.domainMax[2], 4.0f);  // DOMAIN_MAX wins over the input range
    const CubeLutTable& cube = file.tables[1];
    EXPECT_EQ(cube.dimension, 3u);
    EXPECT_EQ(cube.sizeZ, 2u);
    EXPECT_EQ(cube.values.size(), 24u);
    EXPECT_FLOAT_EQ(cube.values[3], 1.0f);  // second entry: red steps first
}

TEST(CubeLutReader, PathsByExtension) {
    for (const char* path : {"a.cube", "/x/LOOK.CUBE", "b.Cube"}) EXPECT_TRUE(is_cube_lut_path(path)) << path;
    for (const char* path : {"a.smcube", "a.cube.txt", ".cube", "/x/.cube", "cube", ""}) {
        EXPECT_FALSE(is_cube_lut_path(path)) << path;
    }
}

class LutLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        Singleton<StringCache>::create(memory_globals::system_allocator());
        Singleton<AssetDB>::create(memory_globals::system_allocator());
        register_lut_loader(*Singleton<AssetDB>::get());
        ASSERT_TRUE(dir.made());
    }
    void TearDown() override {
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
    }
    static AssetDB& db() { return *Singleton<AssetDB>::get(); }
    AssetRef acquire(const std::string& path) {
        return db().acquire(path.c_str(), EAssetType::LUT, kNoAssetVariant, AssetParams{}, 0, true);
    }
    const TextureAsset* texture(AssetRef ref) { return static_cast<const TextureAsset*>(db().try_get_data(ref)->data); }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir.file(name);
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return path;
    }

    test::ScopedRecordingLogger log{LOG_WARNING | LOG_ERROR};
    test::TempDir dir{"qel_lut_loader"};
};

TEST_F(LutLoaderTest, A33CubeBecomesAnRgba32fVolume) {
    const std::string path = write("identity_33.cube", identity_cube(33, "\r\n"));
    const AssetRef ref = acquire(path);
    ASSERT_EQ(db().find_record(ref)->status, EAssetStatus::Ready);
    const TextureAsset* t = texture(ref);
    EXPECT_EQ(t->format, ETextureFormat::RGBA32_Float);
    EXPECT_EQ(t->dimension, ETextureDimension::Tex3D);
    EXPECT_EQ(t->width, 33u);
    EXPECT_EQ(t->height, 33u);
    EXPECT_EQ(t->depthOrLayers, 33u);
    EXPECT_EQ(t->mips, 1u);
    ASSERT_EQ(t->bytes.size(), 574992u);
    EXPECT_EQ(db().find_record(ref)->params.size, 574992u + sizeof(TextureAsset));
    // Texel (x, y, z) holds the entry of red x, green y, blue z; alpha is 1 everywhere.
    for (uint32_t i = 0; i < 33u * 33u * 33u; i += 97) {
        const uint32_t x = i % 33, y = (i / 33) % 33, z = i / (33 * 33);
        const float4 v = t->load_f4(x, y, z);
        ASSERT_NEAR(v.x, x / 32.0f, 1e-6f) << i;
        ASSERT_NEAR(v.y, y / 32.0f, 1e-6f) << i;
        ASSERT_NEAR(v.z, z / 32.0f, 1e-6f) << i;
        ASSERT_EQ(v.w, 1.0f) << i;
    }
    db().unload(ref, true);
    EXPECT_EQ(db().find_record(ref)->params.data, nullptr);
}

TEST_F(LutLoaderTest, TablesAsToolsWriteThem) {
    struct Case {
        const char* file;
        const char* message;  // null: Ready
        float firstRed;
    };
    const Case cases[] = {
        {"warm_look_2.cube", nullptr, 0.05f},
        {"COOL_LOOK.CUBE", nullptr, 0.0f},
        {"gamma_curve_1d.cube", "Only 3D LUTs are supported (got 1D): %s", 0},
        {"shaper_and_cube.cube", "Only 3D LUTs are supported (got 1D): %s", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        log->clear();
        const std::string path = data_file(c.file);
        const AssetRef ref = acquire(path);
        const AssetRecord* record = db().find_record(ref);
        if (!c.message) {
            ASSERT_EQ(record->status, EAssetStatus::Ready) << (log->size() ? log->lines[0].text : "");
            EXPECT_EQ(texture(ref)->width, 2u);
            EXPECT_FLOAT_EQ(texture(ref)->load_f4(0, 0, 0).x, c.firstRed);
            EXPECT_EQ(log->size(), 0u);
        } else {
            EXPECT_EQ(record->status, EAssetStatus::Failed);
            EXPECT_EQ(record->result, EAssetResult::InvalidData);
            char expected[512];
            std::snprintf(expected, sizeof(expected), c.message, path.c_str());
            EXPECT_TRUE(log->has(expected));
        }
    }
}

TEST_F(LutLoaderTest, FilesThatAreNotReadTables) {
    const std::string smcube = write("look.smcube", "binary table");
    const std::string other = write("look.txt", identity_cube(2, "\n"));
    const std::string missing = dir.file("absent.cube");
    const std::string empty = write("empty.cube", "# nothing here\n");
    const std::string shortRows = write("short.cube", "LUT_3D_SIZE 2\n0 0 0\n");
    struct Case {
        std::string path, message;
    };
    const Case cases[] = {
        {smcube, "Failed to load LUT from file: " + smcube},
        {other, "Failed to load LUT from file: " + other},
        {missing, "Failed to load LUT from file: " + missing},
        {shortRows, "LUT file " + shortRows + ": line 2: the file ends 7 row(s) short of the declared sizes"},
        {shortRows, "Failed to load LUT from file: " + shortRows},
        {empty, "LUT file contains no entries: " + empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const AssetRef ref = acquire(c.path);
        EXPECT_EQ(db().find_record(ref)->status, EAssetStatus::Failed);
        EXPECT_EQ(db().find_record(ref)->result, EAssetResult::InvalidData);
        EXPECT_TRUE(log->has(c.message));
    }
}

}  // namespace
}  // namespace qel

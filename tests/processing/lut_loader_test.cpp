// ".cube" and ".smcube" tables: the readers on their own, and the LUT kind that
// makes 3D float textures of them. The binary files under data/luts were written
// by the format's own converter from the text tables beside them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asset_db/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "processing/cube_lut.h"
#include "processing/lut_loader.h"
#include "processing/smcube_lut.h"
#include "processing/texture_asset.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

// Resolves a fixture name under the luts folder of the test-data root that the build defines, so
// text tables and their binary conversions are always read from the same place.
std::string data_file(const char* name) { return std::string(QEL_PROCESSING_TEST_DATA) + "/luts/" + name; }

// Reads the whole file as raw bytes: binary mode keeps carriage returns and zero bytes, which the
// CRLF text tables and the binary tables both depend on.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian pieces of ".smcube" files.
std::string u32(uint32_t v) {
    // Writes the least significant byte first: u32(124) gives the bytes 7C 00 00 00. This is the
    // order the .smcube reader expects for every integer field.
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
    return s;
}
// Low 32 bits first, then the high 32 bits, giving the 8-byte little-endian form used for chunk
// sizes.
std::string u64(uint64_t v) { return u32(uint32_t(v)) + u32(uint32_t(v >> 32)); }
// A chunk is a 4-character type, an 8-byte size and then the payload, so its header is 12 bytes.
// The table chunk of identity_table_2 takes 12 + 124 = 136 bytes, so a chunk after it starts at
// byte 4 + 136 = 140.
std::string chunk(const char* type, const std::string& data) { return std::string(type, 4) + u64(data.size()) + data; }
std::string table_header(uint32_t channels, uint32_t dimension, uint32_t type, uint32_t filter, uint32_t x, uint32_t y,
                         uint32_t z) {
    // Seven 32-bit fields make the 28-byte table header. In these tests type 0 is float32 and type
    // 1 is half float, and filter 0 is the unfiltered table.
    return u32(channels) + u32(dimension) + u32(type) + u32(filter) + u32(x) + u32(y) + u32(z);
}
std::string floats(const std::vector<float>& values) {
    // Copies the floats in host byte order, which matches the little-endian file layout on a
    // little-endian machine.
    std::string s(values.size() * 4, '\0');
    std::memcpy(s.data(), values.data(), s.size());
    return s;
}
// The unfiltered 2 x 2 x 2 RGB float table of an identity grade.
std::string identity_table_2() {
    std::vector<float> v;
    // Entry i takes red from bit 0, green from bit 1 and blue from bit 2, so red steps fastest.
    // Entry 5 is (1, 0, 1) and entry 7 is (1, 1, 1). Eight entries of three floats are 96 bytes,
    // or 124 with the header.
    for (int i = 0; i < 8; ++i) v.insert(v.end(), {float(i & 1), float((i >> 1) & 1), float(i >> 2)});
    return table_header(3, 3, 0, 0, 2, 2, 2) + floats(v);
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void. A failed read is still reported, and the file is returned as the reader left it.
CubeLutFile read_cube_file(const char* name) {
    const std::string text = file_bytes(data_file(name));
    CubeLutFile file(memory_globals::system_allocator());
    String error(memory_globals::system_allocator());
    EXPECT_TRUE(read_cube_lut(text.data(), text.size(), file, error)) << name << ": " << error.c_str();
    return file;
}

std::string identity_cube(uint32_t n, const char* eol) {
    // A comment, a title, the size and both domain lines, then a blank line, all come before the
    // rows, so the reader must accept each of them before any data.
    std::string text = std::string("# identity") + eol + "TITLE \"Identity\"" + eol + "LUT_3D_SIZE " +
                       std::to_string(n) + eol + "DOMAIN_MIN 0 0 0" + eol + "DOMAIN_MAX 1 1 1" + eol + eol;
    char row[64];
    // Blue is the outer loop and red the inner one, matching the .cube order where red steps
    // fastest. Each value is index / (n - 1), so for n = 33 the steps are 1 / 32.
    for (uint32_t b = 0; b < n; ++b) {
        for (uint32_t g = 0; g < n; ++g) {
            for (uint32_t r = 0; r < n; ++r) {
                // A row holds at most three 8-character numbers, two spaces and a two-byte line
                // end, well inside the 64-byte buffer.
                std::snprintf(row, sizeof(row), "%.6f %.6f %.6f%s", r / float(n - 1), g / float(n - 1),
                              b / float(n - 1), eol);
                text += row;
            }
        }
    }
    return text;
}

// Each row is 6 characters, so dropping the last 6 removes exactly one row.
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
        // A read succeeds exactly when no error is expected.
        EXPECT_EQ(ok, c.error == nullptr);
        // A failed read must also leave no tables behind, so a caller never sees part of a table.
        if (c.error) {
            EXPECT_STREQ(error.c_str(), c.error);
            EXPECT_EQ(file.tables.size(), 0u);
        }
    }
}

TEST(CubeLutReader, ShaperComesFirstWithItsRanges) {
    // The three shaper rows come first and the eight cube rows after them, because rows fill the
    // 1D shaper before the 3D table.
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
    // Eight entries of three values each.
    EXPECT_EQ(cube.values.size(), 24u);
    EXPECT_FLOAT_EQ(cube.values[3], 1.0f);  // second entry: red steps first
}

TEST(CubeLutReader, PathsByExtension) {
    // Matching ignores letter case. A name that is only the extension, with or without a directory
    // before it, is refused, and so is the extension followed by another one.
    for (const char* path : {"a.cube", "/x/LOOK.CUBE", "b.Cube"}) EXPECT_TRUE(is_cube_lut_path(path)) << path;
    for (const char* path : {"a.smcube", "a.cube.txt", ".cube", "/x/.cube", "cube", ""}) {
        EXPECT_FALSE(is_cube_lut_path(path)) << path;
    }
    for (const char* path : {"a.smcube", "/x/LOOK.SMCUBE", "b.SmCube"}) EXPECT_TRUE(is_smcube_lut_path(path)) << path;
    for (const char* path : {"a.cube", "a.smcube.bin", ".smcube", "/x/.smcube", "smcube", ""}) {
        EXPECT_FALSE(is_smcube_lut_path(path)) << path;
    }
}

// Every binary file holds its text source's table: float32 values bit for bit,
// half floats to their precision, the fourth channel beside the three.
TEST(SmcubeLutReader, ConvertedFilesHoldTheirSourcesTables) {
    // Cold_Ice is a 16 x 16 x 16 table of 4096 entries. Every binary file is compared entry by
    // entry against this text reading.
    const CubeLutFile source = read_cube_file("Cold_Ice.cube");
    ASSERT_EQ(source.tables.size(), 1u);
    const CubeLutTable& expected = source.tables[0];
    struct Case {
        const char* file;
        uint32_t channels;
        ECubeLutDataType type;
    };
    const Case cases[] = {{"Cold_Ice_float3.smcube", 3, ECubeLutDataType::Float32},
                          {"Cold_Ice_float3_nofilter.smcube", 3, ECubeLutDataType::Float32},
                          {"Cold_Ice_half3.smcube", 3, ECubeLutDataType::Float16},
                          {"Cold_Ice_float4.smcube", 4, ECubeLutDataType::Float32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = file_bytes(data_file(c.file));
        CubeLutFile file(memory_globals::system_allocator());
        String error(memory_globals::system_allocator());
        ASSERT_TRUE(read_smcube_lut(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), file, error))
            << error.c_str();
        ASSERT_EQ(file.tables.size(), 1u);
        const CubeLutTable& t = file.tables[0];
        EXPECT_EQ(t.dimension, 3u);
        EXPECT_EQ(t.channels, c.channels);
        EXPECT_EQ(t.dataType, c.type);
        EXPECT_EQ(t.sizeX, 16u);
        EXPECT_EQ(t.sizeY, 16u);
        EXPECT_EQ(t.sizeZ, 16u);
        // Values are stored with the file's channel count, so the four-channel table holds 4
        // floats per entry and only the first three of each entry are compared.
        ASSERT_EQ(t.values.size(), 4096u * c.channels);
        for (uint32_t e = 0; e < 4096u; ++e) {
            for (uint32_t k = 0; k < 3; ++k) {
                const float want = expected.values[3 * e + k];
                const float got = t.values[c.channels * e + k];
                // memcmp compares bits, so a -0 on one side and 0 on the other counts as a
                // difference, which EXPECT_EQ would accept. Half floats keep 10 mantissa bits, a
                // relative step of 1/1024. The extra 6.2e-5 just covers 2^-14 (about 6.1e-5), the
                // smallest normal half, for values near zero.
                if (c.type == ECubeLutDataType::Float32)
                    ASSERT_EQ(std::memcmp(&want, &got, 4), 0) << e << " " << k << ": " << want << " " << got;
                else
                    ASSERT_NEAR(got, want, std::fabs(want) / 1024.0f + 6.2e-5f) << e << " " << k;
            }
        }
    }
}

TEST(SmcubeLutReader, ShaperAndTableKeepFileOrder) {
    // Both tables are compared bit for bit with the text reading, and the binary reader must keep
    // the shaper first, as the text reader does.
    const CubeLutFile source = read_cube_file("shaper_3d.cube");
    const std::string bytes = file_bytes(data_file("shaper_3d_float3.smcube"));
    CubeLutFile file(memory_globals::system_allocator());
    String error(memory_globals::system_allocator());
    ASSERT_TRUE(read_smcube_lut(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), file, error))
        << error.c_str();
    ASSERT_EQ(file.tables.size(), 2u);
    ASSERT_EQ(source.tables.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const CubeLutTable& a = source.tables[i];
        const CubeLutTable& b = file.tables[i];
        EXPECT_EQ(b.dimension, a.dimension);
        EXPECT_EQ(b.sizeX, a.sizeX);
        EXPECT_EQ(b.sizeY, a.sizeY);
        EXPECT_EQ(b.sizeZ, a.sizeZ);
        ASSERT_EQ(b.values.size(), a.values.size());
        EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), a.values.size() * 4u), 0);
    }
    EXPECT_EQ(file.tables[0].dimension, 1u);
    EXPECT_EQ(file.tables[0].sizeX, 3u);
}

// Title, comment and chunk types of other tools around a table.
TEST(SmcubeLutReader, ChunksAroundTheTable) {
    // The Comm chunk and an unknown Xtra chunk of 0xFF bytes are stepped over. An empty trailing
    // Titl still replaces the earlier title.
    const std::string bytes = "SML1" + chunk("Titl", "Neutral") + chunk("Comm", "made by hand") +
                              chunk("Xtra", std::string(5, '\xFF')) + chunk("ALut", identity_table_2()) +
                              chunk("Titl", "");
    CubeLutFile file(memory_globals::system_allocator());
    String error(memory_globals::system_allocator());
    ASSERT_TRUE(read_smcube_lut(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), file, error))
        << error.c_str();
    EXPECT_STREQ(file.title.c_str(), "");  // the last title counts
    ASSERT_EQ(file.tables.size(), 1u);
    EXPECT_EQ(file.tables[0].values.size(), 24u);
    // values[21] is the red of entry 7, which is (1, 1, 1).
    EXPECT_EQ(file.tables[0].values[21], 1.0f);
}

class LutLoaderTest : public ::testing::Test {
protected:
    // The string cache is created before the asset database and destroyed after it, and the LUT
    // loader is registered so that acquires of type LUT reach it.
    void SetUp() override {
        Singleton<StringCache>::create(memory_globals::system_allocator());
        Singleton<AssetDB>::create(memory_globals::system_allocator());
        register_lut_loader(*Singleton<AssetDB>::get());
        // An ASSERT in SetUp stops the test before its body runs when the temporary folder could
        // not be made.
        ASSERT_TRUE(dir.made());
    }
    void TearDown() override {
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
    }
    static AssetDB& db() { return *Singleton<AssetDB>::get(); }
    AssetRef acquire(const std::string& path) {
        // Every test loads through this one call and always asks for the LUT type, whatever the
        // file's extension, so the loader itself decides what a path holds.
        return db().acquire(path.c_str(), EAssetType::LUT, kNoAssetVariant, AssetParams{}, 0, true);
    }
    // Only meaningful once the record is Ready, so tests check the status before calling it.
    const TextureAsset* texture(AssetRef ref) { return static_cast<const TextureAsset*>(db().try_get_data(ref)->data); }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir.file(name);
        // Binary mode writes exactly the given bytes, so the hostile files hold nothing extra or
        // translated.
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return path;
    }

    // Only warnings and errors are recorded, so a log size of 0 means a load raised neither.
    test::ScopedRecordingLogger log{LOG_WARNING | LOG_ERROR};
    test::TempDir dir{"qel_lut_loader"};
};

TEST_F(LutLoaderTest, A33CubeBecomesAnRgba32fVolume) {
    // CRLF line ends check that a carriage return before each newline is accepted.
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
    // 33^3 = 35937 texels of four 4-byte floats make 35937 x 16 = 574992 bytes. The record's size
    // also counts the TextureAsset itself.
    ASSERT_EQ(t->bytes.size(), 574992u);
    EXPECT_EQ(db().find_record(ref)->params.size, 574992u + sizeof(TextureAsset));
    // Texel (x, y, z) holds the entry of red x, green y, blue z; alpha is 1 everywhere.
    for (uint32_t i = 0; i < 33u * 33u * 33u; i += 97) {
        // Steps of 97 spread the checks over all three axes. x is the fastest index, as red is in
        // the file.
        const uint32_t x = i % 33, y = (i / 33) % 33, z = i / (33 * 33);
        const float4 v = t->load_f4(x, y, z);
        ASSERT_NEAR(v.x, x / 32.0f, 1e-6f) << i;
        ASSERT_NEAR(v.y, y / 32.0f, 1e-6f) << i;
        ASSERT_NEAR(v.z, z / 32.0f, 1e-6f) << i;
        ASSERT_EQ(v.w, 1.0f) << i;
    }
    // After unloading, the record can still be found but no longer holds data.
    db().unload(ref, true);
    EXPECT_EQ(db().find_record(ref)->params.data, nullptr);
}

TEST_F(LutLoaderTest, TablesAsToolsWriteThem) {
    struct Case {
        const char* file;
        const char* message;  // null: Ready
        float firstRed;
    };
    // These are files as other tools write them, including an upper-case name and extension. A
    // file with any 1D table is refused as a whole, even when a 3D table follows the 1D one.
    const Case cases[] = {
        {"warm_look_2.cube", nullptr, 0.05f},
        {"COOL_LOOK.CUBE", nullptr, 0.0f},
        {"gamma_curve_1d.cube", "Only 3D LUTs are supported (got 1D): %s", 0},
        {"shaper_and_cube.cube", "Only 3D LUTs are supported (got 1D): %s", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The log is cleared each case, so the empty-log check and the message search look only at
        // this file.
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
            // The expected line is the format with the file's path in place of %s.
            std::snprintf(expected, sizeof(expected), c.message, path.c_str());
            EXPECT_TRUE(log->has(expected));
        }
    }
}

TEST_F(LutLoaderTest, FilesThatAreNotReadTables) {
    const std::string smcube = write("look.smcube", "binary table");
    const std::string noTables = write("titled.smcube", "SML1" + chunk("Titl", "nothing"));
    const std::string other = write("look.txt", identity_cube(2, "\n"));
    const std::string missing = dir.file("absent.cube");
    const std::string empty = write("empty.cube", "# nothing here\n");
    const std::string shortRows = write("short.cube", "LUT_3D_SIZE 2\n0 0 0\n");
    struct Case {
        std::string path, message;
    };
    const Case cases[] = {
        {smcube, "LUT file " + smcube + ": not a table file (no \"SML1\" magic)"},
        {smcube, "Failed to load LUT from file: " + smcube},
        {noTables, "LUT file contains no entries: " + noTables},
        {other, "Failed to load LUT from file: " + other},
        {missing, "Failed to load LUT from file: " + missing},
        {shortRows, "LUT file " + shortRows + ": line 2: the file ends 7 row(s) short of the declared sizes"},
        {shortRows, "Failed to load LUT from file: " + shortRows},
        {empty, "LUT file contains no entries: " + empty},
    };
    // The log is not cleared in this loop, so each message is searched among everything logged so
    // far.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const AssetRef ref = acquire(c.path);
        EXPECT_EQ(db().find_record(ref)->status, EAssetStatus::Failed);
        EXPECT_EQ(db().find_record(ref)->result, EAssetResult::InvalidData);
        EXPECT_TRUE(log->has(c.message));
    }
}

// The float32 files, filtered or not and in either letter case, make the very
// texels of their text source; the others are refused as the text ones are.
TEST_F(LutLoaderTest, BinaryTablesAsTheConverterWritesThem) {
    const AssetRef source = acquire(data_file("Cold_Ice.cube"));
    ASSERT_EQ(db().find_record(source)->status, EAssetStatus::Ready);
    const TextureAsset* expected = texture(source);
    // A copy under an all-capital name checks that the extension is matched without regard to
    // case.
    const std::string upper = dir.file("COLD_ICE.SMCUBE");
    write("COLD_ICE.SMCUBE", file_bytes(data_file("Cold_Ice_float3.smcube")));
    for (const std::string& path :
         {data_file("Cold_Ice_float3.smcube"), data_file("Cold_Ice_float3_nofilter.smcube"), upper}) {
        SCOPED_TRACE(path);
        const AssetRef ref = acquire(path);
        ASSERT_EQ(db().find_record(ref)->status, EAssetStatus::Ready) << (log->size() ? log->lines[0].text : "");
        const TextureAsset* t = texture(ref);
        EXPECT_EQ(t->format, ETextureFormat::RGBA32_Float);
        EXPECT_EQ(t->dimension, ETextureDimension::Tex3D);
        EXPECT_EQ(t->width, 16u);
        EXPECT_EQ(t->depthOrLayers, 16u);
        ASSERT_EQ(t->bytes.size(), expected->bytes.size());
        // The binary files must give the very texel bytes of the text source, not just close
        // values.
        EXPECT_EQ(std::memcmp(t->bytes.data(), expected->bytes.data(), t->bytes.size()), 0);
        EXPECT_EQ(db().find_record(ref)->params.size, db().find_record(source)->params.size);
    }
    // None of the three loads logged a warning or an error.
    EXPECT_EQ(log->size(), 0u);

    struct Refusal {
        const char* file;
        const char* message;
    };
    // Each file is refused for one feature the loader does not take: half-float data, a fourth
    // channel, or a 1D shaper.
    const Refusal refusals[] = {
        {"Cold_Ice_half3.smcube", "Only Float32 LUTs are supported: %s"},
        {"Cold_Ice_float4.smcube", "Only 3-channel LUTs are supported (got 4 channels): %s"},
        {"shaper_3d_float3.smcube", "Only 3D LUTs are supported (got 1D): %s"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.file);
        const std::string path = data_file(r.file);
        const AssetRef ref = acquire(path);
        EXPECT_EQ(db().find_record(ref)->status, EAssetStatus::Failed);
        EXPECT_EQ(db().find_record(ref)->result, EAssetResult::InvalidData);
        char expectedLine[512];
        std::snprintf(expectedLine, sizeof(expectedLine), r.message, path.c_str());
        EXPECT_TRUE(log->has(expectedLine));
    }
}

// Binary files that are cut, lie about their sizes or hold numbers out of
// range: refused with the path and the reason, nothing read past their end.
TEST_F(LutLoaderTest, HostileBinaryFilesAreRefusedWithTheirReason) {
    const std::string table = identity_table_2();  // 28 + 96 bytes
    std::string withNan = table;
    const float nan = std::nanf("");
    // Byte 28 + 5 x 12 + 4 is the green value of entry 5, so the error names entry 5.
    std::memcpy(&withNan[28 + 5 * 12 + 4], &nan, 4);
    const std::string tableChunk = chunk("ALut", table);
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    // Offsets count from the file start, so the first chunk is at byte 4, right after the magic.
    // The size a table asks for is 28 + x * y * z * channels * value size. That gives 28 + 8 * 3 *
    // 4 = 124 for floats, 28 + 8 * 3 * 2 = 76 for halves, and 28 + 65536^3 * 12 = 3377699720527900
    // in 64 bits. A size of 2^64 - 12 plus the 12-byte header brings the next offset back to byte
    // 4.
    const Case cases[] = {
        {"bad magic", "SML2" + tableChunk, "not a table file (no \"SML1\" magic)"},
        {"shorter than the magic", "SML", "not a table file (no \"SML1\" magic)"},
        {"chunk header cut short", "SML1ALut" + u32(124), "chunk at byte 4: chunk header cut short"},
        {"second chunk header cut short", "SML1" + tableChunk + "Co",
         "chunk at byte 140: chunk header cut short"},
        {"size one past the end", "SML1ALut" + u64(125) + table, "chunk at byte 4: chunk claims 125 bytes, 124 remain"},
        {"size 2^64 - 1", "SML1ALut" + u64(~0ull) + table,
         "chunk at byte 4: chunk claims 18446744073709551615 bytes, 124 remain"},
        {"size that wraps to the chunk's own start", "SML1Comm" + u64(~0ull - 11) + table,
         "chunk at byte 4: chunk claims 18446744073709551604 bytes, 124 remain"},
        {"table header cut short", "SML1" + chunk("ALut", table.substr(0, 20)),
         "chunk at byte 4: table header cut short (20 of 28 bytes)"},
        {"sides whose product overflows", "SML1" + chunk("ALut", table_header(3, 3, 0, 0, ~0u, ~0u, ~0u)),
         "chunk at byte 4: size 4294967295 x 4294967295 x 4294967295 outside 1 to 256"},
        {"3D side past the cap", "SML1" + chunk("ALut", table_header(3, 3, 0, 0, 2, 257, 2)),
         "chunk at byte 4: size 2 x 257 x 2 outside 1 to 256"},
        {"1D side past the cap", "SML1" + chunk("ALut", table_header(3, 1, 0, 0, 65537, 1, 1)),
         "chunk at byte 4: size 65537 x 1 x 1 outside 1 to 65536"},
        {"largest sides, data missing", "SML1" + chunk("ALut", table_header(3, 2, 0, 0, 65536, 65536, 65536)),
         "chunk at byte 4: table data of 28 bytes, its header asks 3377699720527900"},
        {"data a byte short", "SML1" + chunk("ALut", table.substr(0, 123)),
         "chunk at byte 4: table data of 123 bytes, its header asks 124"},
        {"data a byte long", "SML1" + chunk("ALut", table + "x"),
         "chunk at byte 4: table data of 125 bytes, its header asks 124"},
        {"half-float data sized as floats", "SML1" + chunk("ALut", table_header(3, 3, 1, 0, 2, 2, 2) + table.substr(28)),
         "chunk at byte 4: table data of 124 bytes, its header asks 76"},
        {"zero channels", "SML1" + chunk("ALut", table_header(0, 3, 0, 0, 2, 2, 2)),
         "chunk at byte 4: 0 channels (3 or 4 expected)"},
        {"zero side", "SML1" + chunk("ALut", table_header(3, 3, 0, 0, 2, 0, 2)),
         "chunk at byte 4: size 2 x 0 x 2 outside 1 to 256"},
        {"dimension 4", "SML1" + chunk("ALut", table_header(3, 4, 0, 0, 2, 2, 2)),
         "chunk at byte 4: dimension 4 (1 to 3 expected)"},
        {"unknown data type", "SML1" + chunk("ALut", table_header(3, 3, 2, 0, 2, 2, 2)),
         "chunk at byte 4: unknown data type 2"},
        {"unknown filter", "SML1" + chunk("ALut", table_header(3, 3, 0, 2, 2, 2, 2)), "chunk at byte 4: unknown filter 2"},
        {"a NaN entry", "SML1" + chunk("ALut", withNan),
         "chunk at byte 4: entry 5 holds a value that is not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        // Each file holds exactly its bytes, so reading past them is reading past the end.
        const std::string path = write("hostile.smcube", c.bytes);
        const AssetRef ref = acquire(path);
        EXPECT_EQ(db().find_record(ref)->status, EAssetStatus::Failed);
        // Each refusal must log the path with its reason, and then the general failure line.
        EXPECT_TRUE(log->has("LUT file " + path + ": " + c.reason)) << (log->size() ? log->lines[0].text : "");
        EXPECT_TRUE(log->has("Failed to load LUT from file: " + path));
        // Released before the next case writes new bytes under the same file name.
        db().release(ref, true);
    }
}

}  // namespace
}  // namespace qel

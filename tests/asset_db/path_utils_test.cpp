/*
 * Tests small path and text helpers, each against a table of inputs and expected results:
 * extension extraction, file modification times, fixed-width hex parsing, the internal uri prefix,
 * and base64 decoding. Temporary files come from TempDir and strings from the environment's
 * allocator. Several helpers return 0 or an empty result for bad input, so the cases pin down
 * exactly where valid input ends.
 */
#include "asset_db/path_utils.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "asset_test_env.h"

namespace {

using asset_test::AssetTest;
using asset_test::TempDir;

class PathUtilsTest : public AssetTest {};

// The extension starts at the last dot of the final path component, with both '/' and '\' ending
// components. It keeps the dot and lowers only ASCII letters. A leading dot, or a name that is "."
// or "..", yields nothing.
TEST_F(PathUtilsTest, LowercaseExtension) {
    const struct {
        const char* path;
        const char* ext;
    } cases[] = {
        {"C:/data/Model.GLTF", ".gltf"},
        {"archive.tar.gz", ".gz"},
        {"dir/noext", ""},
        {"a.b/c", ""},          // the dot belongs to a directory
        {"name.", "."},
        {"dir/..", ""},
        {".", ""},
        {".hidden", ""},        // a name's only dot at its start is no extension
        {"dir/.hidden.PNG", ".png"},
        {"name.PNG", ".png"},
        {"win\\dir.x\\file.JpEg", ".jpeg"},
        {"", ""},
        {"dir/", ""},
        {"a.\xC3\x89X", ".\xC3\x89x"},  // only A-Z are lowered
    };
    for (const auto& c : cases) {
        // The result is an allocator-backed String, empty when there is no extension.
        qel::String ext = qel::get_lowercase_extension(c.path, allocator());
        EXPECT_STREQ(ext.c_str(), c.ext) << c.path;
    }
}

TEST_F(PathUtilsTest, FileWriteTimeFollowsTheFile) {
    TempDir dir;
    const std::string file = dir.file("src.png");
    // A file that does not exist yet, and a null path, both give 0.
    EXPECT_EQ(qel::get_file_write_time(file.c_str()), 0u);
    EXPECT_EQ(qel::get_file_write_time(nullptr), 0u);

    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
    // times[0] is the access time and times[1] the modification time. Only the second changes
    // below, so the returned value follows the modification time.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const uint64_t first = qel::get_file_write_time(file.c_str());
    EXPECT_NE(first, 0u);
    times[1].tv_sec = 2000;
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_NE(qel::get_file_write_time(file.c_str()), first);
    EXPECT_NE(qel::get_file_write_time(dir.path.c_str()), 0u);  // directories are dated too
}

// A u64 needs sixteen hex digits at the very start of the view, and u32 needs eight. A shorter
// view, any non-hex digit among them, or a prefix, sign or space gives 0, which is also the value
// of all-zero digits.
TEST_F(PathUtilsTest, ParseHex) {
    const struct {
        const char* text;
        uint64_t value;
    } cases64[] = {
        {"00000000000000FF", 0xFF},
        {"00000000000000FFrest", 0xFF},  // past the sixteenth character is ignored
        {"00000000000000F", 0},          // fifteen characters
        {"00000000000000FG", 0},
        {"0x000000000000FF", 0},
        {" 00000000000000F", 0},
        {"-000000000000001", 0},
        {"abcdefABCDEF0123", 0xabcdefABCDEF0123ull},
        {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
    };
    for (const auto& c : cases64) {
        EXPECT_EQ(qel::parse_hex_u64(c.text, std::strlen(c.text)), c.value) << c.text;
    }
    // The text has sixteen digits but the view passed covers fifteen, so it fails.
    EXPECT_EQ(qel::parse_hex_u64("00000000000000FF", 15), 0u);  // the view is shorter
    EXPECT_EQ(qel::parse_hex_u32("000000ffzz", 10), 0xFFu);
    EXPECT_EQ(qel::parse_hex_u32("000000f", 7), 0u);
    EXPECT_EQ(qel::parse_hex_u32("+0000001", 8), 0u);
}

TEST_F(PathUtilsTest, InternalUri) {
    // A case-sensitive "internal:" only at the very start; the prefix alone counts, and a null
    // pointer does not.
    EXPECT_TRUE(qel::is_internal_uri("internal:textures/a.png"));
    EXPECT_TRUE(qel::is_internal_uri("internal:"));
    EXPECT_FALSE(qel::is_internal_uri(nullptr));
    EXPECT_FALSE(qel::is_internal_uri("Internal:textures/a.png"));
    EXPECT_FALSE(qel::is_internal_uri("internal"));
    EXPECT_FALSE(qel::is_internal_uri("/internal:a"));
}

TEST_F(PathUtilsTest, Base64Decode) {
    const struct {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"", ""},
        {"TWFu-TWFu", "Man"},  // the URL-safe alphabet stops the decoding
        {"TWFu_TWFu", "Man"},
        {"TWFu TWFu", "Man"},
        {"+/+/", "\xFB\xFF\xBF"},
    };
    // One vector reused for every case.
    qel::Vector<uint8_t> out(allocator());
    for (const auto& c : cases) {
        // A byte pushed before each decode must not survive, showing the decoder replaces the
        // contents rather than appending.
        ASSERT_TRUE(out.push_back(0xAA));  // whatever was there goes
        // Decoding stops at a character outside the standard alphabet yet still reports success,
        // keeping the bytes decoded before it.
        EXPECT_TRUE(qel::base64_decode(c.text, std::strlen(c.text), out));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), std::string(c.bytes))
            << c.text;
    }
}

}  // namespace

/*
 * Writes small images to the scratch folder and reads them back through load_image_file, comparing
 * the bytes it returns. Loaded pixels go back through free_image_pixels. The tests cover row
 * stride in write_png, clamping of JPEG quality seen as byte-identical files, every writer
 * refusing bad arguments without leaving a file, and grey and grey-alpha round trips.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "processing/image_decoder.h"
#include "processing/image_writer.h"

namespace qel {
namespace {

TEST(ImageWriters, PngStrideSkipsRowPadding) {
    // Rows of 12 bytes: 9 of pixels and 3 of padding that must not appear.
    std::vector<uint8_t> padded(24, 0xEE);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t i = 0; i < 9; ++i) padded[12 * y + i] = static_cast<uint8_t>(10 * y + i);
    const std::string strided = test::temp_path("stride12.png");
    ASSERT_TRUE(write_png(strided.c_str(), 3, 2, 3, padded.data(), 12));
    int32_t w, h, c;
    // Asking for 3 channels gives tightly packed rows of 9 bytes, which the check below indexes as
    // 9 * y.
    uint8_t* pixels = load_image_file(strided.c_str(), &w, &h, &c, 3, nullptr);
    ASSERT_NE(pixels, nullptr);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(pixels[9 * y + i], 10 * y + i);
    free_image_pixels(pixels, nullptr);

    // Stride 0 means tightly packed rows of width * channels bytes.
    std::vector<uint8_t> tight(18);
    for (uint32_t i = 0; i < 18; ++i) tight[i] = static_cast<uint8_t>(i);
    const std::string packed = test::temp_path("stride0.png");
    ASSERT_TRUE(write_png(packed.c_str(), 3, 2, 3, tight.data(), 0));
    pixels = load_image_file(packed.c_str(), &w, &h, &c, 3, nullptr);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(std::memcmp(pixels, tight.data(), 18), 0);
    free_image_pixels(pixels, nullptr);
}

TEST(ImageWriters, JpegQualityIsClamped) {
    std::vector<uint8_t> pixels(8 * 8 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    auto jpg = [&](const char* name, int32_t quality) {
        const std::string path = test::temp_path(name);
        EXPECT_TRUE(write_jpg(path.c_str(), 8, 8, 3, pixels.data(), quality));
        return test::read_bytes(path);
    };
    // Quality 0 matches 1 and 150 matches 100, so values are held to 1..100; 0 against 90 shows
    // that the comparison does see a change of quality.
    EXPECT_EQ(jpg("q0.jpg", 0), jpg("q1.jpg", 1));
    EXPECT_NE(jpg("q0b.jpg", 0), jpg("q90.jpg", 90));
    EXPECT_EQ(jpg("q150.jpg", 150), jpg("q100.jpg", 100));
}

TEST(ImageWriters, EveryWriterRefusesBadArguments) {
    const uint8_t px[12] = {};
    const float fx[12] = {};
    struct Bad {
        const char* name;
        int32_t w, h, c;
        bool nullPath, nullData;
    } cases[] = {{"c0", 2, 2, 0, false, false},
                 {"wneg", -1, 2, 3, false, false},
                 {"h0", 2, 0, 3, false, false},
                 {"nopath", 2, 2, 3, true, false},
                 {"nodata", 2, 2, 3, false, true}};
    for (const Bad& b : cases) {
        const std::string base = test::temp_path(std::string("bad_") + b.name);
        const char* path = b.nullPath ? nullptr : base.c_str();
        const uint8_t* d = b.nullData ? nullptr : px;
        const float* f = b.nullData ? nullptr : fx;
        EXPECT_FALSE(write_bmp(path, b.w, b.h, b.c, d)) << b.name;
        EXPECT_FALSE(write_hdr(path, b.w, b.h, b.c, f)) << b.name;
        EXPECT_FALSE(write_jpg(path, b.w, b.h, b.c, d, 90)) << b.name;
        EXPECT_FALSE(write_png(path, b.w, b.h, b.c, d, 0)) << b.name;
        EXPECT_FALSE(write_tga(path, b.w, b.h, b.c, d)) << b.name;
        // Each writer must refuse before opening its path, so no file exists afterwards.
        EXPECT_FALSE(test::file_exists(base)) << b.name;
    }
    // The subdirectory is never created, so opening the file fails and each writer returns false.
    const std::string missing = test::temp_path("no_such_dir/out.png");
    EXPECT_FALSE(write_png(missing.c_str(), 2, 2, 3, px, 0));
    EXPECT_FALSE(write_bmp(missing.c_str(), 2, 2, 3, px));
    EXPECT_FALSE(write_hdr(missing.c_str(), 2, 2, 3, fx));
    EXPECT_FALSE(write_jpg(missing.c_str(), 2, 2, 3, px, 50));
    EXPECT_FALSE(write_tga(missing.c_str(), 2, 2, 3, px));
}

TEST(ImageWriters, GreyAndAlphaRoundTrip) {
    const uint8_t grey[4] = {0, 85, 170, 255};
    const uint8_t greyAlpha[8] = {10, 255, 20, 128, 30, 64, 40, 0};
    // One channel is written and one is requested back; both writers reuse the same path, so the
    // second overwrites the first.
    for (auto writer : {write_bmp, write_tga}) {
        const std::string path = test::temp_path("grey_writer");
        ASSERT_TRUE(writer(path.c_str(), 2, 2, 1, grey));
        int32_t w, h, c;
        uint8_t* pixels = load_image_file(path.c_str(), &w, &h, &c, 1, nullptr);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(std::memcmp(pixels, grey, 4), 0);
        free_image_pixels(pixels, nullptr);
    }
    const std::string path = test::temp_path("grey_alpha.png");
    ASSERT_TRUE(write_png(path.c_str(), 2, 2, 2, greyAlpha, 0));
    int32_t w, h, c;
    // Requesting 0 channels keeps the file's own count, so c reports 2 and the alpha bytes,
    // including 0, come back unchanged.
    uint8_t* pixels = load_image_file(path.c_str(), &w, &h, &c, 0, nullptr);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(std::memcmp(pixels, greyAlpha, 8), 0);
    free_image_pixels(pixels, nullptr);
}

}  // namespace
}  // namespace qel

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "image_fixtures.h"
#include "processing/image_decoder.h"
#include "processing/image_writer.h"

namespace qel {
namespace {

// Counts what stb_image asks of the allocator it is given.
class CountingAllocator : public Allocator {
public:
    void* allocate(uint64_t size, uint32_t) override {
        ++calls;
        ++live;
        return std::malloc(size ? size : 1);
    }
    void* reallocate(void* p, uint64_t size, uint32_t) override {
        ++calls;
        if (!p) ++live;
        return std::realloc(p, size ? size : 1);
    }
    void deallocate(void* p) override {
        if (!p) return;
        --live;
        std::free(p);
    }
    uint64_t allocation_size(void*) override { return 0; }
    int calls = 0;
    int live = 0;
};

struct Decoded {
    Decoded() : t(memory_globals::system_allocator()) {}
    EAssetResult decode(EAssetFileType type, const std::vector<uint8_t>& bytes, bool srgb = false,
                        Allocator* allocator = memory_globals::system_allocator()) {
        return decode_image_from_memory(type, bytes.data(), static_cast<uint32_t>(bytes.size()), srgb, &t, allocator);
    }
    TextureAsset t;
};

// A 3 x 2 RGB picture with distinct texels, rows from the top.
const uint8_t kRgb3x2[18] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};

std::vector<uint8_t> written(const char* name, bool (*writer)(const char*, int32_t, int32_t, int32_t, const uint8_t*)) {
    const std::string path = test::temp_path(name);
    EXPECT_TRUE(writer(path.c_str(), 3, 2, 3, kRgb3x2));
    return test::read_bytes(path);
}

TEST(ImageDecoding, PngBmpTgaAreExactRgba8TopRowFirst) {
    const std::vector<uint8_t> png = [] {
        const std::string path = test::temp_path("decode.png");
        EXPECT_TRUE(write_png(path.c_str(), 3, 2, 3, kRgb3x2, 0));
        return test::read_bytes(path);
    }();
    const std::vector<uint8_t> bmp = written("decode.bmp", write_bmp);
    const std::vector<uint8_t> tga = written("decode.tga", write_tga);
    struct Case {
        EAssetFileType type;
        const std::vector<uint8_t>* bytes;
    } cases[] = {{EAssetFileType::Png, &png}, {EAssetFileType::Bmp, &bmp}, {EAssetFileType::Tga, &tga}};
    for (const Case& c : cases) {
        for (bool srgb : {true, false}) {
            Decoded d;
            ASSERT_EQ(d.decode(c.type, *c.bytes, srgb), EAssetResult::Success);
            EXPECT_EQ(d.t.format, srgb ? ETextureFormat::RGBA8_SRGB : ETextureFormat::RGBA8);
            EXPECT_EQ(d.t.dimension, ETextureDimension::Tex2D);
            EXPECT_EQ(d.t.width, 3u);
            EXPECT_EQ(d.t.height, 2u);
            EXPECT_EQ(d.t.depthOrLayers, 1u);
            EXPECT_EQ(d.t.mips, 1u);
            ASSERT_EQ(d.t.bytes.size(), 24u);
            for (uint32_t i = 0; i < 6; ++i) {
                for (uint32_t c2 = 0; c2 < 3; ++c2) EXPECT_EQ(d.t.bytes[4 * i + c2], kRgb3x2[3 * i + c2]);
                EXPECT_EQ(d.t.bytes[4 * i + 3], 255);
            }
        }
    }
}

TEST(ImageDecoding, JpegDecodesCloseToTheSource) {
    std::vector<uint8_t> pixels(16 * 16 * 3);
    for (uint32_t i = 0; i < 16 * 16; ++i) {
        pixels[3 * i] = 200;
        pixels[3 * i + 1] = 100;
        pixels[3 * i + 2] = 50;
    }
    const std::string path = test::temp_path("decode.jpg");
    ASSERT_TRUE(write_jpg(path.c_str(), 16, 16, 3, pixels.data(), 95));
    Decoded d;
    ASSERT_EQ(d.decode(EAssetFileType::Jpg, test::read_bytes(path)), EAssetResult::Success);
    EXPECT_EQ(d.t.width, 16u);
    EXPECT_EQ(d.t.format, ETextureFormat::RGBA8);
    EXPECT_NEAR(d.t.bytes[4 * 100], 200, 4);
    EXPECT_NEAR(d.t.bytes[4 * 100 + 1], 100, 4);
    EXPECT_NEAR(d.t.bytes[4 * 100 + 2], 50, 4);
}

TEST(ImageDecoding, RadianceFilesGiveFloats) {
    const float rgb[6] = {1.0f, 0.5f, 0.25f, 2.0f, 4.0f, 8.0f};
    const std::string path = test::temp_path("decode.hdr");
    ASSERT_TRUE(write_hdr(path.c_str(), 2, 1, 3, rgb));
    Decoded d;
    ASSERT_EQ(d.decode(EAssetFileType::Hdr, test::read_bytes(path)), EAssetResult::Success);
    EXPECT_EQ(d.t.format, ETextureFormat::RGBA32_Float);
    ASSERT_EQ(d.t.bytes.size(), 32u);
    const float4 first = d.t.load_f4(0, 0, 0), second = d.t.load_f4(1, 0, 0);
    EXPECT_NEAR(first.y, 0.5f, 0.01f);
    EXPECT_NEAR(second.z, 8.0f, 0.1f);
    EXPECT_EQ(first.w, 1.0f);

    // The short signature, one texel of (1, 1, 1): mantissas 128 with exponent 129.
    Decoded s;
    ASSERT_EQ(s.decode(EAssetFileType::Hdr, test::hdr_rgbe(1, 1, {128, 128, 128, 129})), EAssetResult::Success);
    EXPECT_EQ(s.t.format, ETextureFormat::RGBA32_Float);
    EXPECT_NEAR(s.t.load_f4(0, 0, 0).x, 1.0f, 0.01f);
}

TEST(ImageDecoding, SixteenBitPng) {
    // 16-bit samples reduce to 8 bits in the 8-bit path; the float path widens
    // those 8-bit values and stores halves.
    const std::vector<uint8_t> png = test::png_rgb16(2, 1, {0xFFFF, 0x8000, 0x0000, 0x4000, 0x2000, 0x1000});
    Decoded as8;
    ASSERT_EQ(as8.decode(EAssetFileType::Png, png), EAssetResult::Success);
    EXPECT_EQ(as8.t.format, ETextureFormat::RGBA8);
    EXPECT_EQ(as8.t.bytes[0], 255);
    EXPECT_EQ(as8.t.bytes[1], 128);
    EXPECT_EQ(as8.t.bytes[4], 64);

    Decoded asFloat;
    ASSERT_EQ(asFloat.decode(EAssetFileType::Hdr, png), EAssetResult::Success);
    EXPECT_EQ(asFloat.t.format, ETextureFormat::RGBA16_Float);
    ASSERT_EQ(asFloat.t.bytes.size(), 16u);
    const float4 t0 = asFloat.t.load_f4(0, 0, 0);
    EXPECT_NEAR(t0.x, 1.0f, 1e-3f);
    EXPECT_NEAR(t0.y, std::pow(128.0f / 255.0f, 2.2f), 1e-3f);
    EXPECT_EQ(t0.z, 0.0f);
    EXPECT_EQ(t0.w, 1.0f);
}

// Every decoder's pixels, and every allocation of the PNG and stb_image
// decoders, come from the caller's allocator and go back to it.
TEST(ImageDecoding, DecodesUseTheCallersAllocator) {
    std::vector<uint8_t> pixels(8 * 8 * 3, 90);
    const std::vector<uint8_t> files[] = {test::png_rgb16(4, 4, std::vector<uint16_t>(48, 0x1234)),
                                          [&] {
                                              const std::string path = test::temp_path("allocator.jpg");
                                              EXPECT_TRUE(write_jpg(path.c_str(), 8, 8, 3, pixels.data(), 90));
                                              return test::read_bytes(path);
                                          }(),
                                          written("allocator.bmp", write_bmp)};
    for (const std::vector<uint8_t>& file : files) {
        CountingAllocator counting;
        Decoded d;
        ASSERT_EQ(d.decode(EAssetFileType::Png, file, false, &counting), EAssetResult::Success);
        EXPECT_GT(counting.calls, 0);
        EXPECT_EQ(counting.live, 0);
        // A failed decode returns its blocks as well.
        Decoded bad;
        std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<long>(file.size()) - 20);
        bad.decode(EAssetFileType::Png, cut, false, &counting);
        EXPECT_EQ(counting.live, 0);
    }
}

TEST(ImageDecoding, RefusalsAndFailureReasons) {
    const std::vector<uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Decoded unknown;
    EXPECT_EQ(unknown.decode(EAssetFileType::Hdr, garbage), EAssetResult::AssetNotFound);
    EXPECT_STREQ(image_failure_reason(), "unknown image type");
    for (EAssetFileType type : {EAssetFileType::Png, EAssetFileType::Jpg, EAssetFileType::Bmp, EAssetFileType::Tga}) {
        Decoded d;
        EXPECT_EQ(d.decode(type, garbage), EAssetResult::AssetNotFound);
    }
    Decoded other;
    EXPECT_EQ(other.decode(static_cast<EAssetFileType>(12), garbage), EAssetResult::InvalidData);
    EXPECT_EQ(other.decode(EAssetFileType::Json, garbage), EAssetResult::InvalidData);
    EXPECT_EQ(decode_image_from_memory(EAssetFileType::Png, nullptr, 10, false, &other.t, nullptr),
              EAssetResult::InvalidData);
    EXPECT_EQ(decode_image_from_memory(EAssetFileType::Png, garbage.data(), 0, false, &other.t, nullptr),
              EAssetResult::InvalidData);
    EXPECT_EQ(other.decode(EAssetFileType::Dds, garbage), EAssetResult::InvalidData);
    // Readers that give no reason of their own do not repeat the last one.
    for (EAssetFileType type : {EAssetFileType::Dds, EAssetFileType::Exr}) {
        Decoded d;
        EXPECT_EQ(unknown.decode(EAssetFileType::Hdr, garbage), EAssetResult::AssetNotFound);
        EXPECT_EQ(d.decode(type, garbage), EAssetResult::InvalidData);
        EXPECT_STREQ(image_failure_reason(), "invalid or unsupported image data") << int(type);
    }
}

TEST(ImageDecoding, TruncatedFilesFailCleanly) {
    const std::string path = test::temp_path("truncated.png");
    std::vector<uint8_t> pixels(32 * 32 * 4, 77);
    ASSERT_TRUE(write_png(path.c_str(), 32, 32, 4, pixels.data(), 0));
    const std::vector<uint8_t> png = test::read_bytes(path);
    const std::vector<uint8_t> jpg = [&] {
        const std::string p = test::temp_path("truncated.jpg");
        EXPECT_TRUE(write_jpg(p.c_str(), 32, 32, 4, pixels.data(), 90));
        return test::read_bytes(p);
    }();
    const std::vector<uint8_t> hdr = [&] {
        std::vector<float> f(32 * 32 * 3, 0.5f);
        const std::string p = test::temp_path("truncated.hdr");
        EXPECT_TRUE(write_hdr(p.c_str(), 32, 32, 3, f.data()));
        return test::read_bytes(p);
    }();
    const std::vector<uint8_t> bmp = [&] {
        const std::string p = test::temp_path("truncated.bmp");
        EXPECT_TRUE(write_bmp(p.c_str(), 32, 32, 4, pixels.data()));
        return test::read_bytes(p);
    }();
    const std::vector<uint8_t> tga = [&] {
        const std::string p = test::temp_path("truncated.tga");
        EXPECT_TRUE(write_tga(p.c_str(), 32, 32, 4, pixels.data()));
        return test::read_bytes(p);
    }();
    struct Case {
        EAssetFileType type;
        const std::vector<uint8_t>* bytes;
        const char* reason;  // of a JPEG or PNG cut short; null: stb_image may fill in a partial image
    } cases[] = {{EAssetFileType::Png, &png, "corrupt PNG"}, {EAssetFileType::Jpg, &jpg, "corrupt JPEG"},
                 {EAssetFileType::Hdr, &hdr, nullptr}, {EAssetFileType::Bmp, &bmp, nullptr},
                 {EAssetFileType::Tga, &tga, nullptr}};
    for (const Case& c : cases) {
        for (size_t keep : {size_t(4), size_t(16), size_t(60), c.bytes->size() / 2, c.bytes->size() - 1}) {
            SCOPED_TRACE(std::to_string(int(c.type)) + " cut to " + std::to_string(keep));
            // Exact-size copies let the sanitizer see any read past the end.
            std::vector<uint8_t> cut(c.bytes->begin(), c.bytes->begin() + static_cast<long>(keep));
            Decoded d;
            const EAssetResult r = d.decode(c.type, cut);
            // Cut anywhere in its data a JPEG or PNG file fails; its last byte may be
            // the end chunk's checksum, which libspng does not read.
            if (c.reason && keep >= 16 && keep <= c.bytes->size() / 2) {
                EXPECT_EQ(r, EAssetResult::AssetNotFound);
                EXPECT_NE(std::strstr(image_failure_reason(), c.reason), nullptr) << image_failure_reason();
            } else {
                EXPECT_TRUE(r == EAssetResult::Success || r == EAssetResult::AssetNotFound);
            }
        }
    }
}

// Broken and hostile files fail with a reason and return every block: those
// stb_image once misread, overran or spun on, now refused by the hardened
// decoders or by the checks before stb_image; as files by path too.
TEST(ImageDecoding, BrokenAndHostileFilesFailWithAReason) {
    struct Case {
        const char* fixture;
        EAssetFileType type;
        const char* reason;
    };
    const Case cases[] = {
        // A progressive AC scan on which stb_image shifted a 32-bit value by 32; JPEG
        // bytes reach the JPEG decoder whatever the file is called.
        {"jpeg_progressive_ac_shift32.jpg", EAssetFileType::Jpg, "corrupt JPEG"},
        {"jpeg_progressive_ac_shift32.jpg", EAssetFileType::Png, "corrupt JPEG"},
        {"jpeg_progressive_ac_shift32.jpg", EAssetFileType::Bmp, "corrupt JPEG"},
        {"jpeg_progressive_ac_shift32.jpg", EAssetFileType::Tga, "corrupt JPEG"},
        {"jpeg_progressive_ac_shift32.jpg", EAssetFileType::Hdr, "corrupt JPEG"},
        // Code counts summing to 511 overran stb_image's 257 code lengths.
        {"jpeg_huffman_table_over_256_codes.jpg", EAssetFileType::Jpg, "corrupt JPEG"},
        // A progressive scan decoding with an AC table never defined.
        {"jpeg_scan_with_undefined_huffman_table.jpg", EAssetFileType::Jpg, "corrupt JPEG"},
        // A 1 GiB image-data chunk in a 53-byte file.
        {"png_chunk_length_past_input.png", EAssetFileType::Png, "corrupt PNG"},
        // 16384 x 16384 texels from 29 bytes, 8192 x 8192 from 59: seconds of filling a
        // gigabyte with zeros.
        {"tga_declared_size_beyond_input.tga", EAssetFileType::Tga, "image larger than its data can hold"},
        {"hdr_declared_size_beyond_input.hdr", EAssetFileType::Hdr, "image larger than its data can hold"},
        {"tga_side_beyond_ceiling.tga", EAssetFileType::Tga, "too large"},
        // A literal run of 0 texels (also what is read past the end) never ended the scanline.
        {"hdr_zero_run_length_never_ends.hdr", EAssetFileType::Hdr, "corrupt HDR run length"},
        {"hdr_zero_run_length_never_ends.hdr", EAssetFileType::Png, "corrupt HDR run length"},
        // The same behind a header line that starts with NUL, which ends the header.
        {"hdr_nul_header_line_then_zero_run_length.hdr", EAssetFileType::Hdr, "corrupt HDR run length"},
        // Only PNG, JPEG, BMP, TGA and Radiance files decode: PNM files no longer reach stb_image.
        {"pnm_16_bit_channel_conversion_overread.pgm", EAssetFileType::Png, "unknown image type"},
        {"pnm_header_number_overflow.pgm", EAssetFileType::Hdr, "unknown image type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        SCOPED_TRACE(int(c.type));
        const std::vector<uint8_t> bytes = test::fixture_bytes(std::string("unsafe_images/") + c.fixture);
        CountingAllocator counting;
        Decoded d;
        EXPECT_EQ(d.decode(c.type, bytes, false, &counting), EAssetResult::AssetNotFound);
        EXPECT_NE(std::strstr(image_failure_reason(), c.reason), nullptr) << image_failure_reason();
        EXPECT_EQ(counting.live, 0);
        EXPECT_EQ(d.t.bytes.size(), 0u);

        int32_t w = 0, h = 0, channels = 0;
        const std::string path = std::string(QEL_PROCESSING_FIXTURES) + "/unsafe_images/" + c.fixture;
        EXPECT_EQ(load_image_file(path.c_str(), &w, &h, &channels, 4, &counting), nullptr);
        EXPECT_NE(std::strstr(image_failure_reason(), c.reason), nullptr) << image_failure_reason();
        EXPECT_EQ(counting.live, 0);
    }
}

// What encoders write decodes: progressive and subsampled JPEG, interlaced
// PNG, run-length HDR and TGA, palette BMP; and a PNG whose first image-data
// chunk is empty, which the format allows (stb_image copied it into a buffer
// not yet allocated).
TEST(ImageDecoding, ValidFilesPassTheInputChecks) {
    const struct {
        const char* fixture;
        uint32_t width, height;
    } cases[] = {{"progressive.jpg", 16, 16}, {"sub420.jpg", 17, 9},   {"gray.jpg", 8, 8}, {"rle_wide.hdr", 16, 2},
                 {"gray_interlaced.png", 8, 8}, {"rle.tga", 9, 3}, {"pal.bmp", 5, 3},
                 {"png_empty_first_image_data.png", 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        Decoded d;
        const EAssetFileType type =
            std::strstr(c.fixture, ".hdr") ? EAssetFileType::Hdr : EAssetFileType::Png;  // the bytes choose the decoder
        ASSERT_EQ(d.decode(type, test::fixture_bytes(std::string("valid_images/") + c.fixture)), EAssetResult::Success)
            << image_failure_reason();
        EXPECT_EQ(d.t.width, c.width);
        EXPECT_EQ(d.t.height, c.height);
    }
}

// The ceiling is inclusive, and a run-length file may expand 64 times.
TEST(ImageDecoding, ImageAtTheSideCeilingDecodes) {
    std::vector<uint8_t> tga = {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x40, 1, 0, 8, 0};
    for (int i = 0; i < 128; ++i) tga.insert(tga.end(), {0xFF, 200});
    Decoded d;
    ASSERT_EQ(d.decode(EAssetFileType::Tga, tga), EAssetResult::Success) << image_failure_reason();
    EXPECT_EQ(d.t.width, 16384u);
    EXPECT_EQ(d.t.height, 1u);
    EXPECT_EQ(d.t.bytes[4 * 16383], 200);
    EXPECT_EQ(d.t.bytes[4 * 16383 + 3], 255);
}

TEST(ImageDecoding, LoadImageFileByPath) {
    const std::string path = test::temp_path("by_path.png");
    ASSERT_TRUE(write_png(path.c_str(), 3, 2, 3, kRgb3x2, 0));
    CountingAllocator counting;
    int32_t w = 0, h = 0, c = 0;
    uint8_t* pixels = load_image_file(path.c_str(), &w, &h, &c, 0, &counting);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(std::memcmp(pixels, kRgb3x2, 18), 0);
    free_image_pixels(pixels, &counting);
    EXPECT_EQ(counting.live, 0);

    EXPECT_EQ(load_image_file(test::temp_path("missing.png").c_str(), &w, &h, &c, 4, nullptr), nullptr);
    EXPECT_STREQ(image_failure_reason(), "can't fopen");
    EXPECT_EQ(load_image_file(nullptr, &w, &h, &c, 4, nullptr), nullptr);
    EXPECT_EQ(load_image_file(path.c_str(), nullptr, &h, &c, 4, nullptr), nullptr);
    free_image_pixels(nullptr, nullptr);
}

TEST(ImageDecoding, HalfConversionInParallel) {
    std::vector<float> in(1000);
    // Steps of half a half's unit from 1: every other value is a tie, which goes to the even half.
    for (size_t i = 0; i < in.size(); ++i) in[i] = 1.0f + static_cast<float>(i) * 0.00048828125f;
    std::vector<uint16_t> out(in.size());
    convert_float_to_half_parallel(in.data(), out.data(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const uint32_t below = static_cast<uint32_t>(i / 2);  // the half at or just below the value
        const uint32_t expected = (i % 2 == 0 || below % 2 == 0) ? below : below + 1;
        ASSERT_EQ(out[i], 0x3C00 + expected) << i;
    }
}

}  // namespace
}  // namespace qel

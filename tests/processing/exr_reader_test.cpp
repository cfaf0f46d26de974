#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "core/memory_globals.h"
#include "processing/image_decoder.h"
#include "support/address_space_cap.h"
#include "support/recording_logger.h"

namespace qel {
namespace {

using test::make_exr;

struct Loaded {
    Loaded() : t(memory_globals::system_allocator()) {}
    EAssetResult load(const std::vector<uint8_t>& bytes) {
        return decode_image_from_memory(EAssetFileType::Exr, bytes.data(), static_cast<uint32_t>(bytes.size()), false,
                                        &t, memory_globals::system_allocator());
    }
    TextureAsset t;
};

TEST(ExrReader, HalfChannelsInAnyOrderGainOpaqueAlpha) {
    const std::vector<uint8_t> file = make_exr(2, 2, {{"B", TINYEXR_PIXELTYPE_HALF, {0.1f, 0.2f, 0.3f, 0.4f}},
                                                      {"G", TINYEXR_PIXELTYPE_HALF, {1.0f, 2.0f, 3.0f, 4.0f}},
                                                      {"R", TINYEXR_PIXELTYPE_HALF, {-1.0f, 0.5f, 8.0f, 16.0f}}});
    ASSERT_FALSE(file.empty());
    Loaded l;
    ASSERT_EQ(l.load(file), EAssetResult::Success);
    EXPECT_EQ(l.t.format, ETextureFormat::RGBA16_Float);
    EXPECT_EQ(l.t.dimension, ETextureDimension::Tex2D);
    EXPECT_EQ(l.t.width, 2u);
    EXPECT_EQ(l.t.mips, 1u);
    ASSERT_EQ(l.t.bytes.size(), 32u);
    uint16_t halves[16];
    std::memcpy(halves, l.t.bytes.data(), 32);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(halves[4 * i + 3], 0x3C00);
    EXPECT_EQ(halves[4 * 2 + 0], float_to_half(8.0f));
    EXPECT_EQ(halves[4 * 2 + 1], float_to_half(3.0f));
    EXPECT_EQ(halves[4 * 1 + 2], float_to_half(0.2f));
}

TEST(ExrReader, FloatChannelsWithAlpha) {
    const std::vector<uint8_t> file = make_exr(1, 2, {{"A", TINYEXR_PIXELTYPE_FLOAT, {0.25f, 0.75f}},
                                                      {"B", TINYEXR_PIXELTYPE_FLOAT, {3.0f, 6.0f}},
                                                      {"G", TINYEXR_PIXELTYPE_FLOAT, {2.0f, 5.0f}},
                                                      {"R", TINYEXR_PIXELTYPE_FLOAT, {1.0f, 4.0f}}});
    Loaded l;
    ASSERT_EQ(l.load(file), EAssetResult::Success);
    EXPECT_EQ(l.t.format, ETextureFormat::RGBA32_Float);
    const float4 bottom = l.t.load_f4(0, 1, 0);
    EXPECT_EQ(bottom.x, 4.0f);
    EXPECT_EQ(bottom.y, 5.0f);
    EXPECT_EQ(bottom.z, 6.0f);
    EXPECT_EQ(bottom.w, 0.75f);
}

TEST(ExrReader, RefusesMixedTypesMissingChannelsAndBadVersions) {
    {
        test::ScopedRecordingLogger log;
        Loaded l;
        EXPECT_EQ(l.load(make_exr(1, 1, {{"A", TINYEXR_PIXELTYPE_FLOAT, {1}},
                                         {"B", TINYEXR_PIXELTYPE_HALF, {1}},
                                         {"G", TINYEXR_PIXELTYPE_HALF, {1}},
                                         {"R", TINYEXR_PIXELTYPE_HALF, {1}}})),
                  EAssetResult::InvalidData);
        EXPECT_TRUE(log->contains("EXR image channels are of different types."));
    }
    {
        test::ScopedRecordingLogger log;
        Loaded l;
        EXPECT_EQ(l.load(make_exr(1, 1, {{"Y", TINYEXR_PIXELTYPE_HALF, {1}}})), EAssetResult::InvalidData);
        EXPECT_TRUE(log->contains("EXR image is missing one of the required R, G, B channels."));
        EXPECT_EQ(log->lines.back().tag, "ImageLoader");
        EXPECT_EQ(log->lines.back().level, LOG_WARNING);
    }
    {
        std::vector<uint8_t> file = make_exr(1, 1, {{"B", TINYEXR_PIXELTYPE_HALF, {1}},
                                                     {"G", TINYEXR_PIXELTYPE_HALF, {1}},
                                                     {"R", TINYEXR_PIXELTYPE_HALF, {1}}});
        file[4] = 1;
        test::ScopedRecordingLogger log;
        Loaded l;
        EXPECT_EQ(l.load(file), EAssetResult::InvalidData);
        EXPECT_EQ(log->size(), 0u);
    }
    {
        test::ScopedRecordingLogger log;
        Loaded l;
        EXPECT_EQ(l.load(make_exr(1, 1, {{"B", TINYEXR_PIXELTYPE_UINT, {0}},
                                         {"G", TINYEXR_PIXELTYPE_UINT, {0}},
                                         {"R", TINYEXR_PIXELTYPE_UINT, {0}}})),
                  EAssetResult::InvalidData);
        EXPECT_TRUE(log->contains("EXR image channels are of unsupported type. 0"));
    }
    Loaded small;
    EXPECT_EQ(load_exr_from_memory(reinterpret_cast<const uint8_t*>("\x76\x2f\x31\x01\x02"), 5, small.t),
              EAssetResult::InvalidData);
}

TEST(ExrReader, TruncatedAndGarbageFilesFailCleanly) {
    std::vector<float> ramp(64 * 64);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    const std::vector<uint8_t> file = make_exr(64, 64, {{"B", TINYEXR_PIXELTYPE_FLOAT, ramp},
                                                        {"G", TINYEXR_PIXELTYPE_FLOAT, ramp},
                                                        {"R", TINYEXR_PIXELTYPE_FLOAT, ramp}});
    // Every cut through the header and a spread of cuts through the pixel data.
    for (size_t keep = 8; keep < file.size(); keep += keep < 400 ? 1 : 97) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<long>(keep));
        test::ScopedRecordingLogger log;
        Loaded l;
        EXPECT_EQ(l.load(cut), EAssetResult::InvalidData) << keep;
    }
    std::vector<uint8_t> garbage = file;
    for (size_t i = 8; i < garbage.size(); i += 3) garbage[i] ^= 0x5A;
    test::ScopedRecordingLogger log;
    Loaded g;
    EXPECT_EQ(g.load(garbage), EAssetResult::InvalidData);
}

// Inputs that made tinyexr read past its input, overflow or allocate without
// bound are refused by the reader's own checks, with the reason logged.
TEST(ExrReader, CorruptFilesAreRefusedBeforeTinyexr) {
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    std::vector<Case> cases;
    // A data window of 2^24 columns over a few bytes of chunks: heap-buffer-overflow
    // in DecodePixelData; with more bytes after it the same corrupt file was read
    // as an image.
    std::vector<uint8_t> overrun = test::fixture_bytes("unsafe_images/exr_chunk_past_input_decode_overflow.exr");
    cases.push_back({"chunk past input", overrun, "EXR image too large"});
    overrun.resize(overrun.size() + 4096, 0);
    cases.push_back({"chunk past input, padded", overrun, "EXR image too large"});
    // A tiled header whose attributes tinyexr's header parser read past the input.
    cases.push_back({"header parse past input", test::fixture_bytes("unsafe_images/exr_header_parse_past_input.exr"),
                     "tiled, deep or multi-part EXR file"});
    // A data window from INT32_MIN: signed overflow computing its size.
    cases.push_back({"data window overflow", test::fixture_bytes("unsafe_images/exr_data_window_int_overflow.exr"),
                     "EXR"});

    // A PIZ chunk whose Huffman bit count is INT32_MIN: signed overflow in tinyexr's decoder.
    cases.push_back({"PIZ bit count", test::fixture_bytes("unsafe_images/exr_piz_negative_huffman_bit_count.exr"),
                     "EXR PIZ chunk malformed"});
    // A PIZ code-length table that ends early: tinyexr decoded with the run marker
    // 63 as a code length and overflowed building a 63-bit mask.
    cases.push_back({"PIZ table cut short", test::fixture_bytes("unsafe_images/exr_piz_huffman_table_cut_short.exr"),
                     "EXR PIZ chunk malformed"});

    // A valid ZIP file of 2 x 2 texels with its data window, flags or chunk changed.
    const std::vector<uint8_t> valid = make_exr(2, 2, {{"B", TINYEXR_PIXELTYPE_HALF, {1, 2, 3, 4}},
                                                       {"G", TINYEXR_PIXELTYPE_HALF, {1, 2, 3, 4}},
                                                       {"R", TINYEXR_PIXELTYPE_HALF, {1, 2, 3, 4}}});
    const char kWindow[] = "dataWindow\0box2i";
    const auto window = std::search(valid.begin(), valid.end(), kWindow, kWindow + sizeof(kWindow));
    ASSERT_NE(window, valid.end());
    const size_t box = static_cast<size_t>(window - valid.begin()) + sizeof(kWindow) + 4;
    auto with_window = [&](int32_t xMax, int32_t yMax) {
        std::vector<uint8_t> file = valid;
        std::memcpy(file.data() + box + 8, &xMax, 4);
        std::memcpy(file.data() + box + 12, &yMax, 4);
        return file;
    };
    cases.push_back({"16000 rows, one chunk present", with_window(1, 15999), "EXR offset table runs past the file"});
    cases.push_back({"16000 columns from a few bytes", with_window(15999, 1), "EXR chunk larger than its data can hold"});
    cases.push_back({"side beyond the ceiling", with_window(16384, 1), "EXR image too large"});
    cases.push_back({"empty window", with_window(-1, 1), "EXR data window empty"});
    std::vector<uint8_t> tiled = valid;
    tiled[5] |= 0x2;
    cases.push_back({"tiled", tiled, "tiled, deep or multi-part EXR file"});
    std::vector<uint8_t> cut = valid;
    cut.resize(cut.size() - 1);
    cases.push_back({"last chunk cut short", cut, "EXR chunk runs past the file"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedRecordingLogger log;
        Loaded l;
        EXPECT_EQ(l.load(c.bytes), EAssetResult::InvalidData);
        EXPECT_TRUE(log->contains(std::string("Failed to parse EXR header: ") + c.reason))
            << (log->lines.empty() ? std::string() : log->lines.back().text);
        EXPECT_EQ(l.t.bytes.size(), 0u);
    }
    Loaded ok;
    EXPECT_EQ(ok.load(valid), EAssetResult::Success);
    // The same PIZ file with its bit count intact decodes (every half 1.0).
    Loaded piz;
    ASSERT_EQ(piz.load(test::fixture_bytes("valid_images/half_rgb_piz_16x16.exr")), EAssetResult::Success);
    EXPECT_EQ(piz.t.width, 16u);
    EXPECT_EQ(piz.t.load_f4(15, 15, 0).x, 1.0f);
}

// The memory a job's cap leaves, as the address-space limit sets it, in a child
// process: an image that does not fit is refused with the bytes it needed (its
// texels or its planes being the block refused), and a small one decodes after
// it. The child is started by exec: a pool thread or the logger may hold a lock
// at a fork. The sanitizers' shadow memory does not live under such a cap.
#if !defined(__SANITIZE_ADDRESS__)
TEST(ExrReader, UnderAnAddressSpaceCapAnImageThatDoesNotFitIsRefused) {
    // 2048 x 2048 half R, G, B: 32 MiB of texels and 24 MiB of planes.
    std::vector<float> ramp(2048 * 2048);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 97);
    const std::vector<uint8_t> big = make_exr(2048, 2048, {{"B", TINYEXR_PIXELTYPE_HALF, ramp},
                                                           {"G", TINYEXR_PIXELTYPE_HALF, ramp},
                                                           {"R", TINYEXR_PIXELTYPE_HALF, ramp}});
    const std::vector<uint8_t> small = make_exr(2, 2, {{"B", TINYEXR_PIXELTYPE_HALF, {1, 2, 3, 4}},
                                                       {"G", TINYEXR_PIXELTYPE_HALF, {1, 2, 3, 4}},
                                                       {"R", TINYEXR_PIXELTYPE_HALF, {1, 2, 3, 4}}});
    const auto run = [&](uint64_t headroom) {
        if (!test::cap_address_space(headroom)) std::_Exit(2);
        Loaded refused, loaded;
        const bool ok = refused.load(big) == EAssetResult::OutOfMemory &&
                        std::string(image_failure_reason()) == "out of memory: the image needs 58720256 bytes" &&
                        refused.t.bytes.size() == 0 && loaded.load(small) == EAssetResult::Success &&
                        loaded.t.width == 2;
        std::_Exit(ok ? 0 : 1);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const uint64_t headroom : {16ull << 20, 44ull << 20}) {
        SCOPED_TRACE(headroom);
        EXPECT_EXIT(run(headroom), ::testing::ExitedWithCode(0), "");
    }
}
#endif

}  // namespace
}  // namespace qel

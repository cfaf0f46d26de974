#include <gtest/gtest.h>

#include <tinyexr.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/math/half.h"
#include "core/memory_globals.h"
#include "processing/image_decoder.h"
#include "support/recording_logger.h"

namespace qel {
namespace {

struct ExrChannel {
    const char* name;
    int type;  // TINYEXR_PIXELTYPE_HALF or _FLOAT
    std::vector<float> values;
};

// Writes a scanline EXR with the given channels (in file order) through tinyexr.
std::vector<uint8_t> make_exr(int width, int height, std::vector<ExrChannel> channels) {
    EXRHeader header;
    InitEXRHeader(&header);
    EXRImage image;
    InitEXRImage(&image);
    const int n = static_cast<int>(channels.size());
    std::vector<EXRChannelInfo> infos(n);
    std::vector<int> types(n), requested(n);
    std::vector<std::vector<uint8_t>> planes(n);
    std::vector<unsigned char*> pointers(n);
    for (int c = 0; c < n; ++c) {
        std::memset(&infos[c], 0, sizeof(EXRChannelInfo));
        std::strncpy(infos[c].name, channels[c].name, 255);
        types[c] = requested[c] = channels[c].type;
        if (channels[c].type == TINYEXR_PIXELTYPE_HALF) {
            planes[c].resize(width * height * 2);
            for (int i = 0; i < width * height; ++i) {
                const uint16_t h = float_to_half(channels[c].values[i]);
                std::memcpy(planes[c].data() + 2 * i, &h, 2);
            }
        } else {
            planes[c].resize(width * height * 4);
            std::memcpy(planes[c].data(), channels[c].values.data(), width * height * 4);
        }
        pointers[c] = planes[c].data();
    }
    header.num_channels = n;
    header.channels = infos.data();
    header.pixel_types = types.data();
    header.requested_pixel_types = requested.data();
    header.compression_type = TINYEXR_COMPRESSIONTYPE_ZIP;
    image.num_channels = n;
    image.images = pointers.data();
    image.width = width;
    image.height = height;
    unsigned char* memory = nullptr;
    const char* err = nullptr;
    const size_t size = SaveEXRImageToMemory(&image, &header, &memory, &err);
    if (err) FreeEXRErrorMessage(err);
    std::vector<uint8_t> out(memory, memory + size);
    std::free(memory);
    return out;
}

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

}  // namespace
}  // namespace qel

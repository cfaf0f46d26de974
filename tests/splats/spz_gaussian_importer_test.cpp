/*
 * Tests the SPZ importer through parse_spz_gaussian_field on files built by the fixtures, and
 * tests decode_spz_rotation on its own. The cases pin how each stored byte maps to position,
 * scale, opacity, colour, harmonics and rotation. They check that gzip, raw and version 4 zstd
 * files of the same splats decode to identical bytes, and that a large decode matches splats
 * decoded one at a time. Zero splats must give an empty field. Each refused file must log exactly
 * its one message and leave the caller's field as it was.
 */
#include "importers/spz_gaussian_importer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/math/half.h"
#include "core/memory_globals.h"
#include "splat_fixtures.h"
#include "support/recording_logger.h"

namespace qel {
namespace {

using test::SpzSplat;

// Only Success counts as true. The size is narrowed to uint32_t and the file name is fixed.
bool parse(const std::vector<uint8_t>& bytes, GaussianField& field) {
    return parse_spz_gaussian_field(bytes.data(), static_cast<uint32_t>(bytes.size()), &field, "test.spz") ==
           EAssetResult::Success;
}

std::vector<uint8_t> gzip_file(uint32_t version, uint32_t degree, uint32_t bits, const std::vector<SpzSplat>& s) {
    return test::gzip_bytes(test::spz_payload(version, degree, bits, s));
}

// Rounds through half precision, so expectations compare exactly with coefficients stored as
// halves.
float half_of(float v) { return half_to_float(float_to_half(v)); }

// Splats whose every byte differs, for comparing containers.
std::vector<SpzSplat> varied_splats(size_t count, uint32_t degree) {
    std::vector<SpzSplat> splats(count);
    // A fixed seed gives the same bytes on every run.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 of each new state become the byte.
        return static_cast<uint8_t>(seed >> 16);
    };
    for (SpzSplat& s : splats) {
        for (uint8_t& b : s.position) b = next();
        s.alpha = next();
        for (uint8_t& b : s.color) b = next();
        for (uint8_t& b : s.scale) b = next();
        for (uint8_t& b : s.rotation) b = next();
        s.sh.resize(degree == 0 ? 0 : degree == 1 ? 9 : degree == 2 ? 24 : 45);
        for (uint8_t& b : s.sh) b = next();
    }
    return splats;
}

// Position is the signed 24-bit value divided by 2 to the power of bits. Scale is exp(byte / 16 -
// 10), so 160, 0 and 176 give 1, exp(-10) and exp(1). Alpha 255 and 0 give opacity 1 and 0. The DC
// colour is (byte / 255 - 0.5) / 0.15, and each degree-1 harmonic byte b gives (b - 128) / 128.
TEST(SpzGaussianImporter, DecodesEachAttribute) {
    std::vector<SpzSplat> splats(2);
    test::set_spz_position(splats[0], 0, -8388608);  // bytes 00 00 80
    test::set_spz_position(splats[0], 1, 8388607);   // bytes FF FF 7F
    test::set_spz_position(splats[0], 2, 4096);
    splats[0].scale[0] = 160;
    splats[0].scale[1] = 0;
    splats[0].scale[2] = 176;
    splats[0].alpha = 255;
    splats[0].color[0] = 128;
    splats[0].color[1] = 0;
    splats[0].color[2] = 255;
    splats[0].sh = {0, 128, 255, 64, 192, 1, 128, 128, 129};
    // With 12 fractional bits the unit is 1/4096, so the stored 4096 on z decodes to exactly 1.
    // Scaling by a power of two keeps the equality checks exact.
    for (uint32_t bits : {0u, 12u}) {
        SCOPED_TRACE("fractional bits " + std::to_string(bits));
        GaussianField field(memory_globals::system_allocator());
        ASSERT_TRUE(parse(gzip_file(3, 1, bits, splats), field));
        ASSERT_EQ(field.splats.size(), 2u);
        const GaussianSplat& s = field.splats[0];
        const float unit = 1.0f / static_cast<float>(1u << bits);
        EXPECT_EQ(s.position.x, -8388608.0f * unit);
        EXPECT_EQ(s.position.y, 8388607.0f * unit);
        EXPECT_EQ(s.position.z, 4096.0f * unit);
        EXPECT_NEAR(s.scale.x, 1.0f, 1e-6f);
        EXPECT_NEAR(s.scale.y, std::exp(-10.0f), 1e-9f);
        EXPECT_NEAR(s.scale.z, std::exp(1.0f), 1e-5f);
        EXPECT_EQ(s.opacity, 1.0f);
        // The second splat keeps the fixture's default alpha of 0.
        EXPECT_EQ(field.splats[1].opacity, 0.0f);
        EXPECT_EQ(half_to_float(s.sh[0].x), half_of((128.0f / 255.0f - 0.5f) / 0.15f));
        EXPECT_NEAR(half_to_float(s.sh[0].x), 0.0131f, 1e-3f);
        EXPECT_EQ(half_to_float(s.sh[0].y), half_of(-0.5f / 0.15f));
        EXPECT_EQ(half_to_float(s.sh[0].z), half_of(0.5f / 0.15f));
        // Degree 1: three coefficients, each an (r, g, b) byte triple, then zeros.
        const float want[3][3] = {{-1.0f, 0.0f, 127.0f / 128.0f}, {-0.5f, 0.5f, -127.0f / 128.0f}, {0.0f, 0.0f, 1.0f / 128.0f}};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(half_to_float(s.sh[k + 1].x), half_of(want[k][0])) << k;
            EXPECT_EQ(half_to_float(s.sh[k + 1].y), half_of(want[k][1])) << k;
            EXPECT_EQ(half_to_float(s.sh[k + 1].z), half_of(want[k][2])) << k;
        }
        // ORing the three half fields checks that all bits of every coefficient past degree 1 are
        // zero.
        for (uint32_t k = 4; k < kMaxShCoefficients; ++k) {
            EXPECT_EQ(s.sh[k].x | s.sh[k].y | s.sh[k].z, 0) << k;
        }
    }
}

// In version 2, bytes 255 and 0 decode to 1 and -1 and 128 to about 0.0039. w is derived from the
// other three, so a near-zero vector gives w near 1.
TEST(SpzGaussianImporter, VersionTwoRotations) {
    std::vector<SpzSplat> splats(2);
    std::memcpy(splats[0].rotation, "\x80\x80\x80", 3);
    std::memcpy(splats[1].rotation, "\xff\x00\x00", 3);
    GaussianField field(memory_globals::system_allocator());
    ASSERT_TRUE(parse(gzip_file(2, 0, 12, splats), field));
    const float4 a = field.splats[0].rotation;
    EXPECT_NEAR(a.x, 0.0039f, 1e-4f);
    EXPECT_NEAR(a.y, 0.0039f, 1e-4f);
    EXPECT_NEAR(a.w, 1.0f, 1e-4f);
    // x = 1, y = z = -1: the squares pass 1, so w is 0 before normalising.
    const float4 b = field.splats[1].rotation;
    const float third = 1.0f / std::sqrt(3.0f);
    EXPECT_NEAR(b.x, third, 1e-6f);
    EXPECT_NEAR(b.y, -third, 1e-6f);
    EXPECT_NEAR(b.z, -third, 1e-6f);
    EXPECT_EQ(b.w, 0.0f);
}

// The top two bits give the index of the largest component, which is left out of the word. The
// other three follow in 10-bit fields from bit 20 down, each a 9-bit magnitude times unit with bit
// 9 as the sign. The largest is then sqrt(1 - sum of squares), or 0 when that sum passes 1.
TEST(SpzGaussianImporter, SmallestThreeRotations) {
    struct Case {
        uint32_t word;
        quaternion want;  // before normalising
    };
    const float unit = 0.70710677f / 511.0f;
    const Case cases[] = {
        {3u << 30, quaternion(0, 0, 0, 1)},
        // Largest x; w in the lowest 10 bits (100, negative), then z (0), then y (511).
        {(0u << 30) | (511u << 20) | (0u << 10) | (1u << 9) | 100u,
         quaternion(std::sqrt(1.0f - 511 * unit * 511 * unit - 100 * unit * 100 * unit), 511 * unit, 0, -100 * unit)},
        // Three components at full magnitude square to 1.5: the largest becomes 0, not NaN.
        {(2u << 30) | (511u << 20) | (511u << 10) | 511u, quaternion(511 * unit, 511 * unit, 0, 511 * unit)},
    };
    for (const Case& c : cases) {
        uint8_t bytes[8] = {};
        std::memcpy(bytes + 4, &c.word, 4);
        // The word sits at bytes 4 to 7, so index 1 reads the second four-byte entry.
        const quaternion q = decode_spz_rotation(bytes, 1);
        EXPECT_NEAR(q.x, c.want.x, 1e-6f) << c.word;
        EXPECT_NEAR(q.y, c.want.y, 1e-6f) << c.word;
        EXPECT_NEAR(q.z, c.want.z, 1e-6f) << c.word;
        EXPECT_NEAR(q.w, c.want.w, 1e-6f) << c.word;
    }
    // The same word in a version 3 file comes out normalised: 1/sqrt(3) on x, y and w, with z
    // exactly 0.
    std::vector<SpzSplat> splats(1);
    test::set_spz_rotation_word(splats[0], cases[2].word);
    GaussianField field(memory_globals::system_allocator());
    ASSERT_TRUE(parse(gzip_file(3, 0, 12, splats), field));
    const float4 r = field.splats[0].rotation;
    const float third = 1.0f / std::sqrt(3.0f);
    EXPECT_NEAR(r.x, third, 1e-6f);
    EXPECT_NEAR(r.y, third, 1e-6f);
    EXPECT_EQ(r.z, 0.0f);
    EXPECT_NEAR(r.w, third, 1e-6f);
}

// For each degree, four files of the same splats must give byte-identical splat arrays: gzip, gzip
// with extra trailing bytes, raw without gzip, and the version 4 container.
TEST(SpzGaussianImporter, EveryContainerDecodesTheSameSplats) {
    for (uint32_t degree = 0; degree <= 3; ++degree) {
        SCOPED_TRACE("degree " + std::to_string(degree));
        const std::vector<SpzSplat> splats = varied_splats(7, degree);
        std::vector<uint8_t> padded = test::spz_payload(3, degree, 10, splats);
        padded.insert(padded.end(), {1, 2, 3, 4, 5, 6, 7});  // bytes past the arrays are ignored
        const std::vector<std::vector<uint8_t>> files = {
            test::gzip_bytes(test::spz_payload(3, degree, 10, splats)),
            test::gzip_bytes(padded),
            test::spz_payload(3, degree, 10, splats),  // stored without gzip
            test::spz_container(degree, 10, splats),
        };
        GaussianField first(memory_globals::system_allocator());
        ASSERT_TRUE(parse(files[0], first));
        ASSERT_EQ(first.splats.size(), 7u);
        for (size_t f = 1; f < files.size(); ++f) {
            GaussianField other(memory_globals::system_allocator());
            ASSERT_TRUE(parse(files[f], other)) << f;
            ASSERT_EQ(other.splats.size(), 7u);
            EXPECT_EQ(std::memcmp(first.splats.data(), other.splats.data(), 7 * sizeof(GaussianSplat)), 0) << f;
        }
        for (const GaussianSplat& s : first.splats) {
            // Rotation words made of random bytes must still decode to finite components.
            EXPECT_TRUE(std::isfinite(s.rotation.x) && std::isfinite(s.rotation.w));
        }
    }
}

// Large files are decoded by a thread team; each splat must come out as it does alone.
TEST(SpzGaussianImporter, ParallelDecodingMatchesSplatsDecodedAlone) {
    const std::vector<SpzSplat> splats = varied_splats(6000, 3);
    GaussianField all(memory_globals::system_allocator());
    // 6000 splats at degree 3 with 8 fractional bits. The indices checked include both ends and
    // points in between.
    ASSERT_TRUE(parse(test::spz_container(3, 8, splats), all));
    ASSERT_EQ(all.splats.size(), 6000u);
    for (uint32_t i : {0u, 1u, 2999u, 4096u, 5999u}) {
        GaussianField one(memory_globals::system_allocator());
        ASSERT_TRUE(parse(gzip_file(3, 3, 8, {splats[i]}), one));
        EXPECT_EQ(std::memcmp(&all.splats[i], &one.splats[0], sizeof(GaussianSplat)), 0) << i;
    }
}

TEST(SpzGaussianImporter, NoPointsGiveAnEmptyField) {
    // Version 4 writers either leave the empty arrays' streams out or store them empty.
    for (const std::vector<uint8_t>& file :
         {gzip_file(2, 3, 12, {}), test::spz_container(2, 12, {}), test::spz_container(0, 12, {}, true),
          test::spz_container(2, 12, {}, true)}) {
        GaussianField field(memory_globals::system_allocator());
        EXPECT_TRUE(parse(file, field));
        EXPECT_TRUE(field.splats.empty());
    }
}

// Each refused file must log exactly the listed message under the SPZ Importer tag. The field,
// which already holds one splat of opacity 0.25, must keep its size and value.
TEST(SpzGaussianImporter, RefusedFilesLeaveTheArrayUntouchedWithTheirMessage) {
    const std::vector<SpzSplat> splats = varied_splats(3, 1);
    const std::vector<uint8_t> payload = test::spz_payload(3, 1, 12, splats);
    // 16 header bytes plus 29 bytes per splat at degree 1 in version 3: 9 position, 1 alpha, 3
    // colour, 3 scale, 4 rotation and 9 harmonics, so 3 splats give 103.
    const std::string expected = std::to_string(payload.size());
    auto with = [&](size_t offset, uint8_t value) {
        std::vector<uint8_t> p = payload;
        p[offset] = value;
        return p;
    };
    std::vector<uint8_t> hugeCount = payload;
    const uint32_t manyPoints = 0x01000000u;  // 464 MiB claimed, 103 bytes there
    // Overwrites the splat count, the third header word at offset 8.
    std::memcpy(hugeCount.data() + 8, &manyPoints, 4);
    std::vector<uint8_t> gzipCut = test::gzip_bytes(payload);
    gzipCut.resize(gzipCut.size() - 4);  // the trailer's length field is gone
    std::vector<uint8_t> gzipCorrupt = test::gzip_bytes(payload);
    gzipCorrupt[gzipCorrupt.size() - 6] ^= 0xFF;  // checksum mismatch

    std::vector<uint8_t> bombPayload = payload;  // 64 MiB of zeros after the arrays, a few KiB packed
    // The payload plus 64 MiB and one zero byte. The case list expects this valid gzip to be
    // refused with the gzip failure message.
    bombPayload.resize(payload.size() * 2 + (64u << 20) + 1, 0);
    const std::vector<uint8_t> bomb = test::gzip_bytes(bombPayload);
    // Frees the large buffer before the cases run.
    bombPayload = {};

    const std::vector<uint8_t> container = test::spz_container(1, 12, splats);
    auto container_with = [&](size_t offset, uint8_t value) {
        std::vector<uint8_t> c = container;
        c[offset] = value;
        return c;
    };
    std::vector<uint8_t> containerCut = container;
    containerCut.resize(containerCut.size() - 3);
    std::vector<uint8_t> containerCorrupt = container;
    // 32 header bytes plus six 16-byte table entries put the first stream at byte 128.
    containerCorrupt[32 + 6 * 16] ^= 0x55;  // the first stream's frame magic

    const std::string hello = "hello, not a splat file";
    struct Case {
        std::string name;
        std::vector<uint8_t> file;
        std::string message;
    };
    // Offsets follow the layouts: 4 is the version, 12 the degree and 13 the fractional bits. In
    // the container, 15 is the stream count, 16 the table offset and 32 + 8 the first entry's
    // uncompressed size. Version 4 is accepted only as the container.
    const std::vector<Case> cases = {
        {"garbage", std::vector<uint8_t>(hello.begin(), hello.end()), "Failed to decompress gzip data."},
        {"empty", {}, "Failed to decompress gzip data."},
        {"short header", test::gzip_bytes(std::vector<uint8_t>(payload.begin(), payload.begin() + 10)),
         "Decompressed data too small for header."},
        {"magic", test::gzip_bytes(with(0, 'X')), "Invalid SPZ magic number."},
        {"version 1", test::gzip_bytes(with(4, 1)), "Unsupported SPZ version: 1"},
        {"version 4 in gzip", test::gzip_bytes(with(4, 4)), "Unsupported SPZ version: 4"},
        {"version 5 raw", with(4, 5), "Unsupported SPZ version: 5"},
        {"degree", test::gzip_bytes(with(12, 4)), "The importer only supports up to 3 bands of spherical harmonics: 4."},
        {"fractional bits", test::gzip_bytes(with(13, 24)), "Invalid fractional bits: 24"},
        {"one byte short", test::gzip_bytes(std::vector<uint8_t>(payload.begin(), payload.end() - 1)),
         "Decompressed data too small: expected " + expected + " bytes, got " + std::to_string(payload.size() - 1) + "."},
        {"raw one byte short", std::vector<uint8_t>(payload.begin(), payload.end() - 1),
         "Decompressed data too small: expected " + expected + " bytes, got " + std::to_string(payload.size() - 1) + "."},
        {"count beyond the data", test::gzip_bytes(hugeCount),
         "Decompressed data too small: expected " + std::to_string(16ull + 29ull * manyPoints) + " bytes, got " +
             expected + "."},
        {"gzip cut", gzipCut, "Failed to decompress gzip data."},
        {"gzip corrupt", gzipCorrupt, "Failed to decompress gzip data."},
        {"trailer bomb", bomb, "Failed to decompress gzip data."},
        {"container stream count", container_with(15, 5), "Invalid SPZ stream table."},
        {"container table offset", container_with(16, 8), "Invalid SPZ stream table."},
        {"container stream size", container_with(32 + 8, 1), "Invalid SPZ stream table."},
        {"container cut", containerCut, "Invalid SPZ stream table."},
        {"container corrupt", containerCorrupt, "Failed to decompress zstd data."},
        {"container header", std::vector<uint8_t>(container.begin(), container.begin() + 20),
         "Decompressed data too small for header."},
    };
    for (const Case& c : cases) {
        test::ScopedRecordingLogger log;
        GaussianField field(memory_globals::system_allocator());
        // One splat is filled in first, so the checks below can see whether a refused parse
        // resized or wrote the array.
        ASSERT_TRUE(field.splats.resize(1));
        field.splats[0].opacity = 0.25f;
        EXPECT_FALSE(parse(c.file, field)) << c.name;
        ASSERT_EQ(field.splats.size(), 1u) << c.name;
        EXPECT_EQ(field.splats[0].opacity, 0.25f) << c.name;
        // Only messages under the importer's tag are compared, and there must be exactly one per
        // refused file.
        EXPECT_EQ(log->texts("SPZ Importer"), std::vector<std::string>{c.message}) << c.name;
    }
}

}  // namespace
}  // namespace qel

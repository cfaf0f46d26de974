/*
 * Tests load_dds_from_memory and the DDS helpers it exposes, using files built in memory rather
 * than read from disk. DdsFile writes header fields at fixed offsets, can add the extended header,
 * and appends a data block. Loaded decodes that file into a TextureAsset. The tests then compare
 * the format, dimension, layer count, mip count and byte count, and check that the texel bytes
 * match the file's data block. Table-driven suites cover the legacy pixel-format mappings, and
 * loops over corrupted headers check that no read goes past the end of the file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/memory_globals.h"
#include "processing/dds_reader.h"
#include "support/recording_logger.h"

namespace qel {
namespace {

// Builds DDS files by hand: header fields by offset, optional extended header,
// then a data block whose bytes count up so that copies can be checked.
struct DdsFile {
    // The header is 128 zero bytes to start with. set() grows the vector for fields beyond it, and
    // data() appends after whatever has already been written.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(128, 0);

    // Writes only the fields every case needs. The pixel format (offset 80 and up) is left zero
    // until fourcc(), rgb() or dx10() fills it, so a bare DdsFile has no format.
    DdsFile(uint32_t width, uint32_t height, uint32_t mips) {
        set(0, 0x20534444u);
        set(4, 124);
        set(8, 0x1007);
        set(12, height);
        set(16, width);
        set(28, mips);
        set(76, 32);
    }
    // Zero-fills any gap before offset, so dx10() can write at 128..147 on a 128-byte file. memcpy
    // stores in host byte order, which matches the reader only on little-endian hosts.
    void set(uint32_t offset, uint32_t value) {
        if (bytes.size() < offset + 4) bytes.resize(offset + 4, 0);
        std::memcpy(bytes.data() + offset, &value, 4);
    }
    // Packs four characters with the first in the lowest byte. The table tests and
    // DdsLegacyMapping depend on this to build the same value the reader compares against.
    static uint32_t code(const char* c) { return uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24; }
    DdsFile& fourcc(const char* c) {
        set(80, 0x4);
        set(84, code(c));
        return *this;
    }
    DdsFile& rgb(uint32_t bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a, uint32_t flags = 0x40) {
        set(80, flags);
        set(88, bits);
        set(92, r);
        set(96, g);
        set(100, b);
        set(104, a);
        return *this;
    }
    // Call this before data(): the extended header must come right after byte 128, and data()
    // appends at the current end.
    DdsFile& dx10(uint32_t dxgi, uint32_t resourceDimension, uint32_t misc, uint32_t arraySize) {
        fourcc("DX10");
        set(128, dxgi);
        set(132, resourceDimension);
        set(136, misc);
        set(140, arraySize);
        set(144, 0);  // misc flags 2: the extended header is 20 bytes
        return *this;
    }
    // Byte i of the block holds (start + i) mod 256. After a 128-byte header, data(24) writes
    // 128..151, so a copy taken from the wrong offset fails memcmp.
    DdsFile& data(uint32_t count) {
        const size_t start = bytes.size();
        for (uint32_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(start + i));
        return *this;
    }
    // The data begins 20 bytes later (148) only when the code is the extended one and its fourcc
    // flag bit is set. This mirrors the condition under which the reader would look for the
    // extended header.
    size_t data_start() const { return read(84) == code("DX10") && (read(80) & 4) ? 148 : 128; }
    uint32_t read(uint32_t offset) const {
        uint32_t v;
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
};

// Each Loaded owns a fresh TextureAsset, so a failed load can be checked for leaving bytes empty.
struct Loaded {
    Loaded() : t(memory_globals::system_allocator()) {}
    bool load(const DdsFile& f) { return load_dds_from_memory(f.bytes.data(), f.bytes.size(), t); }
    TextureAsset t;
};

TEST(DdsReader, RefusesBadHeaders) {
    DdsFile f(4, 4, 1);
    f.fourcc("DXT1").data(8);
    Loaded ok;
    EXPECT_TRUE(ok.load(f));

    // Each copy starts from the accepted file f and breaks one thing. The 127-byte file is one
    // byte short of the header, and 123 and 31 replace the two size fields that the constructor
    // sets to 124 and 32.
    DdsFile shortFile = f;
    shortFile.bytes.resize(127);
    DdsFile badSize = f;
    badSize.set(4, 123);
    DdsFile badMagic = f;
    badMagic.set(0, 0x20534445u);
    DdsFile badPf = f;
    badPf.set(76, 31);
    // 147 bytes is one short of the 148 that the extended header needs.
    DdsFile shortDx10(4, 4, 1);
    shortDx10.dx10(71, 3, 0, 1);
    shortDx10.bytes.resize(147);
    // 1024 data bytes would cover sixteen 8-byte blocks many times over, so the refusal comes from
    // the mip count on a 4 x 4 image, not from missing data.
    DdsFile mips16(4, 4, 16);
    mips16.fourcc("DXT1").data(1024);
    for (const DdsFile* bad : {&shortFile, &badSize, &badMagic, &badPf, &shortDx10, &mips16}) {
        Loaded l;
        EXPECT_FALSE(l.load(*bad));
    }
    EXPECT_FALSE(load_dds_from_memory(nullptr, 0, ok.t));
}

// 4 x 4, 2 x 2 and 1 x 1 each round up to one 8-byte block (dds_surface_size(1, 1, 71) is 8), so
// three mips need exactly 24 bytes.
TEST(DdsReader, Bc1WithThreeMips) {
    DdsFile f(4, 4, 3);
    f.fourcc("DXT1").data(24);
    Loaded l;
    ASSERT_TRUE(l.load(f));
    EXPECT_EQ(l.t.format, ETextureFormat::BC1_RGBA);
    EXPECT_EQ(l.t.dimension, ETextureDimension::Tex2D);
    EXPECT_EQ(l.t.mips, 3u);
    ASSERT_EQ(l.t.bytes.size(), 24u);
    EXPECT_EQ(std::memcmp(l.t.bytes.data(), f.bytes.data() + 128, 24), 0);
}

// 2 x 2 texels at 4 bytes each give the 16 expected bytes for the single mip that a count of 0
// becomes.
TEST(DdsReader, MipCountZeroMeansOne) {
    DdsFile f(2, 2, 0);
    f.rgb(32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000).data(16);
    Loaded l;
    ASSERT_TRUE(l.load(f));
    EXPECT_EQ(l.t.mips, 1u);
    EXPECT_EQ(l.t.format, ETextureFormat::RGBA8);
    EXPECT_EQ(l.t.bytes.size(), 16u);
}

// A null code selects the rgb() masks, an empty code puts bits into the fourcc slot as a numeric
// code, and any other code is written as a fourcc. A bytesPerTexel of 0 skips the size check.
struct LegacyCase {
    const char* name;
    uint32_t flags, bits, r, g, b, a;
    const char* code;
    ETextureFormat format;  // None: refused
    uint32_t bytesPerTexel;
};

class DdsLegacyFormats : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(DdsLegacyFormats, MapOrRefuse) {
    const LegacyCase c = GetParam();
    DdsFile f(4, 4, 1);
    if (c.code && c.code[0] == '\0') {
        f.set(80, 0x4);
        f.set(84, c.bits);  // numeric codes
    } else if (c.code) {
        f.fourcc(c.code);
    } else {
        f.rgb(c.bits, c.r, c.g, c.b, c.a, c.flags);
    }
    // 256 bytes covers one 4 x 4 mip at up to 16 bytes per texel, the largest case in the table.
    // Block formats use 1 because a 4 x 4 block of 16 bytes equals 16 x 1.
    f.data(4 * 4 * 16);
    // Holds the logger for the duration of the load, so messages from refused formats land here.
    test::ScopedRecordingLogger log;
    Loaded l;
    const bool loaded = l.load(f);
    EXPECT_EQ(loaded, c.format != ETextureFormat::None) << c.name;
    if (loaded) {
        EXPECT_EQ(l.t.format, c.format) << c.name;
        if (c.bytesPerTexel) {
            EXPECT_EQ(l.t.bytes.size(), 16u * c.bytesPerTexel) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DdsLegacyFormats,
    ::testing::Values(
        LegacyCase{"rgba8", 0x40, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, nullptr, ETextureFormat::RGBA8, 4},
        LegacyCase{"rg16", 0x40, 32, 0xFFFF, 0xFFFF0000, 0, 0, nullptr, ETextureFormat::RG16, 4},
        LegacyCase{"r32f", 0x40, 32, 0xFFFFFFFF, 0, 0, 0, nullptr, ETextureFormat::R32_Float, 4},
        LegacyCase{"bgra8", 0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, nullptr, ETextureFormat::None, 0},
        LegacyCase{"b5g6r5", 0x40, 16, 0xF800, 0x7E0, 0x1F, 0, nullptr, ETextureFormat::None, 0},
        LegacyCase{"rgb24", 0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0, nullptr, ETextureFormat::None, 0},
        LegacyCase{"l8", 0x20000, 8, 0xFF, 0, 0, 0, nullptr, ETextureFormat::R8, 1},
        LegacyCase{"l16", 0x20000, 16, 0xFFFF, 0, 0, 0, nullptr, ETextureFormat::R16, 2},
        LegacyCase{"l8a8", 0x20000, 16, 0xFF, 0, 0, 0xFF00, nullptr, ETextureFormat::RG8, 2},
        LegacyCase{"a8", 0x2, 8, 0, 0, 0, 0xFF, nullptr, ETextureFormat::None, 0},
        LegacyCase{"none", 0, 32, 0, 0, 0, 0, nullptr, ETextureFormat::None, 0},
        LegacyCase{"dxt5", 0, 0, 0, 0, 0, 0, "DXT5", ETextureFormat::BC3, 1},
        LegacyCase{"dxt3", 0, 0, 0, 0, 0, 0, "DXT3", ETextureFormat::None, 0},
        LegacyCase{"ati2", 0, 0, 0, 0, 0, 0, "ATI2", ETextureFormat::BC5, 1},
        LegacyCase{"bc5s", 0, 0, 0, 0, 0, 0, "BC5S", ETextureFormat::BC5_SNorm, 1},
        LegacyCase{"bc4u", 0, 0, 0, 0, 0, 0, "BC4U", ETextureFormat::None, 0},
        LegacyCase{"rgbg", 0, 0, 0, 0, 0, 0, "RGBG", ETextureFormat::None, 0},
        LegacyCase{"abcd", 0, 0, 0, 0, 0, 0, "ABCD", ETextureFormat::None, 0},
        LegacyCase{"code36", 0, 36, 0, 0, 0, 0, "", ETextureFormat::RGBA16, 8},
        LegacyCase{"code110", 0, 110, 0, 0, 0, 0, "", ETextureFormat::RGBA16_SNorm, 8},
        LegacyCase{"code111", 0, 111, 0, 0, 0, 0, "", ETextureFormat::R16_Float, 2},
        LegacyCase{"code112", 0, 112, 0, 0, 0, 0, "", ETextureFormat::RG16_Float, 4},
        LegacyCase{"code113", 0, 113, 0, 0, 0, 0, "", ETextureFormat::RGBA16_Float, 8},
        LegacyCase{"code114", 0, 114, 0, 0, 0, 0, "", ETextureFormat::R32_Float, 4},
        LegacyCase{"code115", 0, 115, 0, 0, 0, 0, "", ETextureFormat::RG32_Float, 8},
        LegacyCase{"code116", 0, 116, 0, 0, 0, 0, "", ETextureFormat::RGBA32_Float, 16}),
    [](const ::testing::TestParamInfo<LegacyCase>& info) { return std::string(info.param.name); });

TEST(DdsReader, LegacyBgraLogsAndIsRefused) {
    DdsFile f(4, 4, 1);
    f.rgb(32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000).data(64);
    test::ScopedRecordingLogger log;
    Loaded l;
    EXPECT_FALSE(l.load(f));
    EXPECT_TRUE(log->contains("DDS Loader: Unsupported format encountered, support me."));
}

// Each face holds a 4 x 4 mip (64 bytes) and a 2 x 2 mip (16 bytes), 80 in all, so six faces need
// 480 bytes.
TEST(DdsReader, LegacyCubeNeedsAllSixFaces) {
    DdsFile one(4, 4, 2);
    one.rgb(32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000).data(6 * (64 + 16));
    // With only 0x400 beside 0x200, the header names fewer than all six faces, and the load is
    // refused even though the data would suffice.
    one.set(112, 0x200 | 0x400);
    Loaded l1;
    EXPECT_FALSE(l1.load(one));

    DdsFile all = one;
    all.set(112, 0x200 | 0xFE00);
    Loaded l;
    ASSERT_TRUE(l.load(all));
    EXPECT_EQ(l.t.dimension, ETextureDimension::TexCube);
    EXPECT_EQ(l.t.depthOrLayers, 6u);
    EXPECT_EQ(l.t.mips, 2u);
    ASSERT_EQ(l.t.bytes.size(), 6u * 80u);
    // The faces are copied in file order, each face's mips one after another, so the 480 bytes
    // match the file from offset 128 with nothing reordered.
    EXPECT_EQ(std::memcmp(l.t.bytes.data(), all.bytes.data() + 128, 480), 0);
}

TEST(DdsReader, Dx10UnsupportedFormatIsRefused) {
    // B8G8R8A8 has a known size but no engine format: refused, with the message.
    DdsFile f(4, 4, 1);
    f.dx10(87, 3, 0, 1).data(64);
    test::ScopedRecordingLogger log;
    Loaded l;
    EXPECT_FALSE(l.load(f));
    EXPECT_TRUE(log->contains("DDS Loader: Unsupported format encountered, support me."));
    // An unknown size (format 0 or 100) is refused without a message.
    DdsFile unknown(4, 4, 1);
    unknown.dx10(100, 3, 0, 1).data(64);
    test::ScopedRecordingLogger quiet;
    Loaded l2;
    EXPECT_FALSE(l2.load(unknown));
    EXPECT_EQ(quiet->size(), 0u);
}

// Format 28 takes 4 bytes a texel (dds_surface_size(3, 2, 28) is 24), so each 4 x 4 layer is 64
// bytes.
TEST(DdsReader, Dx10ArraysAndCubeArrays) {
    DdsFile arr(4, 4, 1);
    arr.dx10(28, 3, 0, 4).data(4 * 64);
    Loaded a;
    ASSERT_TRUE(a.load(arr));
    EXPECT_EQ(a.t.dimension, ETextureDimension::Tex2D);
    EXPECT_EQ(a.t.depthOrLayers, 4u);
    EXPECT_EQ(a.t.bytes.size(), 256u);

    DdsFile cubes(4, 4, 1);
    // Misc 0x4 makes arraySize count cubes: 2 cubes give 12 faces, each 4 x 4 x 16 bytes = 256 at
    // format 2's 128 bits.
    cubes.dx10(2, 3, 0x4, 2).data(12 * 256);
    Loaded c;
    ASSERT_TRUE(c.load(cubes));
    EXPECT_EQ(c.t.dimension, ETextureDimension::TexCubeArray);
    EXPECT_EQ(c.t.depthOrLayers, 12u);
    EXPECT_EQ(c.t.format, ETextureFormat::RGBA32_Float);

    DdsFile cube(4, 4, 1);
    cube.dx10(77, 3, 0x4, 1).data(6 * 16);
    Loaded c1;
    ASSERT_TRUE(c1.load(cube));
    EXPECT_EQ(c1.t.dimension, ETextureDimension::TexCube);
    EXPECT_EQ(c1.t.depthOrLayers, 6u);

    // An array size of 0 is refused, not read as a single layer.
    DdsFile zero(4, 4, 1);
    zero.dx10(28, 3, 0, 0).data(64);
    Loaded z;
    EXPECT_FALSE(z.load(zero));
}

TEST(DdsReader, Dx10OneDimensional) {
    DdsFile f(8, 1, 1);
    f.dx10(61, 2, 0, 1).data(8);
    Loaded l;
    ASSERT_TRUE(l.load(f));
    EXPECT_EQ(l.t.dimension, ETextureDimension::Tex1D);
    EXPECT_EQ(l.t.height, 1u);
    EXPECT_EQ(l.t.format, ETextureFormat::R8);

    // With resource dimension 2 the height must be 1, the width may not exceed 16384, and
    // dimension 5 is refused.
    DdsFile tall(8, 2, 1);
    tall.dx10(61, 2, 0, 1).data(16);
    Loaded t;
    EXPECT_FALSE(t.load(tall));
    DdsFile wide(16385, 1, 1);
    wide.dx10(61, 2, 0, 1).data(16385);
    Loaded w;
    EXPECT_FALSE(w.load(wide));
    DdsFile odd(4, 4, 1);
    odd.dx10(61, 5, 0, 1).data(16);
    Loaded o;
    EXPECT_FALSE(o.load(odd));
}

// The volume needs both the extra header flag and a depth at offset 24: 8 x 8 x 4 texels x 4 bytes
// = 1024.
TEST(DdsReader, Dx10Volume) {
    DdsFile f(8, 8, 1);
    f.set(8, 0x1007 | 0x800000);
    f.set(24, 4);
    f.dx10(28, 4, 0, 1).data(8 * 8 * 4 * 4);
    Loaded l;
    ASSERT_TRUE(l.load(f));
    EXPECT_EQ(l.t.dimension, ETextureDimension::Tex3D);
    EXPECT_EQ(l.t.depthOrLayers, 4u);
    EXPECT_EQ(l.t.bytes.size(), 1024u);

    DdsFile arrayed = f;
    arrayed.set(140, 2);
    test::ScopedRecordingLogger log;
    Loaded a;
    EXPECT_FALSE(a.load(arrayed));
    EXPECT_TRUE(log->contains("DDS Loader: arraySize and depth cannot be superior to 1 at the same time."));

    DdsFile noFlag = f;
    noFlag.set(8, 0x1007);
    Loaded n;
    EXPECT_FALSE(n.load(noFlag));

    // The data is complete (4096 x 8 x 4 bytes), so this refusal comes from a volume width limit
    // lower than the 16384 accepted for other shapes.
    DdsFile wide(4096, 8, 1);
    wide.set(8, 0x1007 | 0x800000);
    wide.set(24, 1);
    wide.dx10(28, 4, 0, 1).data(4096 * 8 * 4);
    Loaded w;
    EXPECT_FALSE(w.load(wide));
}

// Depth halves with each mip, just as width and height do: 4x4x4, 2x2x2 and 1x1x1 at 4 bytes give
// 256 + 32 + 4 = 292.
TEST(DdsReader, VolumeMipsHalveDepth) {
    DdsFile f(4, 4, 3);
    f.set(8, 0x1007 | 0x800000);
    f.set(24, 4);
    f.rgb(32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000).data(4 * 4 * 4 * 4 + 2 * 2 * 2 * 4 + 4);
    Loaded l;
    ASSERT_TRUE(l.load(f));
    EXPECT_EQ(l.t.dimension, ETextureDimension::Tex3D);
    EXPECT_EQ(l.t.bytes.size(), 256u + 32u + 4u);
}

TEST(DdsReader, TruncatedDataIsRefusedWithoutReadingPastIt) {
    DdsFile f(8, 8, 4);
    // 8 x 8 is four 16-byte blocks (64), then three mips of one block each, 112 bytes in all.
    f.fourcc("DXT5").data(4 * 16 + 16 + 16 + 16 - 1);  // last mip one byte short
    // An exact-size heap copy lets the sanitizer catch any read past the end.
    std::vector<uint8_t> exact(f.bytes);
    Loaded l;
    EXPECT_FALSE(load_dds_from_memory(exact.data(), exact.size(), l.t));
    // A failed load leaves the asset with no bytes, so nothing partial survives the refusal.
    EXPECT_EQ(l.t.bytes.size(), 0u);
    f.data(1);
    Loaded ok;
    EXPECT_TRUE(ok.load(f));
}

// Every header byte from offset 4 up to the data start is set in turn to 0x00, 0x80 and 0xFF. A
// load that still succeeds may only return bytes from after the 128-byte header.
TEST(DdsReader, GarbageHeadersNeverReadPastTheFile) {
    DdsFile legacy(8, 8, 4);
    legacy.fourcc("DXT5").data(4 * 16 + 16 + 16 + 16);
    DdsFile extended(4, 4, 3);
    // 4 x 4 with three mips at 4 bytes a texel is 64 + 16 + 4 = 84 per face, across 12 faces.
    extended.dx10(28, 3, 0x4, 2).data(12 * (64 + 16 + 4));
    for (const DdsFile* base : {&legacy, &extended}) {
        for (size_t at = 4; at < base->data_start(); ++at) {
            for (uint8_t value : {uint8_t(0x00), uint8_t(0x80), uint8_t(0xFF)}) {
                // An exact-size heap copy lets the sanitizer see any read past the end.
                std::vector<uint8_t> bytes(base->bytes);
                bytes[at] = value;
                test::ScopedRecordingLogger log;
                Loaded l;
                if (load_dds_from_memory(bytes.data(), bytes.size(), l.t)) {
                    EXPECT_LE(l.t.bytes.size(), bytes.size() - 128) << at;
                }
            }
        }
    }
}

TEST(DdsReader, CubeArraySizesThatOverflowAreRefused) {
    // 2^30 x 2^30 texels of 16 bytes: 2^64 bytes a face, which must not wrap to 0.
    DdsFile huge(1u << 30, 1u << 30, 1);
    huge.dx10(2, 3, 0x4, 2).data(64);
    Loaded h;
    EXPECT_FALSE(h.load(huge));
    // The size saturates at UINT64_MAX instead of wrapping, so the comparison with the available
    // data fails.
    EXPECT_EQ(dds_surface_size(1u << 30, 1u << 30, 2), UINT64_MAX);

    // Empty faces in a vast cube array hold no bytes; their count costs no time.
    DdsFile empty(0, 0, 1);
    // 0x2AAAAAAA cubes x 6 = 0xFFFFFFFC faces. At zero size these need no data, so the load
    // succeeds and the count is kept as is.
    empty.dx10(28, 3, 0x4, 0x2AAAAAAAu);
    Loaded e;
    ASSERT_TRUE(e.load(empty));
    EXPECT_EQ(e.t.depthOrLayers, 0xFFFFFFFCu);
    EXPECT_EQ(e.t.bytes.size(), 0u);
}

struct LegacyMapping {
    uint32_t flags, bits, r, g, b, a;
    const char* code;
    uint32_t dxgi;
};

class DdsLegacyMapping : public ::testing::TestWithParam<LegacyMapping> {};

// The pixel formats the engine refuses still map to their own DXGI value.
TEST_P(DdsLegacyMapping, PixelFormatToDxgi) {
    const LegacyMapping m = GetParam();
    // Fields follow the order of the table, with 32 as the pixel-format size. A null code leaves
    // the fourcc slot at 0.
    DdsPixelFormat pf{32, m.flags, m.code ? DdsFile::code(m.code) : 0u, m.bits, m.r, m.g, m.b, m.a};
    EXPECT_EQ(dds_legacy_format_to_dxgi(pf), m.dxgi);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DdsLegacyMapping,
    ::testing::Values(LegacyMapping{0x40, 16, 0x7C00, 0x3E0, 0x1F, 0x8000, nullptr, 86},
                      LegacyMapping{0x40, 16, 0xF800, 0x7E0, 0x1F, 0, nullptr, 85},
                      LegacyMapping{0x40, 16, 0xF00, 0xF0, 0xF, 0xF000, nullptr, 115},
                      LegacyMapping{0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, nullptr, 87},
                      LegacyMapping{0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0, nullptr, 88},
                      LegacyMapping{0x40, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000, nullptr, 24},
                      // RGB decides before a four-character code.
                      LegacyMapping{0x40 | 0x4, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, "DXT1", 28},
                      LegacyMapping{0x2, 8, 0, 0, 0, 0, nullptr, 65},
                      LegacyMapping{0x2, 16, 0, 0, 0, 0xFFFF, nullptr, 0},
                      LegacyMapping{0x4, 0, 0, 0, 0, 0, "DXT1", 71},
                      LegacyMapping{0x4, 0, 0, 0, 0, 0, "DXT2", 74},
                      LegacyMapping{0x4, 0, 0, 0, 0, 0, "DXT4", 77},
                      LegacyMapping{0x4, 0, 0, 0, 0, 0, "ATI1", 80},
                      LegacyMapping{0x4, 0, 0, 0, 0, 0, "BC4S", 81},
                      LegacyMapping{0x4, 0, 0, 0, 0, 0, "BC5U", 83},
                      LegacyMapping{0x4, 0, 0, 0, 0, 0, "GRGB", 69}));

// Block formats round each side up to whole 4 x 4 blocks: 5 x 5 at format 77 is 2 x 2 blocks of 16
// bytes = 64. A zero side gives 0.
TEST(DdsReader, SurfaceSizesAndBitsPerPixel) {
    EXPECT_EQ(dds_surface_size(1, 1, 71), 8u);
    EXPECT_EQ(dds_surface_size(5, 5, 77), 64u);
    EXPECT_EQ(dds_surface_size(0, 4, 71), 0u);
    EXPECT_EQ(dds_surface_size(3, 2, 68), 16u);
    // At 1 bit per pixel, each 3-texel row rounds up to one byte, so 2 rows are 2 bytes.
    EXPECT_EQ(dds_surface_size(3, 2, 66), 2u);
    EXPECT_EQ(dds_surface_size(3, 2, 28), 24u);
    EXPECT_EQ(dxgi_bits_per_pixel(2), 128u);
    EXPECT_EQ(dxgi_bits_per_pixel(6), 96u);
    EXPECT_EQ(dxgi_bits_per_pixel(115), 16u);
    EXPECT_EQ(dxgi_bits_per_pixel(66), 1u);
    EXPECT_EQ(dxgi_bits_per_pixel(100), 0u);
    test::ScopedRecordingLogger log;
    // Formats of unknown size (0, 120) give None without a message. Format 115 has a known size
    // but no engine format, so it logs exactly once.
    EXPECT_EQ(dxgi_to_texture_format(0), ETextureFormat::None);
    EXPECT_EQ(dxgi_to_texture_format(120), ETextureFormat::None);
    EXPECT_EQ(log->size(), 0u);
    EXPECT_EQ(dxgi_to_texture_format(115), ETextureFormat::None);
    EXPECT_EQ(log->size(), 1u);
}

}  // namespace
}  // namespace qel

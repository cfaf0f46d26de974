// The texture and sampler kinds through a started asset database: files decoded
// as sRGB or linear, mip chains, embedded, packed and empty textures, and the
// ".texbin" cache.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asset_db/asset_cache.h"
#include "asset_db/asset_db.h"
#include "core/file_utils.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/sampler_desc.h"
#include "image_fixtures.h"
#include "processing/image_writer.h"
#include "processing/sampler_loader.h"
#include "processing/texture_asset.h"
#include "processing/texture_loader.h"
#include "support/capped_allocator.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

using test::read_bytes;

// Gives each test a fresh string cache and asset database with the texture and sampler loaders
// registered, plus a temporary directory and a log recorder.
class TextureLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The string cache is created before the database, and TearDown destroys them in the
        // reverse order.
        Singleton<StringCache>::create(memory_globals::system_allocator());
        // The database's allocator comes from database_allocator, so a subclass can put a capped
        // allocator in place before the database exists.
        Singleton<AssetDB>::create(database_allocator());
        register_texture_loader(db());
        register_sampler_loader(db());
        ASSERT_TRUE(dir.made());
    }
    void TearDown() override {
        // The asset cache exists only when a subclass such as TextureCacheTest made it, so it is
        // destroyed only if present, and before the database.
        if (Singleton<AssetCache>::get()) Singleton<AssetCache>::destroy();
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
    }
    static AssetDB& db() { return *Singleton<AssetDB>::get(); }
    virtual Allocator* database_allocator() { return memory_globals::system_allocator(); }

    // A w x h RGBA PNG whose texel (x, y) is (x, y, seed, 255).
    std::string png(const std::string& name, int w, int h, uint8_t seed = 7) {
        std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * 4];
                // x and y are truncated to 8 bits, so a position up to 255 can be read back from
                // the texel.
                p[0] = static_cast<uint8_t>(x);
                p[1] = static_cast<uint8_t>(y);
                p[2] = seed;
                p[3] = 255;
            }
        }
        const std::string path = dir.file(name);
        EXPECT_TRUE(write_png(path.c_str(), w, h, 4, pixels.data(), 0));
        return path;
    }

    // now = true loads at once; false leaves the record Created until load is called with its own
    // flags.
    AssetRef acquire(const std::string& uri, uint32_t flags, AssetParams params = {}, bool now = true) {
        return db().acquire(uri.c_str(), EAssetType::Texture, kNoAssetVariant, params, flags, now);
    }
    static void write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // Dereferences try_get_data's result unchecked, so call it only on a Ready record.
    const TextureAsset* texture(AssetRef ref) {
        return static_cast<const TextureAsset*>(db().try_get_data(ref)->data);
    }
    const AssetRecord& record(AssetRef ref) { return *db().find_record(ref); }

    // Only warning and error lines are recorded; info-level messages never reach contains or has.
    test::ScopedRecordingLogger log{LOG_WARNING | LOG_ERROR};
    test::TempDir dir{"qel_texture_loader"};
};

// Flag 4 asks for sRGB decoding, whether set on the acquisition or as a kind default; with
// neither, the PNG loads as linear RGBA8.
TEST_F(TextureLoaderTest, SrgbFromTheRecordOrTheKindDefaults) {
    const std::string path = png("a.png", 4, 4);
    struct Case {
        uint32_t recordFlags, kindFlags;
        ETextureFormat format;
    };
    const Case cases[] = {{0, 0, ETextureFormat::RGBA8},
                          {4, 0, ETextureFormat::RGBA8_SRGB},
                          {0, 4, ETextureFormat::RGBA8_SRGB}};
    for (const Case& c : cases) {
        db().set_type_flags(c.kindFlags, EAssetType::Texture);
        const AssetRef ref = acquire(path, c.recordFlags);
        ASSERT_EQ(record(ref).status, EAssetStatus::Ready);
        const TextureAsset* t = texture(ref);
        EXPECT_EQ(t->format, c.format);
        EXPECT_EQ(t->dimension, ETextureDimension::Tex2D);
        EXPECT_EQ(t->mips, 1u);
        // 4 x 4 texels at 4 bytes make 64 bytes, and the record's size counts the texel bytes plus
        // the TextureAsset itself.
        EXPECT_EQ(t->bytes.size(), 64u);
        EXPECT_EQ(t->bytes[(1 * 4 + 3) * 4], 3);  // texel (3, 1) keeps its red
        EXPECT_EQ(record(ref).params.size, 64u + sizeof(TextureAsset));
        // Releasing each record lets the next case load the same path again under its own flags.
        db().release(ref, true);
    }
}

TEST_F(TextureLoaderTest, MipChainsByFlags) {
    const std::string rgba = png("big.png", 256, 128);
    const std::string hdr = dir.file("sky.hdr");
    const float pixels[4 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 1, 1};
    ASSERT_TRUE(write_hdr(hdr.c_str(), 2, 2, 3, pixels));
    struct Case {
        std::string uri;
        uint32_t kindFlags, recordFlags, mips;
        bool refused;
    };
    // Flag 1 asks for mips and flag 2 forbids them. A 256 x 128 image gets 9 levels, as the wider
    // side halves 256, 128, ..., 1.
    const Case cases[] = {
        {rgba, 1, 0, 9, false},   // the kind asks for mips
        {rgba, 0, 1, 9, false},   // the acquisition asks
        {rgba, 0, 0, 1, false},   // nobody asks
        {rgba, 1, 2, 1, false},   // "no mips" wins
        {hdr, 1, 0, 1, true},     // floats get no CPU chain: the asset stays Ready with one level
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri + " " + std::to_string(c.kindFlags) + "/" + std::to_string(c.recordFlags));
        // Cleared per case, so has() sees only this case's lines.
        log->clear();
        db().set_type_flags(c.kindFlags, EAssetType::Texture);
        const AssetRef ref = acquire(c.uri, c.recordFlags);
        ASSERT_EQ(record(ref).status, EAssetStatus::Ready);
        EXPECT_EQ(texture(ref)->mips, c.mips);
        EXPECT_EQ(record(ref).params.size, texture(ref)->bytes.size() + sizeof(TextureAsset));
        // The refused mip chain is logged with the uri although the load succeeds.
        EXPECT_EQ(log->has("Mip generation failed for TextureAsset: " + c.uri), c.refused);
        db().release(ref, true);
    }
    db().set_type_flags(1, EAssetType::Texture);
    const AssetRef ref = acquire(rgba, 0);
    // Full chain: 256 x 128 = 32768 texels, each level a quarter of the last down to 8 x 4 = 32,
    // then 4 x 2 = 8, 2 x 1 = 2 and 1 x 1 = 1, at 4 bytes a texel.
    EXPECT_EQ(texture(ref)->bytes.size(), (32768u + 8192 + 2048 + 512 + 128 + 32 + 8 + 2 + 1) * 4);
}

TEST_F(TextureLoaderTest, EmptyTextureTouchesNoFile) {
    db().set_type_flags(1, EAssetType::Texture);
    // Flag 32 makes an empty texture record: Ready, but with no format, dimension, bytes or mips,
    // and no file is read for the uri.
    const AssetRef ref = acquire("camera_disto_lut:0123456789ABCDEF", 32);
    ASSERT_EQ(record(ref).status, EAssetStatus::Ready);
    const TextureAsset* t = texture(ref);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->format, ETextureFormat::None);
    EXPECT_EQ(t->dimension, ETextureDimension::None);
    EXPECT_EQ(t->bytes.size(), 0u);
    EXPECT_EQ(t->mips, 0u);
}

TEST_F(TextureLoaderTest, EmbeddedBytesAreDecodedLeftToTheImporterAndNotReloaded) {
    std::vector<uint8_t> bytes = read_bytes(png("image.png", 8, 2));
    const std::vector<uint8_t> copy = bytes;
    const std::string uri = dir.file("model.glb_embed_image_0.png");
    // Flag 8 marks an embedded texture whose encoded bytes come in the params; now = false keeps
    // it Created so load can pass flag 4.
    const AssetRef ref = acquire(uri, 8, AssetParams{static_cast<uint32_t>(bytes.size()), 0, bytes.data()}, false);
    EXPECT_EQ(record(ref).status, EAssetStatus::Created);
    // Loading with flag 4 decodes the borrowed bytes as sRGB and leaves them as they were.
    EXPECT_EQ(db().load(ref, 4).status, EAssetStatus::Ready);
    EXPECT_EQ(texture(ref)->format, ETextureFormat::RGBA8_SRGB);
    EXPECT_EQ(texture(ref)->width, 8u);
    EXPECT_EQ(bytes, copy);  // still the importer's, untouched

    // The importer's bytes are gone after an unload: a second load must not decode them.
    bytes.assign(bytes.size(), 0xCD);
    // Unloading an embedded texture leaves it Failed with AssetWrongState and clears params.data,
    // so the next load fails the same way instead of decoding the overwritten 0xCD bytes.
    const AssetRecord unloaded = db().unload(ref, true);
    EXPECT_EQ(unloaded.status, EAssetStatus::Failed);
    EXPECT_EQ(unloaded.result, EAssetResult::AssetWrongState);
    EXPECT_EQ(unloaded.params.data, nullptr);
    const AssetRecord reloaded = db().load(ref, 0);
    EXPECT_EQ(reloaded.status, EAssetStatus::Failed);
    EXPECT_EQ(reloaded.result, EAssetResult::AssetWrongState);
    // Unloading is the normal end of a scene: it says so only at the info level.
    EXPECT_FALSE(log->contains("Embedded texture cannot be reloaded once unloaded"));
}

TEST_F(TextureLoaderTest, EmbeddedTextureWithoutBytesFailsCleanly) {
    // An embedded uri acquired without bytes fails with InvalidData instead of reading the file.
    const AssetRef ref = acquire(dir.file("model.glb_embed_image_1.png"), 8);
    EXPECT_EQ(record(ref).status, EAssetStatus::Failed);
    EXPECT_EQ(record(ref).result, EAssetResult::InvalidData);
}

TEST_F(TextureLoaderTest, ArmTexturePacksItsSources) {
    // A 4 x 4 AO source and an 8 x 2 roughness source, each texel (x, y, seed, 255).
    const AssetRef ao = acquire(png("ao.png", 4, 4, 10), 0);
    const AssetRef rough = acquire(png("rough.png", 8, 2, 20), 0);
    char uri[80];
    // The uri is a prefix and three refs of 16 hex digits each, AO, roughness and metalness; its
    // length must equal kArmTextureUriLength.
    std::snprintf(uri, sizeof(uri), "arm__:%016llX:%016llX:%016llX", static_cast<unsigned long long>(ao),
                  static_cast<unsigned long long>(rough), 0ull);
    ASSERT_EQ(std::strlen(uri), kArmTextureUriLength);
    // Flag 16 makes the acquisition pack the referenced sources instead of reading a file.
    const AssetRef arm = acquire(uri, 16);
    ASSERT_EQ(record(arm).status, EAssetStatus::Ready);
    const TextureAsset* t = texture(arm);
    EXPECT_EQ(t->format, ETextureFormat::RGBA8);
    // The packed size is the widest and the tallest source, 8 x 4.
    EXPECT_EQ(t->width, 8u);
    EXPECT_EQ(t->height, 4u);
    const uint8_t* last = t->bytes.data() + (3 * 8 + 7) * 4;  // texel (7, 3)
    EXPECT_EQ(last[0], 3);    // ao texel (3, 3): red 3
    EXPECT_EQ(last[1], 1);    // roughness texel (7, 1): green 1
    EXPECT_EQ(last[2], 0);    // no metalness, "arm__": 0
    EXPECT_EQ(last[3], 255);
    // As for file textures, the record's size is the texel bytes plus the TextureAsset.
    EXPECT_EQ(record(arm).params.size, t->bytes.size() + sizeof(TextureAsset));
}

TEST_F(TextureLoaderTest, ArmTextureRefusals) {
    const std::string srgbPath = png("srgb.png", 2, 2);
    // Acquired with flag 4, this source is RGBA8_SRGB, which roughness packing refuses.
    const AssetRef srgb = acquire(srgbPath, 4);
    const std::string missingPath = dir.file("missing.png");
    const AssetRef missing = acquire(missingPath, 0);
    ASSERT_EQ(record(missing).status, EAssetStatus::Failed);
    auto arm = [](const char* prefix, AssetRef a, AssetRef r, AssetRef m) {
        char uri[80];
        std::snprintf(uri, sizeof(uri), "%s:%016llX:%016llX:%016llX", prefix, static_cast<unsigned long long>(a),
                      static_cast<unsigned long long>(r), static_cast<unsigned long long>(m));
        return std::string(uri);
    };
    struct Case {
        std::string uri, message;
    };
    // Each bad uri fails with InvalidData and logs its own reason: refs rejected as invalid, a
    // source that failed to load, a source in the wrong format, and a uri too short for the fixed
    // length.
    const std::string zero = arm("arm__", 0, 0, 0);
    const std::string failedAo = arm("arm_m", missing, 0, 0);
    const std::string srgbRough = arm("arm__", 0, srgb, 0);
    const Case cases[] = {
        {zero, "Invalid ARM texture reference: " + zero},
        {failedAo, "AO source texture not ready: " + missingPath},
        {srgbRough, "Roughness source texture is not in the expected format: " + srgbPath},
        {"arm__:0000", "Invalid ARM texture reference: arm__:0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        log->clear();
        const AssetRef ref = acquire(c.uri, 16);
        EXPECT_EQ(record(ref).status, EAssetStatus::Failed);
        EXPECT_EQ(record(ref).result, EAssetResult::InvalidData);
        EXPECT_TRUE(log->has(c.message));
    }
}

TEST_F(TextureLoaderTest, UnreadableFilesFail) {
    const std::string garbage = dir.file("garbage.png");
    FILE* f = std::fopen(garbage.c_str(), "wb");
    std::fputs("not an image at all", f);
    std::fclose(f);
    // A file that exists but is no image fails with no data, logging its path and then a reason
    // after ' - '.
    const AssetRef bad = acquire(garbage, 0);
    EXPECT_EQ(record(bad).status, EAssetStatus::Failed);
    EXPECT_EQ(record(bad).params.data, nullptr);
    EXPECT_TRUE(log->contains("Failed to load texture: " + garbage + " - "));
    const AssetRef absent = acquire(dir.file("absent.png"), 0);
    // A missing file fails with UriNotFound, not with a decode error.
    EXPECT_EQ(record(absent).result, EAssetResult::UriNotFound);
}

// The database's blocks are refused above a cap, as under a memory limit.
class TextureMemoryLimitTest : public TextureLoaderTest {
protected:
    // Only the database's blocks count against the cap; the fixture's other helpers keep the
    // system allocator.
    Allocator* database_allocator() override { return &capped; }
    // Starts with no effective cap; each case lowers it through set_cap.
    test::CappedAllocator capped{~0ull};
};

// An EXR file of 1024 x 1024 half R, G, B and a float Z channel: 8 MiB of
// texels and 10 MiB of tinyexr's planes.
TEST_F(TextureMemoryLimitTest, AnExrWhoseMemoryCannotBeHadIsRefusedAndASmallerOneLoads) {
    const std::vector<float> grey(1024 * 1024, 0.5f);
    const std::string big = dir.file("big.exr");
    const std::vector<uint8_t> file = test::make_exr(1024, 1024, {{"B", TINYEXR_PIXELTYPE_HALF, grey},
                                                                  {"G", TINYEXR_PIXELTYPE_HALF, grey},
                                                                  {"R", TINYEXR_PIXELTYPE_HALF, grey},
                                                                  {"Z", TINYEXR_PIXELTYPE_FLOAT, grey}});
    // The file stays under 100000 bytes, so only the decoded memory can exceed a cap.
    ASSERT_LT(file.size(), 100000u);
    write_file_bytes(big, file);
    const std::string small = dir.file("small.exr");
    write_file_bytes(small, test::make_exr(2, 2, {{"B", TINYEXR_PIXELTYPE_HALF, {1, 2, 3, 4}},
                                                  {"G", TINYEXR_PIXELTYPE_HALF, {1, 2, 3, 4}},
                                                  {"R", TINYEXR_PIXELTYPE_HALF, {1, 2, 3, 4}}}));

    struct Case {
        const char* what;
        uint64_t cap;
    };
    // 9 MiB is short of the 10 MiB of planes and 7 MiB short of the 8 MiB of texels; either way
    // the refusal reports the 18874368 bytes (18 MiB) the two need together.
    for (const Case& c : {Case{"the planes", 9u << 20}, Case{"the texels", 7u << 20}}) {
        SCOPED_TRACE(c.what);
        log->clear();
        capped.set_cap(c.cap);
        const AssetRef refused = acquire(big, 0);
        EXPECT_EQ(record(refused).status, EAssetStatus::Failed);
        EXPECT_EQ(record(refused).params.data, nullptr);
        EXPECT_TRUE(log->contains("Failed to load texture: " + big + " - out of memory: the image needs 18874368 bytes"))
            << (log->lines.empty() ? std::string() : log->lines.back().text);
        db().release(refused, true);

        // Under the same cap the 2 x 2 EXR still loads, so the refusal left the database usable.
        const AssetRef loaded = acquire(small, 0);
        ASSERT_EQ(record(loaded).status, EAssetStatus::Ready);
        EXPECT_EQ(texture(loaded)->width, 2u);
        db().release(loaded, true);
    }
}

class TextureCacheTest : public TextureLoaderTest {
protected:
    // Adds an asset cache rooted in the temp directory and turns on mips for the texture kind, so
    // cached files hold whole chains.
    void SetUp() override {
        TextureLoaderTest::SetUp();
        Singleton<AssetCache>::create(memory_globals::system_allocator());
        Singleton<AssetCache>::get()->set_cache_root(dir.file("cache").c_str());
        db().set_cache_enabled(true);
        db().set_type_flags(1, EAssetType::Texture);
    }

    // The one ".texbin" file the cache holds.
    std::string cache_file() {
        Vector<String> files(memory_globals::system_allocator());
        list_files_with_extension(dir.file("cache/textures").c_str(), files, ".texbin");
        EXPECT_EQ(files.size(), 1u);
        // Returns an empty string when the count is off; the expectation above has failed by then.
        return files.size() ? files[0].c_str() : "";
    }
    // Loads the uri once from a fresh record and returns its width (0 when it failed).
    uint32_t load_width(const std::string& uri, uint32_t flags, AssetParams params = {}) {
        const AssetRef ref = acquire(uri, flags, params);
        // Reads the width only when Ready, since texture() does not check.
        const uint32_t width = record(ref).status == EAssetStatus::Ready ? texture(ref)->width : 0;
        db().release(ref, true);
        return width;
    }
};

TEST_F(TextureCacheTest, ACachedTextureIsReadBackWithoutDecoding) {
    const std::string path = png("cached.png", 16, 8);
    EXPECT_EQ(load_width(path, 0), 16u);
    const std::string file = cache_file();
    const std::vector<uint8_t> stored = read_bytes(file);
    // 26 fixed bytes plus the 16 x 8 chain of 128 + 32 + 8 + 2 + 1 texels at 4 bytes each.
    EXPECT_EQ(stored.size(), 26u + (128u + 32 + 8 + 2 + 1) * 4);

    // Put a different, whole texture in its place: the next load must show it.
    TextureAsset other(memory_globals::system_allocator());
    other.format = ETextureFormat::RGBA8;
    other.dimension = ETextureDimension::Tex2D;
    other.width = other.height = other.depthOrLayers = other.mips = 1;
    ASSERT_TRUE(other.bytes.resize(4));
    Vector<uint8_t> serialized(memory_globals::system_allocator());
    // append_to_byte_array gives the same form the cache file holds.
    ASSERT_TRUE(other.append_to_byte_array(serialized));
    write_file_bytes(file, std::vector<uint8_t>(serialized.data(), serialized.data() + serialized.size()));
    // Width 1 can come only from the replaced file, so this load read the cache instead of
    // decoding the PNG.
    EXPECT_EQ(load_width(path, 0), 1u);
}

TEST_F(TextureCacheTest, ADamagedCacheFileFallsBackToTheSource) {
    const std::string path = png("source.png", 16, 8);
    std::vector<uint8_t> model = {1, 2, 3};
    write_file_bytes(dir.file("m.glb"), model);
    std::vector<uint8_t> embedded = read_bytes(png("inner.png", 4, 2));
    const AssetParams params{static_cast<uint32_t>(embedded.size()), 0, embedded.data()};
    const std::string embeddedUri = dir.file("m.glb_embed_image_0.png");

    struct Case {
        std::string uri;
        uint32_t flags;
        AssetParams params;
        uint32_t width;
    };
    // A file texture and an embedded one whose bytes come from the params, as in the embedded
    // tests.
    const Case cases[] = {{path, 0, {}, 16}, {embeddedUri, 8, params, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(load_width(c.uri, c.flags, c.params), c.width);
        const std::string file = cache_file();
        const std::vector<uint8_t> whole = read_bytes(file);
        // Cut inside the texels, and with one byte too many: neither may be taken as the texture.
        for (size_t size : {whole.size() - 5, whole.size() + 1}) {
            std::vector<uint8_t> damaged = whole;
            damaged.resize(size, 0);
            write_file_bytes(file, damaged);
            log->clear();
            // Both damaged sizes are noticed: the load falls back to the source, logs that, and
            // rewrites the cache file byte for byte as before.
            EXPECT_EQ(load_width(c.uri, c.flags, c.params), c.width);
            EXPECT_TRUE(log->contains("Cached texture is damaged, loading it from its source"));
            EXPECT_EQ(read_bytes(file), whole) << "rewritten from the source";
        }
        // Removing the file lets cache_file find exactly one .texbin in the next case.
        std::remove(file.c_str());
    }
}

TEST_F(TextureLoaderTest, SamplersByName) {
    struct Case {
        const char* name;
        ESamplerFilter filter;
        ESamplerAddressMode mode;
        uint8_t anisotropy;
    };
    const Case cases[] = {
        {"default_sampler", ESamplerFilter::Linear, ESamplerAddressMode::Wrap, 1},
        {"point_clamp_sampler", ESamplerFilter::Point, ESamplerAddressMode::Clamp, 1},
        {"aniso8_mirror", ESamplerFilter::Anisotropic, ESamplerAddressMode::Mirror, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Samplers are acquired by name under the Sampler type, and the name is parsed as in the
        // SamplerNames tests.
        const AssetRef ref = db().acquire(c.name, EAssetType::Sampler, kNoAssetVariant, AssetParams{}, 0, true);
        ASSERT_EQ(record(ref).status, EAssetStatus::Ready);
        // The record's data is the SamplerDesc itself, and its size is sizeof(SamplerDesc).
        EXPECT_EQ(record(ref).params.size, sizeof(SamplerDesc));
        const auto* desc = static_cast<const SamplerDesc*>(record(ref).params.data);
        EXPECT_EQ(desc->filter, c.filter);
        EXPECT_EQ(desc->addressU, c.mode);
        EXPECT_EQ(desc->addressV, c.mode);
        EXPECT_EQ(desc->addressW, c.mode);
        EXPECT_EQ(desc->maxAnisotropy, c.anisotropy);
        EXPECT_EQ(desc->minLod, 0);
        EXPECT_EQ(desc->maxLod, 15);
        // Unloading clears the data pointer.
        EXPECT_EQ(db().unload(ref, true).params.data, nullptr);
    }
}

}  // namespace
}  // namespace qel

/*
 * Tests how asset references are built and decoded, plus the name tables for asset kinds,
 * statuses, results and file types. make_asset_ref joins the uri, an optional "v" variant field
 * and an optional "t" kind field with bars, and stores that text in the string cache. The
 * reference it returns equals fnv1a_64 of that text, and decode_asset_ref looks the text up again
 * and parses it. Every test runs inside the AssetTest engine scope, so the cache exists for the
 * whole test body.
 */
#include "asset_db/asset_ref.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "asset_test_env.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace {

using asset_test::AssetTest;
using qel::EAssetFileType;
using qel::EAssetResult;
using qel::EAssetStatus;
using qel::EAssetType;

class AssetRefTest : public AssetTest {
protected:
    std::string text_of(qel::AssetRef ref) {
        const char* t = qel::Singleton<qel::StringCache>::get()->lookup(ref);
        return t ? t : "<none>";
    }
};

// A variant of -1 means no variant field, and Unknown means no kind field. A null uri is written
// as "NO_NAME". Other negative variants are printed as unsigned 32-bit values, so -2 becomes
// 4294967294. An empty uri that has a kind still gives the text "|tmesh".
TEST_F(AssetRefTest, ReferenceTextsAndTheirDecoding) {
    const struct {
        const char* uri;
        EAssetType kind;
        int32_t variant;
        const char* text;
        const char* decodedUri;
    } cases[] = {
        {"tex/a.png", EAssetType::Texture, -1, "tex/a.png|ttexture", "tex/a.png"},
        {nullptr, EAssetType::Texture, -1, "NO_NAME|ttexture", "NO_NAME"},
        {"box", EAssetType::Unknown, -1, "box", "box"},
        {"a.png", EAssetType::Texture, 3, "a.png|v3|ttexture", "a.png"},
        {"a.png", EAssetType::Unknown, 0, "a.png|v0", "a.png"},
        {"a.png", EAssetType::CapturedDataset, -2, "a.png|v4294967294|tcaptured_dataset", "a.png"},
        {"", EAssetType::Mesh, -1, "|tmesh", ""},
    };
    for (const auto& c : cases) {
        const qel::AssetRef ref = qel::make_asset_ref(c.uri, c.kind, c.variant);
        // Zero is the "no asset" reference, so none of these texts may produce it.
        ASSERT_NE(ref, 0u) << c.text;
        // The reference is exactly the hash of the text, so any change to the text format changes
        // every reference.
        EXPECT_EQ(ref, qel::fnv1a_64(c.text, 0, false)) << c.text;
        EXPECT_EQ(text_of(ref), c.text);
        // Building the same reference twice must give the same value.
        EXPECT_EQ(qel::make_asset_ref(c.uri, c.kind, c.variant), ref) << "same inputs, same reference";

        qel::DecodedAssetRef d = qel::decode_asset_ref(ref);
        EXPECT_STREQ(d.uri.c_str(), c.decodedUri) << c.text;
        EXPECT_EQ(d.hasVariant, c.variant != -1) << c.text;
        // Casting -1 gives 0xFFFFFFFF, so an absent variant decodes to that value. -2 decodes to
        // 4294967294.
        EXPECT_EQ(d.variant, static_cast<uint32_t>(c.variant)) << c.text;
        EXPECT_EQ(d.hasKind, c.kind != EAssetType::Unknown) << c.text;
        EXPECT_EQ(d.kind, c.kind) << c.text;
    }
}

// Empty uri, Unknown kind and variant -1 would give an empty text. That case alone maps to
// reference 0.
TEST_F(AssetRefTest, EmptyUriWithoutKindOrVariantIsNoAsset) {
    EXPECT_EQ(qel::make_asset_ref("", EAssetType::Unknown, -1), 0u);
}

// The kind and variant fields are part of the hashed text, so they separate references that share
// a uri, while decoding still returns the plain uri.
TEST_F(AssetRefTest, KindAndVariantTellReferencesApart) {
    const qel::AssetRef tex = qel::make_asset_ref("sky.hdr", EAssetType::Texture);
    const qel::AssetRef ibl = qel::make_asset_ref("sky.hdr", EAssetType::IBL);
    const qel::AssetRef v1 = qel::make_asset_ref("sky.hdr", EAssetType::Texture, 1);
    EXPECT_NE(tex, ibl);
    EXPECT_NE(tex, v1);
    EXPECT_STREQ(qel::decode_asset_ref(tex).uri.c_str(), "sky.hdr");
    EXPECT_STREQ(qel::decode_asset_ref(ibl).uri.c_str(), "sky.hdr");
}

// The uri ends at the first bar, and later fields are chosen by their first letter. "xyz" and the
// empty fields in "||" are skipped. An unparsable kind sets hasKind but leaves Unknown, and "vabc"
// sets hasVariant with variant 0. Absent variants stay 0xFFFFFFFF.
TEST_F(AssetRefTest, DecodingHandMadeTexts) {
    const struct {
        const char* text;
        const char* uri;
        uint32_t variant;
        EAssetType kind;
        bool hasVariant;
        bool hasKind;
    } cases[] = {
        // A bar inside the uri: the rest is read as fields, unknown ones skipped.
        {"a|b.png|ttexture", "a", 0xFFFFFFFFu, EAssetType::Texture, false, true},
        {"a|xyz|v7", "a", 7, EAssetType::Unknown, true, false},
        {"a.png|tnot_a_kind", "a.png", 0xFFFFFFFFu, EAssetType::Unknown, false, true},
        {"a.png|tunknown", "a.png", 0xFFFFFFFFu, EAssetType::Unknown, false, true},
        {"a.png|vabc", "a.png", 0, EAssetType::Unknown, true, false},
        {"a.png||", "a.png", 0xFFFFFFFFu, EAssetType::Unknown, false, false},
    };
    for (const auto& c : cases) {
        // Interning the raw text lets its id be decoded as a reference, without going through
        // make_asset_ref.
        const qel::StringId id = qel::intern_string(c.text);
        qel::DecodedAssetRef d = qel::decode_asset_ref(id);
        EXPECT_STREQ(d.uri.c_str(), c.uri) << c.text;
        EXPECT_EQ(d.variant, c.variant) << c.text;
        EXPECT_EQ(d.kind, c.kind) << c.text;
        EXPECT_EQ(d.hasVariant, c.hasVariant) << c.text;
        EXPECT_EQ(d.hasKind, c.hasKind) << c.text;
    }
}

// Both zero and a hash with no cached text fall back to "INVALID_REF" with every field at its
// default.
TEST_F(AssetRefTest, ReferencesWithoutTextDecodeAsInvalid) {
    for (qel::AssetRef ref : {qel::AssetRef(0), qel::AssetRef(0x1234567890ABCDEFull)}) {
        qel::DecodedAssetRef d = qel::decode_asset_ref(ref);
        EXPECT_STREQ(d.uri.c_str(), "INVALID_REF");
        EXPECT_EQ(d.variant, 0xFFFFFFFFu);
        EXPECT_EQ(d.kind, EAssetType::Unknown);
        EXPECT_FALSE(d.hasVariant);
        EXPECT_FALSE(d.hasKind);
    }
}

// Names are indexed by enum value 0 to 15, and 16 prints "invalid". The reverse lookup is
// case-sensitive and compares the given length exactly, so "Texture" and "textures" both fail.
TEST_F(AssetRefTest, KindNamesRoundTrip) {
    const char* names[] = {"unknown", "binary", "texture", "ibl", "mesh", "material", "sampler", "primitive",
                           "camera_profile", "animation", "gaussian_field", "voxel_light_field", "sparse_grid",
                           "lut", "scene", "captured_dataset"};
    for (uint32_t i = 0; i < 16; ++i) {
        const auto kind = static_cast<EAssetType>(i);
        EXPECT_STREQ(qel::asset_type_name(kind), names[i]);
        EXPECT_EQ(qel::asset_type_from_name(names[i], std::strlen(names[i])), kind);
    }
    EXPECT_STREQ(qel::asset_type_name(static_cast<EAssetType>(16)), "invalid");
    EXPECT_EQ(qel::asset_type_from_name("Texture", 7), EAssetType::Unknown);
    EXPECT_EQ(qel::asset_type_from_name("textures", 8), EAssetType::Unknown);
    EXPECT_EQ(qel::asset_type_from_name("texture", 3), EAssetType::Unknown);  // "tex"
}

// Statuses -1 to 4 and results 0 to 5 have names. Any other value, on either side of the range,
// gets the shared "invalid" text.
TEST_F(AssetRefTest, StatusAndResultTexts) {
    const struct {
        int32_t v;
        const char* text;
    } statuses[] = {{0, "Empty"},    {1, "Created"}, {2, "Loading"},         {3, "Ready"},
                    {4, "Complete"}, {-1, "Failed"}, {5, "Invalid Status"}, {-2, "Invalid Status"}};
    for (const auto& s : statuses) {
        EXPECT_STREQ(qel::asset_status_name(static_cast<EAssetStatus>(s.v)), s.text);
    }
    const struct {
        int32_t v;
        const char* text;
    } results[] = {{0, "Success"},        {1, "Out of Memory"},   {2, "URI Not Found"},
                   {3, "Invalid Data"},   {4, "Asset Not Found"}, {5, "Asset Wrong State"},
                   {6, "Invalid Result"}, {-1, "Invalid Result"}};
    for (const auto& r : results) {
        EXPECT_STREQ(qel::asset_result_name(static_cast<EAssetResult>(r.v)), r.text);
    }
}

// Matching needs the leading dot and lower case. Value 23 is the catch-all for unmatched input,
// and ".jpeg" shares 6 with ".jpg". Values 12 and 22 have no extension, so the reverse table gives
// ".unknown" for them, the same as for Unknown.
TEST_F(AssetRefTest, FileTypesByExtension) {
    const struct {
        const char* ext;
        uint32_t type;
    } cases[] = {
        {".json", 0},   {".obj", 1},    {".stl", 2},     {".gltf", 3},  {".glb", 4},   {".png", 5},
        {".jpg", 6},    {".jpeg", 6},   {".bmp", 7},     {".tga", 8},   {".hdr", 9},   {".dds", 10},
        {".exr", 11},   {".urdf", 13},  {".ply", 14},    {".spz", 15},  {".cube", 16}, {".smcube", 17},
        {".usd", 18},   {".usda", 19},  {".usdc", 20},   {".usdz", 21}, {".JPG", 23},  {"", 23},
        {".unknown", 23}, {"png", 23},  {".pngx", 23},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(qel::asset_file_type_from_extension(c.ext, std::strlen(c.ext))), c.type)
            << c.ext;
    }
    EXPECT_STREQ(qel::asset_file_type_extension(EAssetFileType::Jpg), ".jpg");
    EXPECT_STREQ(qel::asset_file_type_extension(static_cast<EAssetFileType>(12)), ".unknown");
    EXPECT_STREQ(qel::asset_file_type_extension(static_cast<EAssetFileType>(22)), ".unknown");
    EXPECT_STREQ(qel::asset_file_type_extension(EAssetFileType::Unknown), ".unknown");
    EXPECT_STREQ(qel::asset_file_type_extension(EAssetFileType::Usdz), ".usdz");
}

// The mapping is not by equal numbers: file result 1 becomes UriNotFound and 2 becomes
// OutOfMemory. Both 3 and 4 collapse to InvalidData.
TEST_F(AssetRefTest, FileResultsMapToAssetResults) {
    const struct {
        int v;
        EAssetResult r;
    } cases[] = {{0, EAssetResult::Success},
                 {1, EAssetResult::UriNotFound},
                 {2, EAssetResult::OutOfMemory},
                 {3, EAssetResult::InvalidData},
                 {4, EAssetResult::InvalidData}};
    for (const auto& c : cases) {
        EXPECT_EQ(qel::file_result_to_asset_result(static_cast<qel::EFileResult>(c.v)), c.r) << c.v;
    }
}

}  // namespace

// The material kind: every uri form, the default sampler as a child, and the
// refusal to reload a material whose bytes belonged to its acquirer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "asset_db/asset_db.h"
#include "asset_db/material_loader.h"
#include "asset_test_env.h"
#include "core/singleton.h"

namespace {

using asset_test::AssetTest;
using qel::AssetDB;
using qel::AssetParams;
using qel::AssetRecord;
using qel::AssetRef;
using qel::EAssetResult;
using qel::EAssetStatus;
using qel::EAssetType;
using qel::MaterialAsset;

// Records the arguments of the latest converter call. calls counts every call, refusals included,
// so a test can see whether a reload ran the converter again.
struct ConverterCall {
    std::string uri, name;
    uint32_t size = 0;
    void* data = nullptr;
    int calls = 0;
};
// Global because the converter is a plain function with no context argument; SetUp resets it for
// each test.
ConverterCall gCall;

// Copies the arguments first, so even a refused call is counted. With no data it returns false and
// the loader falls back to the default. Otherwise the red albedo and sampler 42 mark the result as
// coming from this converter rather than from the default.
bool red_converter(MaterialAsset* out, uint32_t size, void* data, const char* uri, const char* name) {
    gCall = {uri, name, size, data, gCall.calls + 1};
    if (!data) return false;
    out->albedoColor = {1.0f, 0.0f, 0.0f, 1.0f};
    out->sampler = 42;
    return true;
}

// Each test gets its own AssetDB singleton with the material loader registered, built on the
// environment's allocator.
class MaterialLoaderTest : public AssetTest {
protected:
    void SetUp() override {
        AssetTest::SetUp();
        qel::Singleton<AssetDB>::create(allocator());
        qel::register_material_loader(db());
        // Resets the call record so that counts and arguments start fresh in each test.
        gCall = {};
    }
    void TearDown() override {
        // Unregisters the converter for every prefix a test may set, before the database goes
        // away, so that no converter carries into the next test.
        for (const char* prefix : {"mtl:", "gltf:", "usd:"}) qel::set_material_converter(prefix, nullptr);
        qel::Singleton<AssetDB>::destroy();
        AssetTest::TearDown();
    }
    static AssetDB& db() { return *qel::Singleton<AssetDB>::get(); }
    AssetRef acquire(const char* uri, AssetParams params = {}) {
        // Every acquire in these tests goes through these arguments; only the uri and the params
        // differ between cases.
        return db().acquire(uri, EAssetType::Material, qel::kNoAssetVariant, params, 0, true);
    }
    const MaterialAsset* material(AssetRef ref) {
        // Dereferences the data entry directly, so call it only on refs whose record holds data.
        return static_cast<const MaterialAsset*>(db().try_get_data(ref)->data);
    }
    // Builds the ref from the name and type. It must equal what the loader stores in the material
    // and registers as its child.
    static AssetRef default_sampler() { return qel::make_asset_ref("default_sampler", EAssetType::Sampler); }

    // Checks one ref against the complete default material: Ready status, a whole MaterialAsset as
    // data, default enums, floats and textures, and the default sampler as both field and only
    // child.
    void expect_default(AssetRef ref) {
        ASSERT_EQ(db().find_record(ref)->status, EAssetStatus::Ready);
        EXPECT_EQ(db().find_record(ref)->params.size, sizeof(MaterialAsset));
        // Field by field: the record has padding whose bytes mean nothing.
        const MaterialAsset& m = *material(ref);
        EXPECT_EQ(m.properties, 0u);
        EXPECT_EQ(m.opacity, qel::EMaterialOpacity::Opaque);
        EXPECT_EQ(m.clipping, qel::EMaterialClipping::Off);
        EXPECT_EQ(m.sidedness, qel::EMaterialSidedness::Single);
        EXPECT_EQ(m.normalMode, qel::ENormalMode::Flip);
        EXPECT_EQ(m.features, qel::EMaterialFeatures::Standard);
        // Same order as actual below: albedo (4), emission (3), roughness, metalness, cutOff,
        // anisotropy, uvScale (2), which makes 13 values.
        const float expected[] = {1, 1, 1, 1, 0, 0, 0, 1, 0, 0.5f, 0, 1, 1};
        const float actual[] = {m.albedoColor.x, m.albedoColor.y, m.albedoColor.z, m.albedoColor.w, m.emission.x,
                                m.emission.y, m.emission.z, m.perceptualRoughness, m.metalness, m.cutOff,
                                m.anisotropy, m.uvScale.x, m.uvScale.y};
        // The index is streamed so a failure names which of the 13 floats differs.
        for (size_t i = 0; i < sizeof(expected) / sizeof(float); ++i) EXPECT_EQ(actual[i], expected[i]) << i;
        // The bitwise OR is zero only if all four texture ids are zero.
        EXPECT_EQ(m.albedoTexture | m.normalTexture | m.armTexture | m.emissionTexture, 0u);
        EXPECT_EQ(m.sampler, default_sampler());
        const qel::Vector<AssetRef>* children = db().find_children(ref);
        ASSERT_NE(children, nullptr);
        ASSERT_EQ(children->size(), 1u);
        EXPECT_EQ((*children)[0], default_sampler());
    }
};

TEST_F(MaterialLoaderTest, DefaultFormsReferToTheDefaultSampler) {
    struct Case {
        const char* uri;
        const char* warning;
    };
    // The plain forms load the default silently. text:, mem: without a buffer, and usd: without a
    // converter each warn with the full uri and still load the default.
    const Case cases[] = {
        {"default", nullptr},
        {"name:wood", nullptr},
        {"whatever else", nullptr},
        {"text:{\"albedo\": 1}", "Text-based materials not yet implemented, using default for: text:{\"albedo\": 1}"},
        {"mem:override_1", "Memory-based material without valid buffer data, using default for: mem:override_1"},
        {"usd:look:/dir", "Importer material without valid data, using default for: usd:look:/dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        // Cleared per case, so the size check sees only this acquire's messages.
        log.clear();
        const AssetRef ref = acquire(c.uri);
        expect_default(ref);
        if (c.warning) {
            EXPECT_TRUE(log.has(c.warning));
        } else {
            EXPECT_EQ(log.size(), 0u);
        }
        // The sampler came with the material and goes with it.
        EXPECT_EQ(db().get_ref_count(default_sampler()), 1);
        db().release(ref, true);
        // Releasing the material also releases its child, after which the sampler record reports
        // AssetNotFound.
        EXPECT_EQ(db().find_record(default_sampler())->result, EAssetResult::AssetNotFound);
    }
}

TEST_F(MaterialLoaderTest, MemoryMaterialIsCopiedOnlyWhenItIsOneWholeMaterial) {
    MaterialAsset given;
    given.albedoColor = {0.25f, 0.5f, 0.75f, 1.0f};
    given.metalness = 0.5f;
    given.sampler = 0x1234;
    // AssetParams carries size and data; exactly sizeof(MaterialAsset) bytes is the one size taken
    // as a ready material.
    const AssetRef copy = acquire("mem:material_override_1", AssetParams{sizeof(MaterialAsset), 0, &given});
    ASSERT_EQ(db().find_record(copy)->status, EAssetStatus::Ready);
    EXPECT_EQ(std::memcmp(material(copy), &given, sizeof(MaterialAsset)), 0);
    // Equal bytes at another address: the loader keeps its own copy, not the caller's pointer.
    EXPECT_NE(material(copy), &given);
    // The copied material's sampler 0x1234 is not acquired as a child.
    EXPECT_EQ(db().find_children(copy), nullptr);

    // One byte short is not a whole material, so the default is made with the mem: warning.
    const AssetRef shorter = acquire("mem:material_override_2", AssetParams{sizeof(MaterialAsset) - 1, 0, &given});
    expect_default(shorter);
    EXPECT_TRUE(log.has("Memory-based material without valid buffer data, using default for: mem:material_override_2"));
}

TEST_F(MaterialLoaderTest, ImporterPrefixesCallTheirConverterWithTheName) {
    // Only known importer prefixes accept a converter; "obj:" is refused with false.
    ASSERT_TRUE(qel::set_material_converter("gltf:", red_converter));
    ASSERT_TRUE(qel::set_material_converter("mtl:", red_converter));
    EXPECT_FALSE(qel::set_material_converter("obj:", red_converter));
    int handle = 7;
    struct Case {
        const char* uri;
        const char* name;
    };
    // The name is whatever follows the colon after the prefix's first segment. With no further
    // colon it is empty ("gltf:/m/chair.gltf"), and later colons stay in the name
    // ("gltf:seat:/m/a:b" gives "/m/a:b").
    const Case cases[] = {{"gltf:/m/chair.gltf", ""}, {"mtl:red:/m/dir", "/m/dir"}, {"gltf:seat:/m/a:b", "/m/a:b"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        // The handle's address and size go to the converter unchanged, as the checks on gCall
        // show.
        const AssetRef ref = acquire(c.uri, AssetParams{sizeof(handle), 0, &handle});
        ASSERT_EQ(db().find_record(ref)->status, EAssetStatus::Ready);
        EXPECT_EQ(gCall.uri, c.uri);
        EXPECT_EQ(gCall.name, c.name);
        EXPECT_EQ(gCall.size, sizeof(handle));
        EXPECT_EQ(gCall.data, &handle);
        // Green 0 and sampler 42 come from red_converter, not from the default (white, default
        // sampler).
        EXPECT_EQ(material(ref)->albedoColor.y, 0.0f);
        EXPECT_EQ(material(ref)->sampler, 42u);
    }
    // No usable handle: the converter refuses and the default is made.
    const AssetRef refused = acquire("mtl:blue:/m/dir");
    expect_default(refused);
    EXPECT_TRUE(log.has("Importer material without valid data, using default for: mtl:blue:/m/dir"));
}

TEST_F(MaterialLoaderTest, MaterialsFromAcquisitionBytesAreNotReloaded) {
    ASSERT_TRUE(qel::set_material_converter("gltf:", red_converter));
    int handle = 7;
    MaterialAsset given;
    struct Case {
        const char* uri;
        AssetParams params;
        bool reloads;
    };
    // Materials built from the acquirer's bytes (importer handle, mem: copy) cannot be rebuilt
    // once unloaded; a name: material can be.
    const Case cases[] = {
        {"gltf:seat:/m", AssetParams{sizeof(handle), 0, &handle}, false},
        {"mem:material_override_3", AssetParams{sizeof(MaterialAsset), 0, &given}, false},
        {"name:wood", AssetParams{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const AssetRef ref = acquire(c.uri, c.params);
        // Snapshot after the acquire, so any later converter call would show up as a difference.
        const int calls = gCall.calls;
        // After unload the record no longer refers to the acquisition bytes.
        const AssetRecord unloaded = db().unload(ref, true);
        EXPECT_EQ(unloaded.params.data, nullptr);
        const AssetRecord reloaded = db().load(ref, 0);
        // A reload must not pass the importer handle to the converter a second time.
        EXPECT_EQ(gCall.calls, calls) << "the importer's handle must not be used again";
        if (c.reloads) {
            EXPECT_EQ(reloaded.status, EAssetStatus::Ready);
        } else {
            // Unload leaves these records Failed, and load then refuses them with AssetWrongState
            // instead of loading them.
            EXPECT_EQ(unloaded.status, EAssetStatus::Failed);
            EXPECT_EQ(reloaded.status, EAssetStatus::Failed);
            EXPECT_EQ(reloaded.result, EAssetResult::AssetWrongState);
        }
    }
}

}  // namespace

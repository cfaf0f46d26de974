// Material conversion from USD: UsdPreviewSurface through node graphs and
// texture nodes, OmniPBR's switches, the packed occlusion/roughness/metalness
// texture, textures inside packages, and the materials that give defaults.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "importers/usd/usd_material_import.h"
#include "importers/usd/usd_package_names.h"
#include "usd/stored_zip.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

// Texture services that hand out ids for paths and record what was asked.
struct FakeTextures {
    // Records one entry per load request, in call order, including requests that fail. Each entry
    // is the path plus "|srgb" or "|linear", so a test can compare both the order and the colour
    // space of each load.
    std::vector<std::string> loads;  // "path|srgb"
    // Holds a key for each add call, built by key(), so has() can report a name and colour space
    // that was already handed over.
    std::set<std::string> registered;
    // Holds one "name=bytes" entry per add call, so a test can check that a package entry's bytes
    // were passed over only once.
    std::vector<std::string> registrations;
    // Holds one entry per arm call: the occlusion, roughness and metalness ids, then noMetal
    // stored as 0 or 1.
    std::vector<std::vector<AssetRef>> armRequests;  // o, r, m, noMetal
    // Maps each successfully loaded path to the id it was given. A later load of the same path
    // reuses that id, so two materials naming one file get equal ids.
    std::map<std::string, AssetRef> ids;

    // Fails (returns 0) for any path containing "missing", after recording the request. Any other
    // path gets a stable non-zero id from 100 upward.
    static AssetRef load(void* user, const char* path, const char*, bool srgb) {
        auto* self = static_cast<FakeTextures*>(user);
        self->loads.push_back(std::string(path) + (srgb ? "|srgb" : "|linear"));
        std::string p = path;
        if (p.find("missing") != std::string::npos) return 0;
        if (!self->ids.count(p)) self->ids[p] = 100 + self->ids.size();
        return self->ids[p];
    }
    // Joins a name and its colour space the same way as the loads entries. The same name
    // registered as sRGB and as linear therefore counts as two textures.
    static std::string key(const char* name, bool srgb) { return std::string(name) + (srgb ? "|srgb" : "|linear"); }
    // Is true only when add was called earlier with this exact name and srgb flag.
    static bool has(void* user, const char* name, bool srgb) {
        return static_cast<FakeTextures*>(user)->registered.count(key(name, srgb)) > 0;
    }
    // The bytes are copied into the record as characters, so a package entry holding "A" shows up
    // as "name=A".
    static void add(void* user, const char* name, const uint8_t* bytes, size_t size, bool srgb) {
        auto* self = static_cast<FakeTextures*>(user);
        self->registered.insert(key(name, srgb));
        self->registrations.push_back(std::string(name) + "=" + std::string(reinterpret_cast<const char*>(bytes), size));
    }
    // Records the sources and always returns 900, whatever the inputs. A material whose armTexture
    // is 900 therefore got a combined texture rather than a loaded file.
    static AssetRef arm(void* user, AssetRef o, AssetRef r, AssetRef m, bool noMetal) {
        static_cast<FakeTextures*>(user)->armRequests.push_back({o, r, m, AssetRef(noMetal)});
        return 900;
    }
    // Passes this object as the user pointer to the four callbacks. The trailing 55 comes back as
    // the material's sampler (checked at m.sampler).
    UsdTextureRequests table() { return {this, &load, &has, &add, &arm, 55}; }
    // Gives 0 for a path that was never loaded or whose load failed. Comparing a field with id()
    // of such a path is therefore a comparison with 0.
    AssetRef id(const std::string& path) const { return ids.count(path) ? ids.at(path) : 0; }
};

// One stage holds every case. Packed reaches its albedo through a NodeGraph and takes roughness
// and metallic from two channels of one file. Split uses separate files, a missing emissive
// texture and an unsupported normal node, and also has an MDL output. Omni drives one input from a
// material input. AoOnly, Other, Empty and NotAMaterial cover the fallbacks.
const char* kStage = R"(#usda 1.0
def Scope "Looks"
{
    def Material "Packed"
    {
        token outputs:surface.connect = </Looks/Packed/S.outputs:surface>
        def Shader "S"
        {
            uniform token info:id = "UsdPreviewSurface"
            color3f inputs:diffuseColor.connect = </Looks/Packed/Graph.outputs:c>
            float inputs:roughness.connect = </Looks/Packed/Orm.outputs:g>
            float inputs:metallic.connect = </Looks/Packed/Orm.outputs:b>
            float inputs:opacityThreshold = 0.25
            float inputs:opacity = 0.5
            token outputs:surface
        }
        def NodeGraph "Graph"
        {
            color3f outputs:c.connect = </Looks/Packed/Albedo.outputs:rgb>
        }
        def Shader "Albedo"
        {
            uniform token info:id = "UsdUVTexture"
            asset inputs:file = @textures/albedo.png@
            float3 outputs:rgb
        }
        def Shader "Orm"
        {
            uniform token info:id = "UsdUVTexture"
            asset inputs:file = @textures/orm.png@
            float outputs:g
            float outputs:b
        }
    }
    def Material "Split"
    {
        token outputs:surface.connect = </Looks/Split/S.outputs:surface>
        token outputs:mdl:surface.connect = </Looks/Split/Mdl.outputs:out>
        def Shader "S"
        {
            uniform token info:id = "UsdPreviewSurface"
            float inputs:roughness.connect = </Looks/Split/R.outputs:r>
            float inputs:metallic.connect = </Looks/Split/M.outputs:r>
            float inputs:opacity = 0.5
            color3f inputs:emissiveColor.connect = </Looks/Split/E.outputs:rgb>
            normal3f inputs:normal.connect = </Looks/Split/Add.outputs:out>
            token outputs:surface
        }
        def Shader "R" { uniform token info:id = "UsdUVTexture"
            asset inputs:file = @textures/rough.png@
            float outputs:r }
        def Shader "M" { uniform token info:id = "UsdUVTexture"
            asset inputs:file = @textures/metal.png@
            float outputs:r }
        def Shader "E" { uniform token info:id = "UsdUVTexture"
            asset inputs:file = @textures/missing.png@
            float3 outputs:rgb }
        def Shader "Add" { uniform token info:id = "UsdPrimvarReader_float3"
            float3 outputs:out }
        def Shader "Mdl" { uniform token info:mdl:sourceAsset:subIdentifier = "OmniPBR"
            float inputs:metallic_constant = 0.9
            token outputs:out }
    }
    def Material "Omni"
    {
        token outputs:mdl:surface.connect = </Looks/Omni/Mdl.outputs:out>
        float inputs:fromGraph = 0.75
        def Shader "Mdl"
        {
            uniform token info:mdl:sourceAsset:subIdentifier = "OmniPBR_ClearCoat"
            color3f inputs:diffuse_color_constant = (0.2, 0.4, 0.6)
            float inputs:reflection_roughness_constant.connect = </Looks/Omni.inputs:fromGraph>
            float inputs:metallic_constant = 0.7
            bool inputs:enable_ORM_texture = 1
            asset inputs:ORM_texture = @textures/missing_orm.png@
            float inputs:reflection_roughness_texture_influence = 0.5
            asset inputs:reflectionroughness_texture = @textures/rough.png@
            float inputs:metallic_texture_influence = 0
            asset inputs:metallic_texture = @textures/metal.png@
            asset inputs:ao_texture = @textures/ao.png@
            bool inputs:enable_emission = 1
            color3f inputs:emissive_color = (1, 0.5, 0)
            float inputs:emissive_intensity = 2
            bool inputs:enable_opacity = 1
            float inputs:opacity_constant = 0.4
            float2 inputs:texture_scale = (2, 3)
            token outputs:out
        }
    }
    def Material "AoOnly"
    {
        token outputs:mdl:surface.connect = </Looks/AoOnly/Mdl.outputs:out>
        def Shader "Mdl"
        {
            uniform token info:mdl:sourceAsset:subIdentifier = "OmniPBR"
            asset inputs:ao_texture = @textures/ao.png@
            token outputs:out
        }
    }
    def Material "Other"
    {
        token outputs:surface.connect = </Looks/Other/S.outputs:surface>
        def Shader "S" { uniform token info:id = "ND_standard_surface_surfaceshader"
            token outputs:surface }
    }
    def Material "Empty" {}
    def Scope "NotAMaterial" {}
}
)";

// Writes kStage into a fresh temporary folder and opens it once per test. Each test then converts
// materials by prim path into the shared FakeTextures, whose records build up across calls.
class UsdMaterialImport : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test before anything is written if the temporary folder could not be made.
        ASSERT_TRUE(dir.made());
        // The temporary stream is closed at the end of this statement. The file is therefore
        // complete on disk before Stage::open reads it.
        std::ofstream(dir.file("scene.usda")) << kStage;
        std::string error;
        stage = usd::Stage::open(dir.file("scene.usda"), error);
        ASSERT_TRUE(stage) << error;
    }
    // Uses the prim path both as the prim to read and as the second, name argument, and the temp
    // folder as the base for relative paths. The material is returned even when the return value
    // differs from expected, so a test can still inspect its defaults.
    MaterialAsset convert(const char* path, bool expected = true) {
        MaterialAsset m;
        EXPECT_EQ(convert_usd_material(*stage, path, path, dir.path.c_str(), textures.table(), m), expected);
        return m;
    }
    std::string file(const char* name) { return dir.file(name); }

    // Declared first, so it is constructed before and destroyed after the other members, and
    // captures whatever they log.
    test::ScopedRecordingLogger log;
    test::TempDir dir{"qel_usd_material"};
    std::unique_ptr<usd::Stage> stage;
    FakeTextures textures;
};

TEST_F(UsdMaterialImport, PreviewSurfaceFollowsGraphsAndUsesOnePackedFileDirectly) {
    MaterialAsset m = convert("/Looks/Packed");
    // Missing files are still tried relative to the file's folder.
    EXPECT_EQ(textures.loads, (std::vector<std::string>{"textures/albedo.png|srgb", "textures/orm.png|linear",
                                                        "textures/orm.png|linear"}));
    // Albedo is loaded as sRGB. orm.png is loaded linear twice, once for roughness (channel g) and
    // once for metallic (channel b), and both loads yield the same id.
    EXPECT_EQ(m.albedoTexture, textures.id("textures/albedo.png"));
    // Roughness and metallic name the same file, so that file's id becomes the arm texture
    // directly and no combine request is made.
    EXPECT_EQ(m.armTexture, textures.id("textures/orm.png"));
    EXPECT_TRUE(textures.armRequests.empty());
    // A texture-driven input leaves its scalar factor at 1.0 rather than the 0.5 default.
    EXPECT_EQ(m.perceptualRoughness, 1.0f);
    EXPECT_EQ(m.metalness, 1.0f);
    // A threshold clips and keeps the material opaque.
    EXPECT_EQ(m.clipping, EMaterialClipping::On);
    // The cutoff is taken from opacityThreshold (0.25).
    EXPECT_EQ(m.cutOff, 0.25f);
    EXPECT_EQ(m.opacity, EMaterialOpacity::Opaque);
    // The authored opacity of 0.5 still lands in the albedo alpha even though the material stays
    // opaque.
    EXPECT_EQ(m.albedoColor.w, 0.5f);
    EXPECT_EQ(m.sampler, 55u);
}

TEST_F(UsdMaterialImport, SeparateFilesAreCombinedAndFailuresLeaveTheirFields) {
    MaterialAsset m = convert("/Looks/Split");  // the universal surface wins over the MDL one
    // One combine request is made. Occlusion is 0 because no source names it, roughness and metal
    // are the two loaded ids, and noMetal is 0 because a metal texture exists.
    ASSERT_EQ(textures.armRequests.size(), 1u);
    EXPECT_EQ(textures.armRequests[0], (std::vector<AssetRef>{0, textures.id("textures/rough.png"),
                                                              textures.id("textures/metal.png"), 0}));
    EXPECT_EQ(m.armTexture, 900u);
    // An opacity of 0.5 with no threshold makes the material transparent and leaves clipping off.
    EXPECT_EQ(m.opacity, EMaterialOpacity::Transparent);
    EXPECT_EQ(m.clipping, EMaterialClipping::Off);
    // The emissive texture's load returned 0, so both the emission texture and the emission colour
    // keep their zero defaults.
    EXPECT_EQ(m.emissionTexture, 0u);
    EXPECT_EQ(m.emission.x, 0.0f);
    // Metalness is 1.0 from the texture-driven preview input, not the MDL shader's 0.9, which
    // shows the MDL surface was not read.
    EXPECT_EQ(m.metalness, 1.0f);
    EXPECT_TRUE(log->has("Failed to load texture textures/missing.png referenced by /Looks/Split/E."));
    // The normal is driven by a primvar reader, which is not a texture node, so the input is
    // skipped with a log line instead of failing the material.
    EXPECT_TRUE(log->has("Input normal of /Looks/Split/S is driven by an unsupported shading node, ignoring it."));
}

TEST_F(UsdMaterialImport, OmniPbrReadsAuthoredInputsBehindItsSwitches) {
    MaterialAsset m = convert("/Looks/Omni");
    // Red comes from diffuse_color_constant (0.2).
    EXPECT_EQ(m.albedoColor.x, 0.2f);
    // With enable_opacity set, opacity_constant (0.4) goes into the albedo alpha and the material
    // becomes transparent.
    EXPECT_EQ(m.albedoColor.w, 0.4f);
    EXPECT_EQ(m.opacity, EMaterialOpacity::Transparent);
    // Driven by a connection: not read, the default stays; the texture then sets 1.
    EXPECT_EQ(m.perceptualRoughness, 1.0f);
    EXPECT_EQ(m.metalness, 0.7f);  // influence 0: the metallic texture is not used
    // Emission is colour times intensity: (1, 0.5, 0) × 2 = (2, 1, 0).
    EXPECT_FLOAT_EQ(m.emission.x, 2.0f);
    EXPECT_FLOAT_EQ(m.emission.y, 1.0f);
    // uvScale comes from texture_scale (2, 3).
    EXPECT_EQ(m.uvScale.y, 3.0f);
    // The ORM texture failed, so the separate sources are combined.
    ASSERT_EQ(textures.armRequests.size(), 1u);
    // missing_orm.png fails to load, so the separate sources are combined. Occlusion is ao.png and
    // roughness is rough.png (influence 0.5). Metal is 0 because its influence is 0, and noMetal
    // is 1 for the same reason.
    EXPECT_EQ(textures.armRequests[0], (std::vector<AssetRef>{textures.id("textures/ao.png"),
                                                              textures.id("textures/rough.png"), 0, 1}));
    EXPECT_EQ(m.armTexture, 900u);

    // The fixture's records build up across converts, so the previous request is cleared before
    // the second material is read.
    textures.armRequests.clear();
    MaterialAsset ao = convert("/Looks/AoOnly");
    ASSERT_EQ(textures.armRequests.size(), 1u);
    // Only an ao_texture is authored, so occlusion is the single source and noMetal is 1.
    EXPECT_EQ(textures.armRequests[0], (std::vector<AssetRef>{textures.id("textures/ao.png"), 0, 0, 1}));
    // No roughness source exists, so the default of 0.5 stays.
    EXPECT_EQ(ao.perceptualRoughness, 0.5f);
}

TEST_F(UsdMaterialImport, MaterialsWithoutAReadableSurfaceKeepTheDefaults) {
    // An unsupported shader id still returns true (the fixture's expected default) and logs the id
    // it found.
    MaterialAsset other = convert("/Looks/Other");
    EXPECT_TRUE(log->has("Material /Looks/Other uses the ND_standard_surface_surfaceshader surface shader, only "
                         "UsdPreviewSurface and OmniPBR are supported, using default values."));
    EXPECT_EQ(other.perceptualRoughness, 0.5f);
    // A Material with no surface output also succeeds with defaults.
    convert("/Looks/Empty");
    EXPECT_TRUE(log->has("Material /Looks/Empty has no surface shader, using default values."));
    // A prim that is not a Material makes the conversion return false.
    convert("/Looks/NotAMaterial", false);
    EXPECT_TRUE(log->has("Material /Looks/NotAMaterial has no valid material handle."));
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Two materials in one package name the same entry by different spellings. A third path climbs out
// of the package.
TEST(UsdPackageTextures, AreRegisteredOnceAndSharedByEveryMaterial) {
    test::TempDir dir("qel_usd_pkgtex");
    ASSERT_TRUE(dir.made());
    // A's emissive path climbs two levels above the package root. B reaches A's albedo entry
    // through a "./" prefix.
    const char* layer = R"(#usda 1.0
def Material "A"
{
    token outputs:surface.connect = </A/S.outputs:surface>
    def Shader "S" { uniform token info:id = "UsdPreviewSurface"
        color3f inputs:diffuseColor.connect = </A/T.outputs:rgb>
        color3f inputs:emissiveColor.connect = </A/Escape.outputs:rgb>
        token outputs:surface }
    def Shader "T" { uniform token info:id = "UsdUVTexture"
        asset inputs:file = @tex/a_b/c.png@
        float3 outputs:rgb }
    def Shader "Escape" { uniform token info:id = "UsdUVTexture"
        asset inputs:file = @../../secret.png@
        float3 outputs:rgb }
}
def Material "B"
{
    token outputs:surface.connect = </B/S.outputs:surface>
    def Shader "S" { uniform token info:id = "UsdPreviewSurface"
        color3f inputs:diffuseColor.connect = </B/T.outputs:rgb>
        token outputs:surface }
    def Shader "T" { uniform token info:id = "UsdUVTexture"
        asset inputs:file = @./tex/a_b/c.png@
        float3 outputs:rgb }
}
)";
    // The package holds two entries whose names would collide if "/" were only flattened to "_".
    // Only tex/a_b/c.png is referenced.
    std::ofstream(dir.file("p.usdz"), std::ios::binary)
        << usd::stored_zip({{"scene.usda", layer}, {"tex/a_b/c.png", "A"}, {"tex/a/b_c.png", "B"}});
    // Created before the stage is opened, so the reader's log lines are captured too.
    test::ScopedRecordingLogger log;
    std::string error;
    auto stage = usd::Stage::open(dir.file("p.usdz"), error);
    ASSERT_TRUE(stage) << error;
    FakeTextures textures;
    MaterialAsset a, b;
    ASSERT_TRUE(convert_usd_material(*stage, "/A", "a", dir.path.c_str(), textures.table(), a));
    ASSERT_TRUE(convert_usd_material(*stage, "/B", "b", dir.path.c_str(), textures.table(), b));
    // The expected registration name is derived from the package path with the entry in brackets,
    // the same form a resolved package asset takes.
    std::string name = usd::package_texture_name(dir.file("p.usdz") + "[tex/a_b/c.png]");
    // Exactly one registration is made. B's "./tex/a_b/c.png" normalizes to the same entry, so
    // has() reports it present and add is not called again. The bytes "A" show that the a_b entry
    // was read, not the a/b_c one.
    EXPECT_EQ(textures.registrations, (std::vector<std::string>{name + "=A"}));
    EXPECT_NE(a.albedoTexture, 0u);
    // Both materials end up with the one registered texture's id.
    EXPECT_EQ(a.albedoTexture, b.albedoTexture);
    // A path leaving the package loads nothing.
    EXPECT_EQ(a.emissionTexture, 0u);
    EXPECT_TRUE(log->contains("leaves the package"));
    // No load request of any kind was made for the escaping file.
    for (const std::string& load : textures.loads) EXPECT_EQ(load.find("secret"), std::string::npos) << load;
}

}  // namespace
}  // namespace qel

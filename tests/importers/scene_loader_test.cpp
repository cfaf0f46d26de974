// The scene, mesh, primitive and binary kinds: references resolved against the
// scene's root and kept inside it, failed children under a Ready scene, scene
// files that are not scenes, sub-scene cycles and chains too deep, and the
// flags meshes are loaded with.
#include <cstring>

#include "asset_db/asset_root.h"
#include "core/string_cache.h"
#include "importer_test_env.h"
#include "importers/scene_references.h"
#include "processing/texture_loader.h"

namespace importer_test {
namespace {

using qel::float3;

// The first position (1, 2, 3) is the one the conversion checks look for as (2, 3, 1).
const std::string kTriangleObj = "v 1 2 3\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

std::string mesh_instance(const std::string& uri, const std::string& extra = "") {
    // `extra` is spliced in before the closing brace, so it must begin with a comma.
    return R"({"instance_type": "mesh", "uri": ")" + uri + "\"" + extra + "}";
}

std::string scene_json(const std::string& root, const std::vector<std::string>& instances,
                       const std::string& more = "") {
    // `more` adds top-level scene fields after "instance_array". An empty `root` leaves the asset
    // root as an empty string.
    std::string out = R"({"version": 1, "asset_root_path": ")" + root + R"(", "instance_array": [)";
    for (size_t i = 0; i < instances.size(); ++i) out += (i ? "," : "") + instances[i];
    return out + "]" + more + "}";
}

TEST_F(ImporterTest, SceneReferencesResolveAgainstTheAssetRoot) {
    write_file(dir.file("assets/meshes/a.obj"), kTriangleObj);
    write_file(dir.file("scene.json"),
               scene_json("assets", {mesh_instance("meshes/a.obj"), mesh_instance("meshes/./a.obj"),
                                     mesh_instance(dir.file("assets/meshes/a.obj"))}));
    const qel::SceneAsset* scene = load_scene(dir.file("scene.json"));
    ASSERT_NE(scene, nullptr);
    const AssetRef mesh = scene->instanceArray[0].data.mesh.uri;
    EXPECT_EQ(uri_of(mesh), dir.file("assets/meshes/a.obj"));
    EXPECT_EQ(record(mesh)->status, EAssetStatus::Ready);
    // The same file named three ways is one asset, one reference, one child entry.
    EXPECT_EQ(scene->instanceArray[1].data.mesh.uri, mesh);
    EXPECT_EQ(scene->instanceArray[2].data.mesh.uri, mesh);
    // Three instances hold a single reference between them.
    EXPECT_EQ(db().get_ref_count(mesh), 1);
    ASSERT_NE(db().find_children(lastRef), nullptr);
    EXPECT_EQ(db().find_children(lastRef)->size(), 1u);
}

TEST_F(ImporterTest, AMissingMeshLeavesTheSceneReadyAndTheChildFailed) {
    // The scene names an empty root, so references are resolved from the scene's own folder.
    write_file(dir.file("scene.json"), scene_json("", {mesh_instance("nowhere.obj")}));
    const qel::SceneAsset* scene = load_scene(dir.file("scene.json"));
    ASSERT_NE(scene, nullptr);
    const AssetRef mesh = scene->instanceArray[0].data.mesh.uri;
    ASSERT_NE(mesh, 0u);
    EXPECT_EQ(record(mesh)->status, EAssetStatus::Failed);
    // The scene itself still loads; only the child fails, with UriNotFound, and stays listed as
    // the scene's child.
    EXPECT_EQ(record(mesh)->result, EAssetResult::UriNotFound);
    EXPECT_TRUE(log.contains("Mesh file does not exist: " + dir.file("nowhere.obj")));
    ASSERT_NE(db().find_children(lastRef), nullptr);
    EXPECT_EQ((*db().find_children(lastRef))[0], mesh);
}

TEST_F(ImporterTest, FilesThatAreNoScenesFailTheScene) {
    struct BadScene {
        const char* file;
        std::string text;
        const char* message;
    };
    // Truncated JSON, an unsupported version, a top-level array and an unknown extension. Each
    // fails with InvalidData and keeps no data.
    for (const BadScene& c : {BadScene{"broken.json", "{\"version\": 1, \"instance_array\": [", "not a valid"},
                              BadScene{"version2.json", R"({"version": 2, "instance_array": []})", "not a valid"},
                              BadScene{"array.json", "[1, 2]", "not a valid"},
                              BadScene{"scene.txt", "{}", "Unsupported scene format for"}}) {
        SCOPED_TRACE(c.file);
        write_file(dir.file(c.file), c.text);
        EXPECT_EQ(load_scene(dir.file(c.file)), nullptr);
        EXPECT_EQ(record(lastRef)->status, EAssetStatus::Failed);
        EXPECT_EQ(record(lastRef)->result, EAssetResult::InvalidData);
        EXPECT_EQ(record(lastRef)->params.data, nullptr);
        EXPECT_TRUE(log.contains(c.message));
    }
}

std::string sub_scene_instance(const std::string& uri) {
    return R"({"instance_type": "subscene", "uri": ")" + uri + "\"}";
}

TEST_F(ImporterTest, SubSceneCyclesAndChainsTooDeepFailTheWholeLoadAndKeepNothing) {
    write_file(dir.file("m.obj"), kTriangleObj);
    write_file(dir.file("self.json"), scene_json("", {mesh_instance("m.obj"), sub_scene_instance("self.json")}));
    write_file(dir.file("a.json"), scene_json("", {mesh_instance("m.obj"), sub_scene_instance("b.json")}));
    write_file(dir.file("b.json"), scene_json("", {sub_scene_instance("a.json")}));
    // top.json -> a.json -> b.json -> a.json: the cycle lies below the scene loaded.
    write_file(dir.file("top.json"), scene_json("", {sub_scene_instance("a.json")}));
    // d0 -> d1 -> ... -> dN: dN lies N levels below d0.
    auto chain = [&](const std::string& prefix, uint32_t levels) {
        for (uint32_t i = 0; i <= levels; ++i) {
            std::vector<std::string> instances = {mesh_instance("m.obj")};
            if (i < levels) instances.push_back(sub_scene_instance(prefix + std::to_string(i + 1) + ".json"));
            write_file(dir.file(prefix + std::to_string(i) + ".json"), scene_json("", instances));
        }
        return dir.file(prefix + "0.json");
    };
    // At kMaxSubSceneDepth the chain is accepted; one level more is refused.
    const std::string deepest = chain("fits", qel::kMaxSubSceneDepth);
    const std::string tooDeep = chain("deep", qel::kMaxSubSceneDepth + 1);

    struct Case {
        std::string top;
        std::string message;
    };
    const std::string self = dir.file("self.json"), a = dir.file("a.json"), b = dir.file("b.json");
    // The message lists the chain from where the cycle starts. For top.json that is a.json, so
    // top.json itself is not in it. The too-deep case checks only the start of the chain, from
    // deep0.
    for (const Case& c : {Case{self, "Sub-scene cycle refused: " + self + " -> " + self},
                          Case{a, "Sub-scene cycle refused: " + a + " -> " + b + " -> " + a},
                          Case{dir.file("top.json"), "Sub-scene cycle refused: " + a + " -> " + b + " -> " + a},
                          Case{tooDeep, "Sub-scenes nested more than 16 levels deep refused: " + tooDeep + " -> "}}) {
        SCOPED_TRACE(c.top);
        EXPECT_EQ(load_scene(c.top), nullptr);
        EXPECT_EQ(record(lastRef)->status, EAssetStatus::Failed);
        EXPECT_EQ(record(lastRef)->result, qel::kSubSceneRefused);
        EXPECT_TRUE(log.contains(c.message));
        // Letting go of the failed scene lets go of every file it reached.
        db().release(lastRef, true);
        // This includes the first and last files of the too-deep chain and, on the next line, the
        // mesh every scene shares.
        for (const char* file : {"self.json", "a.json", "b.json", "top.json", "deep0.json", "deep17.json"})
            EXPECT_EQ(db().get_ref_count(qel::make_asset_ref(dir.file(file).c_str(), EAssetType::Scene)), 0) << file;
        EXPECT_EQ(db().get_ref_count(qel::make_asset_ref(dir.file("m.obj").c_str(), EAssetType::Mesh)), 0);
    }
    // Sixteen levels below the top are still a scene.
    EXPECT_NE(load_scene(deepest), nullptr);
    EXPECT_EQ(record(qel::make_asset_ref(dir.file("fits16.json").c_str(), EAssetType::Scene))->status,
              EAssetStatus::Ready);
}

TEST_F(ImporterTest, ReferencesThatLeaveTheRootAreRefused) {
    // The database root is "resources", which is separate from the scene's "project" folder.
    db().set_root_path(dir.file("resources").c_str());
    write_file(dir.file("outside.obj"), kTriangleObj);
    write_file(dir.file("project/inside.obj"), kTriangleObj);
    const std::string overrideTextures =
        R"(, "material_override": {"albedo_color": [1, 1, 1], "albedo_texture": "internal:textures/x.png",
            "normal_texture": "internal:../../secret.png", "arm_texture": "../../x.png", "emission_texture": "tex/e.png"})";
    // Refused: "../outside.obj" climbs out of project, the absolute path lies outside it, and
    // "/inside.obj" is taken as absolute. Only the fourth instance loads.
    write_file(dir.file("project/scene.json"),
               scene_json("", {mesh_instance("../outside.obj"), mesh_instance(dir.file("outside.obj")),
                               mesh_instance("/inside.obj"), mesh_instance("inside.obj", overrideTextures)}));
    const qel::SceneAsset* scene = load_scene(dir.file("project/scene.json"));
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(scene->instanceArray[0].data.mesh.uri, 0u);
    EXPECT_EQ(scene->instanceArray[1].data.mesh.uri, 0u);
    EXPECT_EQ(scene->instanceArray[2].data.mesh.uri, 0u);  // a leading "/" is absolute here
    const qel::InstanceAsset& inside = scene->instanceArray[3];
    EXPECT_EQ(record(inside.data.mesh.uri)->status, EAssetStatus::Ready);
    // An "internal:" texture resolves against the database root, "resources". A plain relative one
    // resolves against the scene's folder.
    EXPECT_EQ(uri_of(inside.matOverride.albedoTexture), dir.file("resources/textures/x.png"));
    EXPECT_EQ(inside.matOverride.normalTexture, 0u);
    EXPECT_EQ(inside.matOverride.armTexture, 0u);
    EXPECT_EQ(uri_of(inside.matOverride.emissionTexture), dir.file("project/tex/e.png"));
    // Five refusals: the first three instances plus the normal and ARM overrides. The albedo and
    // emission overrides resolve.
    EXPECT_EQ(log.count_containing("leaves the asset root"), 5u);
    EXPECT_STREQ(qel::current_asset_root(), "");  // the load's root ends with it
}

// An image read as colour by one material and as data by another is two
// textures, each decoded in its own colour space whichever reads it first:
// override against override, and override against the model's own material.
// Readings in one colour space share a texture; scene files give emission as data.
TEST_F(ImporterTest, OverrideTexturesAreKeyedByColourSpace) {
    qel::register_texture_loader(db());
    // Four RGBA8 grey pixels. Comparing the decoded texels with these bytes shows that neither
    // colour space changes them.
    const std::vector<uint8_t> ramp = {0, 0, 0, 255, 64, 64, 64, 255, 128, 128, 128, 255, 255, 255, 255, 255};
    for (const char* image : {"a.png", "b.png", "c.png"}) write_rgba_png(dir.file(image), ramp, 4);
    // The model reads a.png as its normal map and b.png as its colour.
    write_file(dir.file("model.obj"), "mtllib model.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n");
    write_file(dir.file("model.mtl"), "newmtl m\nnorm a.png\nmap_Kd b.png\n");
    // A box instance that carries only a material override.
    const auto primitive = [](const std::string& fields) {
        return R"({"instance_type": "primitive", "primitive_type": "box", "material_override": {)" + fields + "}}";
    };
    write_file(dir.file("scene.json"),
               scene_json("", {mesh_instance("model.obj", R"(, "material_override": {"albedo_texture": "a.png",
                                                              "normal_texture": "b.png"})"),
                               primitive(R"("albedo_texture": "b.png", "normal_texture": "a.png")"),
                               primitive(R"("arm_texture": "c.png", "emission_texture": "c.png")"),
                               primitive(R"("albedo_texture": "c.png")")}));
    const qel::SceneAsset* scene = load_scene(dir.file("scene.json"));
    ASSERT_NE(scene, nullptr);
    const qel::MeshAsset* model = mesh_data(scene->instanceArray[0].data.mesh.uri);
    ASSERT_NE(model, nullptr);
    const qel::MaterialAsset* own = material(model->materials[0]);
    const auto& overrides = scene->instanceArray;
    struct ReadingCase {
        const char* name;
        AssetRef texture;
        bool sRGB;
        // `same`: the texture this reading must share, or 0 when nothing is required.
        AssetRef same;  // the texture it must be, or 0
    };
    for (const ReadingCase& c : {
             // Each image is read in both colour spaces across the model and the overrides.
             // Emission from the scene file reads as data, so it shares the ARM texture. Albedo c
             // is sRGB and so a different texture.
             ReadingCase{"model normal a", own->normalTexture, false, 0},
             ReadingCase{"model albedo b", own->albedoTexture, true, 0},
             ReadingCase{"albedo a over the model's normal", overrides[0].matOverride.albedoTexture, true, 0},
             ReadingCase{"normal b over the model's albedo", overrides[0].matOverride.normalTexture, false, 0},
             ReadingCase{"albedo b as the model's", overrides[1].matOverride.albedoTexture, true, own->albedoTexture},
             ReadingCase{"normal a as the model's", overrides[1].matOverride.normalTexture, false, own->normalTexture},
             ReadingCase{"arm c", overrides[2].matOverride.armTexture, false, 0},
             ReadingCase{"emission c as the arm", overrides[2].matOverride.emissionTexture, false,
                         overrides[2].matOverride.armTexture},
             ReadingCase{"albedo c after the arm", overrides[3].matOverride.albedoTexture, true, 0},
         }) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.texture, 0u);
        if (c.same != 0) EXPECT_EQ(c.texture, c.same);
        EXPECT_EQ((record(c.texture)->flags & qel::asset_flags::kTextureSrgb) != 0, c.sRGB);
        const qel::TextureAsset* texture = texture_data(c.texture);
        ASSERT_NE(texture, nullptr);
        // The sRGB flag on the record and the decoded format must agree.
        EXPECT_EQ(texture->format, c.sRGB ? qel::ETextureFormat::RGBA8_SRGB : qel::ETextureFormat::RGBA8);
        EXPECT_EQ(texels_of(*texture), ramp);
    }
}

// Override textures load together once the instances are read; a model read
// meanwhile that names one of them still gets it, loaded.
TEST_F(ImporterTest, AModelAfterAnOverrideGetsTheSharedTextureLoaded) {
    qel::register_texture_loader(db());
    const std::vector<uint8_t> ramp = {0, 0, 0, 255, 64, 64, 64, 255, 128, 128, 128, 255, 255, 255, 255, 255};
    for (const char* image : {"a.png", "b.png"}) write_rgba_png(dir.file(image), ramp, 4);
    write_file(dir.file("model.obj"), "mtllib model.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n");
    write_file(dir.file("model.mtl"), "newmtl m\nmap_Kd a.png\n");
    write_file(dir.file("scene.json"),
               scene_json("", {R"({"instance_type": "primitive", "primitive_type": "box",
                                   "material_override": {"albedo_texture": "a.png", "normal_texture": "b.png"}})",
                               mesh_instance("model.obj")}));
    const qel::SceneAsset* scene = load_scene(dir.file("scene.json"));
    ASSERT_NE(scene, nullptr);
    const qel::MeshAsset* model = mesh_data(scene->instanceArray[1].data.mesh.uri);
    ASSERT_NE(model, nullptr);
    const AssetRef shared = scene->instanceArray[0].matOverride.albedoTexture;
    // The model's material gets the very texture ref the override made.
    EXPECT_EQ(material(model->materials[0])->albedoTexture, shared);
    for (const AssetRef texture : {shared, scene->instanceArray[0].matOverride.normalTexture}) {
        ASSERT_NE(texture, 0u);
        EXPECT_EQ(record(texture)->status, EAssetStatus::Ready);
        ASSERT_NE(texture_data(texture), nullptr);
        EXPECT_EQ(texels_of(*texture_data(texture)), ramp);
    }
}

// The root a scene file names is itself a path the file names.
TEST_F(ImporterTest, AnAssetRootOutsideTheSceneFolderFailsTheScene) {
    write_file(dir.file("outside.obj"), kTriangleObj);
    // Dropping the leading "/" gives a relative path. Resolved from the project folder, it names a
    // file that does not exist.
    const std::string outside = dir.file("outside.obj").substr(1);  // relative to "/"
    struct RootCase {
        const char* root;
        bool loads;
    };
    // Each of the first three roots goes above the project folder and fails the scene. "sub/.."
    // comes back to the project folder and loads.
    for (const RootCase& c : {RootCase{"../../../../../../../../..", false}, RootCase{"..", false},
                              RootCase{"sub/../..", false}, RootCase{"sub/..", true}}) {
        SCOPED_TRACE(c.root);
        log.clear();
        // Naming each file from the root string's hash gives each case its own scene file and
        // asset ref.
        const std::string scene = dir.file(std::string("project/") + std::to_string(std::hash<std::string>()(c.root)) + ".json");
        write_file(scene, scene_json(c.root, {mesh_instance(outside)}));
        EXPECT_EQ(load_scene(scene) != nullptr, c.loads);
        if (!c.loads) {
            EXPECT_EQ(record(lastRef)->result, EAssetResult::InvalidData);
            EXPECT_TRUE(log.contains("names an asset root outside"));
        }
        // outside.obj never becomes Ready in any case: it is either never reached or reached under
        // a path that does not exist.
        EXPECT_NE(record(qel::make_asset_ref(dir.file("outside.obj").c_str(), EAssetType::Mesh))->status,
                  EAssetStatus::Ready);
    }
}

// "package:///<path>" names no package: the path is checked like any other.
TEST_F(ImporterTest, AnEmptyPackageNameDoesNotWidenTheRoot) {
    write_file(dir.file("outside.stl"), stl_bytes({{{0, 0, 1}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}}));
    write_file(dir.file("robot/urdf/r.urdf"), R"(<robot name="r"><link name="a"><visual><geometry><mesh filename="package://)" +
                                                  dir.file("outside.stl") + R"("/></geometry></visual></link></robot>)");
    const qel::SceneAsset* scene = load_scene(dir.file("robot/urdf/r.urdf"));
    ASSERT_NE(scene, nullptr);
    // The refused mesh keeps its instance, with a zero mesh ref.
    ASSERT_EQ(scene->instanceArray.size(), 1u);
    EXPECT_EQ(scene->instanceArray[0].data.mesh.uri, 0u);
    EXPECT_TRUE(log.contains("leaves the asset root"));
}

TEST_F(ImporterTest, MeshFlagsFollowTheInstanceAndTheSubScene) {
    write_file(dir.file("m/tri.stl"), stl_bytes({{{0, 0, 1}, {{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}}}));
    write_file(dir.file("m/tri.obj"), kTriangleObj);
    write_file(dir.file("m/robot.urdf"),
               R"(<robot name="r"><link name="a"><visual><geometry><mesh filename="tri.obj"/></geometry></visual></link></robot>)");
    write_file(dir.file("scene.json"),
               scene_json("m", {mesh_instance("tri.stl"), mesh_instance("tri.obj", R"(, "convert_axis": true)"),
                                R"({"instance_type": "subscene", "uri": "robot.urdf", "convert_axis": true})"},
                          R"(, "camera_array": [{"resolution": [1920, 1080], "camera_profile": "cam.json"},
                                                 {"resolution": [1280, 720], "camera_profile": "cam.json"}])"));
    const qel::SceneAsset* scene = load_scene(dir.file("scene.json"));
    ASSERT_NE(scene, nullptr);
    // STL meshes are always smoothed; the OBJ asks for conversion only.
    EXPECT_EQ(record(scene->instanceArray[0].data.mesh.uri)->flags, qel::asset_flags::kMeshSmooth);
    EXPECT_EQ(record(scene->instanceArray[1].data.mesh.uri)->flags, qel::asset_flags::kMeshConvertAxis);
    // The URDF sub-scene names the same OBJ: already loaded, converted, as before.
    const AssetRef sub = scene->instanceArray[2].data.subScene.uri;
    EXPECT_EQ(record(sub)->status, EAssetStatus::Ready);
    // No mesh-type flags remain set once the load is done.
    EXPECT_EQ(db().get_type_flags(EAssetType::Mesh), 0u);
    const qel::MeshAsset* obj = mesh_data(scene->instanceArray[1].data.mesh.uri);
    ASSERT_NE(obj, nullptr);
    bool converted = false;
    for (const qel::MeshVertex& v : obj->vertices) converted = converted || near3(v.position, float3(2, 3, 1));
    EXPECT_TRUE(converted);
    // Cameras of one aspect share a profile asset.
    const AssetRef profile = scene->cameraArray[0].cameraProfileURI;
    // 1920 / 1080 = 1.77777..., written with four decimals as 1.7778. 1280 / 720 gives the same
    // text, so both cameras share one profile asset.
    EXPECT_EQ(uri_of(profile), dir.file("m/cam.json") + ":1.7778");
    EXPECT_EQ(scene->cameraArray[1].cameraProfileURI, profile);
    float aspect;
    const uint32_t flags = record(profile)->flags;
    // The profile record's flags hold the bits of the aspect as a float.
    std::memcpy(&aspect, &flags, 4);
    EXPECT_FLOAT_EQ(aspect, 1920.0f / 1080.0f);
}

TEST_F(ImporterTest, AUrdfSubSceneWithConversionForcesItOnItsMeshes) {
    write_file(dir.file("r/part.obj"), kTriangleObj);
    write_file(dir.file("r/robot.urdf"),
               R"(<robot name="r"><link name="a"><visual><geometry><mesh filename="part.obj"/></geometry></visual></link></robot>)");
    write_file(dir.file("scene.json"),
               scene_json("", {R"({"instance_type": "subscene", "uri": "r/robot.urdf", "convert_axis": true})"}));
    const qel::SceneAsset* scene = load_scene(dir.file("scene.json"));
    ASSERT_NE(scene, nullptr);
    // A scene record's data is its SceneAsset.
    const auto* sub = static_cast<const qel::SceneAsset*>(record(scene->instanceArray[0].data.subScene.uri)->params.data);
    ASSERT_NE(sub, nullptr);
    const qel::MeshAsset* mesh = mesh_data(sub->instanceArray[0].data.mesh.uri);
    ASSERT_NE(mesh, nullptr);
    bool converted = false;
    // The sub-scene's conversion turns (1, 2, 3) into (2, 3, 1) in the mesh it names.
    for (const qel::MeshVertex& v : mesh->vertices) converted = converted || near3(v.position, float3(2, 3, 1));
    EXPECT_TRUE(converted);
    EXPECT_EQ(db().get_type_flags(EAssetType::Mesh), 0u);
}

TEST_F(ImporterTest, MeshPrimitiveAndBinaryKinds) {
    struct KindCase {
        const char* name;
        std::string uri;
        EAssetType kind;
        EAssetResult result;
        const char* message;
    };
    write_file(dir.file("splat.ply"), "ply\n");
    write_file(dir.file("stage.usda"), "#usda 1.0\ndef Mesh \"Cut\" {");
    write_file(dir.file("bytes.bin"), "abc");
    // A missing mesh, an unsupported extension, a USD stage cut off mid-definition, a lower-case
    // primitive name, the same name capitalised, a binary file, and a missing binary file. The
    // primitive name is case-sensitive.
    for (const KindCase& c : {KindCase{"missing", dir.file("none.obj"), EAssetType::Mesh, EAssetResult::UriNotFound,
                                       "Mesh file does not exist"},
                              KindCase{"ply", dir.file("splat.ply"), EAssetType::Mesh, EAssetResult::InvalidData,
                                       "Unsupported mesh file extension: .ply for file"},
                              KindCase{"usd", dir.file("stage.usda"), EAssetType::Mesh, EAssetResult::InvalidData,
                                       "Failed to open USD stage"},
                              KindCase{"sphere", "sphere", EAssetType::Primitive, EAssetResult::Success, nullptr},
                              KindCase{"Sphere", "Sphere", EAssetType::Primitive, EAssetResult::InvalidData,
                                       "Unknown primitive type: Sphere."},
                              KindCase{"binary", dir.file("bytes.bin"), EAssetType::Binary, EAssetResult::Success, nullptr},
                              KindCase{"no_binary", dir.file("none.bin"), EAssetType::Binary, EAssetResult::UriNotFound,
                                       nullptr}}) {
        SCOPED_TRACE(c.name);
        const AssetRef ref = db().acquire(c.uri.c_str(), c.kind, -1, {}, 0, true);
        EXPECT_EQ(record(ref)->result, c.result);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message));
        }
    }
    const AssetRef sphere = qel::make_asset_ref("sphere", EAssetType::Primitive);
    const auto* mesh = static_cast<const qel::MeshAsset*>(record(sphere)->params.data);
    // The sphere's index count is a multiple of 192 (64 triangles of 3 indices).
    EXPECT_EQ(mesh->indices.size() % (64 * 3), 0u);
    const AssetRef binary = qel::make_asset_ref(dir.file("bytes.bin").c_str(), EAssetType::Binary);
    // A binary record's data is the file's raw bytes, and its size is their count: 3 for "abc".
    EXPECT_EQ(std::string(static_cast<const char*>(record(binary)->params.data), record(binary)->params.size), "abc");
    db().unload(sphere, true);
    // Unloading clears the data size and puts the record back to Created.
    EXPECT_EQ(record(sphere)->params.size, 0u);
    EXPECT_EQ(record(sphere)->status, EAssetStatus::Created);
}

}  // namespace
}  // namespace importer_test

// USD stages as mesh assets of a scene, through start_asset_system: text,
// crate and package forms (the last two written by the reference tools from
// the reader's own fixtures) load with their materials and textures, and each
// imported mesh matches what the reference reads from the same stage (a crate
// file written through the reference's own stage API among them).
#include <array>
#include <cfloat>
#include <cstdio>
#include <iostream>

#include "importer_test_env.h"
#include "processing/image_writer.h"
#include "render/asset_system.h"

namespace importer_test {
namespace {

// Fixture stages are copied into each test's temp folder. The script is run with
// QEL_REFERENCE_PYTHON, both to write crate and package forms and to compare meshes.
const std::string kStages = std::string(QEL_SOURCE_DIR) + "/tests/usd/stages";
const std::string kOracle = std::string(QEL_SOURCE_DIR) + "/tests/usd/test_usd_reader.py";

// Returns std::system's raw status; every caller treats only 0 as success.
int run(const std::string& command) { return std::system(command.c_str()); }

// Each test gets a fresh engine scope and a temp folder whose assets/meshes holds the fixture
// stages, three solid-colour PNGs and the reference-written forms. A test must call start() before
// using the database, and TearDown stops the asset system before the scope goes.
class UsdAssetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine logs into the fixture's RecordingLogger, which is how tests check messages
        // with log.has and log.contains.
        mEngine.emplace(&log, qel::test::EngineScope::Strings::WithCache);
        const std::string meshes = dir.file("assets/meshes");
        // The trailing "/." makes cp copy the folder's contents, hidden files included, into
        // meshes; the textures subfolder is created first so the PNGs can be written into it.
        ASSERT_EQ(run("mkdir -p '" + meshes + "/textures' && cp -r '" + kStages + "/.' '" + meshes + "/'"), 0);
        for (const auto& [name, rgb] : std::vector<std::pair<std::string, std::array<uint8_t, 3>>>{
                 {"albedo", {200, 100, 50}}, {"orm", {255, 128, 0}}, {"skin", {10, 20, 30}}}) {
            // A 4x4 RGBA image is 16 pixels of 4 bytes; every pixel takes the entry's colour with
            // alpha 255.
            uint8_t pixels[4 * 4 * 4];
            for (int i = 0; i < 16; ++i) {
                pixels[4 * i] = rgb[0], pixels[4 * i + 1] = rgb[1], pixels[4 * i + 2] = rgb[2], pixels[4 * i + 3] = 255;
            }
            ASSERT_TRUE(qel::write_png((meshes + "/textures/" + name + ".png").c_str(), 4, 4, 4, pixels, 16));
        }
        write_file(meshes + "/OmniPBR.mdl", "mdl 1.4;\n");
        // The crate and package forms come from the reference writer.
        ASSERT_EQ(run(std::string(QEL_REFERENCE_PYTHON) + " " + kOracle + " --write-forms '" + meshes +
                      "' basic_y.usda omni.usda composed.usda zup_cm.usda arcs.usda bindings.usda"),
                  0);
        // The int array is never closed, so the stage cannot be opened; the first test expects
        // this mesh to fail on its own.
        write_file(meshes + "/broken.usda", "#usda 1.0\ndef Mesh \"Cut\" {\n    int[] faceVertexCounts = [3");
    }
    // The asset system is shut down while the engine scope it was started in still exists.
    void TearDown() override {
        qel::shutdown_asset_system();
        mEngine.reset();
    }

    // Starts the asset system with resources under the temp folder and returns the database
    // singleton it created.
    AssetDB& start() {
        qel::start_asset_system(qel::memory_globals::system_allocator(), dir.file("resources").c_str(), nullptr,
                                nullptr);
        return *qel::Singleton<AssetDB>::get();
    }

    // Copies the URI into a std::string before the decoded value goes out of scope.
    std::string uri_of(AssetRef ref) {
        qel::DecodedAssetRef decoded = qel::decode_asset_ref(ref, qel::memory_globals::system_allocator());
        return decoded.uri.c_str();
    }

    // The imported mesh against the reference's reading of its stage.
    void expect_matches_reference(AssetDB& db, AssetRef ref, const std::string& stage, bool forced = false) {
        // Summarises the mesh as JSON and writes it to ours.json. Fields: vertex count, indices of
        // real triangles only, bounding box, and a material name and triangle count per sub-mesh.
        // The reference then compares that file with its own reading of the stage. forced passes
        // "forced" so the reference applies the forced axis conversion.
        const qel::AssetRecord* record = db.find_record(ref);
        ASSERT_EQ(record->status, EAssetStatus::Ready) << stage;
        const auto* mesh = static_cast<const qel::MeshAsset*>(record->params.data);
        // The bounds start at plus and minus FLT_MAX so any vertex replaces them; with no vertices
        // they stay inverted.
        float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
        for (const qel::MeshVertex& v : mesh->vertices) {
            const float p[3] = {v.position.x, v.position.y, v.position.z};
            for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
        }
        // Meshlet packing pads each sub-mesh with (0, 0, 0) slots: count the real ones.
        std::vector<uint32_t> triangles(mesh->subMeshes.size(), 0);
        uint32_t total = 0;
        for (uint32_t s = 0; s < mesh->subMeshes.size(); ++s) {
            for (uint32_t t = mesh->subMeshes[s].firstTriangle; t < mesh->subMeshes[s].endTriangle; ++t) {
                const uint32_t* c = &mesh->indices[3 * t];
                // A triangle is padding only when all three indices are equal: (5,5,5) is skipped,
                // while (5,5,6) is counted.
                if (c[0] != c[1] || c[1] != c[2]) ++triangles[s], ++total;
            }
        }
        std::ostringstream json;
        json.precision(9);
        json << "{\"vertices\": " << mesh->vertices.size() << ", \"indices\": " << 3 * total
             << ", \"min\": [" << lo[0] << ", " << lo[1] << ", " << lo[2] << "], \"max\": [" << hi[0] << ", " << hi[1]
             << ", " << hi[2] << "], \"subMeshes\": [";
        // Materials are paired with sub-meshes by index, so equal sizes are required before
        // materials[i] is read.
        ASSERT_EQ(mesh->materials.size(), mesh->subMeshes.size()) << stage;
        for (uint32_t i = 0; i < mesh->subMeshes.size(); ++i) {
            // "usd:<folder>:<layer>#<prim>", or "default".
            const std::string uri = uri_of(mesh->materials[i]);
            // Keeps the text after the last colon: "usd:/x:omni.usda#/Robot/Looks/Omni" becomes
            // "omni.usda#/Robot/Looks/Omni".
            const std::string name = uri == "default" ? uri : uri.substr(uri.rfind(':') + 1);
            json << (i ? ", " : "") << "{\"material\": \"" << name << "\", \"triangles\": "
                 << triangles[i] << "}";
        }
        json << "]}";
        const std::string ours = dir.file("ours.json");
        write_file(ours, json.str());
        // A zero exit status means the reference agrees; on failure the JSON is printed for
        // comparison.
        EXPECT_EQ(run(std::string(QEL_REFERENCE_PYTHON) + " " + kOracle + " --compare-mesh '" + stage + "' '" + ours +
                      "'" + (forced ? " forced" : "")),
                  0)
            << stage << ": " << json.str();
    }

    // Returns the data of the first material whose URI ends in suffix and expects that material to
    // be Ready. When no URI matches, it records a test failure and returns null, so callers assert
    // on the result.
    const qel::MaterialAsset* material_named(AssetDB& db, const qel::MeshAsset& mesh, const std::string& suffix) {
        for (AssetRef ref : mesh.materials) {
            const std::string uri = uri_of(ref);
            if (uri.size() >= suffix.size() && uri.compare(uri.size() - suffix.size(), suffix.size(), suffix) == 0) {
                EXPECT_EQ(db.find_record(ref)->status, EAssetStatus::Ready) << uri;
                return static_cast<const qel::MaterialAsset*>(db.find_record(ref)->params.data);
            }
        }
        ADD_FAILURE() << "no material " << suffix;
        return nullptr;
    }

    // Asserts the reference is set, expects it Ready, and expects part in its URI. For example,
    // "_embed_" marks a texture taken from inside a package and "/textures/" one read from the
    // textures folder.
    void expect_texture(AssetDB& db, AssetRef texture, const char* part, const std::string& where) {
        ASSERT_NE(texture, 0u) << where;
        EXPECT_EQ(db.find_record(texture)->status, EAssetStatus::Ready) << where;
        EXPECT_NE(uri_of(texture).find(part), std::string::npos) << where << ": " << uri_of(texture);
    }

    qel::test::RecordingLogger log{qel::LOG_INFO | qel::LOG_WARNING | qel::LOG_ERROR};
    qel::test::TempDir dir{"qel_usd_assets"};

private:
    // Optional, so SetUp can build the scope and TearDown can destroy it explicitly, after the
    // asset system.
    std::optional<qel::test::EngineScope> mEngine;
};

TEST_F(UsdAssetTest, SceneLoadsTextCrateAndPackageStagesWithMaterialsAndTextures) {
    // The order of instances fixes the indices used below: 0 to 7 follow stages[], 8 is the broken
    // stage, 9 the empty one, and 10 and 11 are the grid crate under its two extensions.
    write_file(dir.file("scene.json"), R"({"version": 1, "asset_root_path": "assets", "instance_array": [
        {"instance_type": "mesh", "uri": "meshes/basic_y.usda"},
        {"instance_type": "mesh", "uri": "meshes/basic_y.usdc", "convert_axis": true},
        {"instance_type": "mesh", "uri": "meshes/basic_y.usdz"},
        {"instance_type": "mesh", "uri": "meshes/omni.usda"},
        {"instance_type": "mesh", "uri": "meshes/omni.usdz"},
        {"instance_type": "mesh", "uri": "meshes/composed.usdc"},
        {"instance_type": "mesh", "uri": "meshes/composed.usdz"},
        {"instance_type": "mesh", "uri": "meshes/zup_cm.usdz"},
        {"instance_type": "mesh", "uri": "meshes/broken.usda"},
        {"instance_type": "mesh", "uri": "meshes/empty.usda"},
        {"instance_type": "mesh", "uri": "meshes/grid.usdc"},
        {"instance_type": "mesh", "uri": "meshes/grid.usd"}]})");
    // ".usd" holds either form: here a crate file.
    ASSERT_EQ(run("cp '" + dir.file("assets/meshes/grid.usdc") + "' '" + dir.file("assets/meshes/grid.usd") + "'"), 0);
    // An Xform with no Mesh: a stage that opens but has nothing to import.
    write_file(dir.file("assets/meshes/empty.usda"), "#usda 1.0\ndef Xform \"Nothing\" {}\n");
    AssetDB& db = start();
    // Status is read straight after acquire, so the scene and its mesh records must have settled
    // by the time it returns.
    const AssetRef scene = db.acquire(dir.file("scene.json").c_str(), EAssetType::Scene, -1, {}, 0, true);
    ASSERT_EQ(db.find_record(scene)->status, EAssetStatus::Ready);
    const auto* data = static_cast<const qel::SceneAsset*>(db.find_record(scene)->params.data);
    ASSERT_NE(data, nullptr);
    const std::string meshes = dir.file("assets/meshes/");
    const char* stages[] = {"basic_y.usda", "basic_y.usdc", "basic_y.usdz", "omni.usda",
                            "omni.usdz",    "composed.usdc", "composed.usdz", "zup_cm.usdz"};
    // Only the first eight instances are compared; 8 and 9 are expected to fail and are checked
    // separately.
    for (uint32_t i = 0; i < 8; ++i) {
        expect_matches_reference(db, data->instanceArray[i].data.mesh.uri, meshes + stages[i]);
    }
    // A crate file the reference wrote through its stage API, compressed arrays and all.
    expect_matches_reference(db, data->instanceArray[10].data.mesh.uri, meshes + "grid.usdc");
    expect_matches_reference(db, data->instanceArray[11].data.mesh.uri, meshes + "grid.usd");
    // The crate form was asked for an axis conversion: refused, its up axis holds.
    EXPECT_TRUE(log.has("Mesh asset: " + meshes +
                        "basic_y.usdc - Direct axis conversion not allowed for USD files, the stage's upAxis is used."));

    // A broken stage fails its mesh alone.
    EXPECT_EQ(db.find_record(data->instanceArray[8].data.mesh.uri)->status, EAssetStatus::Failed);
    EXPECT_TRUE(log.has("Failed to open USD stage: " + meshes + "broken.usda"));
    // One that opens but holds no mesh fails in the import, its stage freed.
    EXPECT_EQ(db.find_record(data->instanceArray[9].data.mesh.uri)->status, EAssetStatus::Failed);
    EXPECT_TRUE(log.has("Stage in " + dir.file("assets/meshes") + " contains no renderable mesh."));

    // Preview surfaces and OmniPBR, with textures from files and from inside packages.
    for (uint32_t i : {0u, 2u}) {
        const auto* mesh = static_cast<const qel::MeshAsset*>(
            db.find_record(data->instanceArray[i].data.mesh.uri)->params.data);
        const char* where = i == 2 ? "_embed_" : "/textures/";
        const qel::MaterialAsset* painted = material_named(db, *mesh, "#/World/Looks/Painted");
        ASSERT_NE(painted, nullptr);
        expect_texture(db, painted->albedoTexture, where, stages[i]);
        expect_texture(db, painted->albedoTexture, "albedo.png", stages[i]);
        EXPECT_NE(painted->sampler, 0u);
        const qel::MaterialAsset* metal = material_named(db, *mesh, "#/World/Looks/Metal");
        ASSERT_NE(metal, nullptr);
        expect_texture(db, metal->armTexture, "orm.png", stages[i]);
    }
    // Instances 3 and 4 are the text and package forms of omni, checked the same way for the
    // OmniPBR material.
    for (uint32_t i : {3u, 4u}) {
        const auto* mesh = static_cast<const qel::MeshAsset*>(
            db.find_record(data->instanceArray[i].data.mesh.uri)->params.data);
        const qel::MaterialAsset* omni = material_named(db, *mesh, "#/Robot/Looks/Omni");
        ASSERT_NE(omni, nullptr);
        expect_texture(db, omni->albedoTexture, i == 4 ? "_embed_" : "/textures/albedo.png", stages[i]);
        expect_texture(db, omni->armTexture, "orm.png", stages[i]);
    }
    {
        // Instance 6 is the composed package, whose material sits under an instanced path and
        // whose albedo must come from inside the package.
        const auto* mesh = static_cast<const qel::MeshAsset*>(
            db.find_record(data->instanceArray[6].data.mesh.uri)->params.data);
        const qel::MaterialAsset* skin = material_named(db, *mesh, "#/Scene/Instances/One/Looks/Skin");
        ASSERT_NE(skin, nullptr);
        expect_texture(db, skin->albedoTexture, "_embed_", stages[6]);
    }

    // The log is cleared so that only the report's lines are collected. The tree must name the
    // packages, a material, embedded and file textures, the default sampler and the failed broken
    // stage.
    log.clear();
    db.report();
    std::string tree;
    for (const auto& line : log.lines) tree += line.text + "\n";
    std::cout << tree;
    for (const char* expected : {"basic_y.usdz", "composed.usdz", "basic_y.usda#/World/Looks/Painted", "_embed_",
                                 "albedo.png", "default_sampler", "broken.usda"}) {
        EXPECT_NE(tree.find(expected), std::string::npos) << expected;
    }
    db.release(scene, true);
}

TEST_F(UsdAssetTest, TexturePathsThatLeaveTheStagesFolderAreRefused) {
    const uint8_t pixel[4] = {1, 2, 3, 255};
    // The outside file really exists, so the refusal comes from the path leaving the asset root,
    // not from a missing file.
    ASSERT_TRUE(qel::write_png(dir.file("outside.png").c_str(), 1, 1, 4, pixel, 4));
    write_file(dir.file("assets/meshes/escape.usda"), R"(#usda 1.0
def Mesh "Tri" (prepend apiSchemas = ["MaterialBindingAPI"])
{
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    rel material:binding = </Looks/Leak>
}
def Scope "Looks"
{
    def Material "Leak"
    {
        token outputs:surface.connect = </Looks/Leak/Surface.outputs:surface>
        def Shader "Surface"
        {
            uniform token info:id = "UsdPreviewSurface"
            color3f inputs:diffuseColor.connect = </Looks/Leak/Image.outputs:rgb>
            token outputs:surface
        }
        def Shader "Image"
        {
            uniform token info:id = "UsdUVTexture"
            asset inputs:file = @../../outside.png@
            float3 outputs:rgb
        }
    }
}
)");
    write_file(dir.file("scene.json"), R"({"version": 1, "asset_root_path": "assets", "instance_array": [
        {"instance_type": "mesh", "uri": "meshes/escape.usda"}]})");
    AssetDB& db = start();
    const AssetRef scene = db.acquire(dir.file("scene.json").c_str(), EAssetType::Scene, -1, {}, 0, true);
    ASSERT_EQ(db.find_record(scene)->status, EAssetStatus::Ready);
    const auto* data = static_cast<const qel::SceneAsset*>(db.find_record(scene)->params.data);
    const qel::AssetRecord* record = db.find_record(data->instanceArray[0].data.mesh.uri);
    ASSERT_EQ(record->status, EAssetStatus::Ready);
    // The mesh and its material still load; only the albedo texture is dropped.
    const qel::MaterialAsset* leak =
        material_named(db, *static_cast<const qel::MeshAsset*>(record->params.data), "#/Looks/Leak");
    ASSERT_NE(leak, nullptr);
    EXPECT_EQ(leak->albedoTexture, 0u);
    // A kind of Unknown shows that no texture was ever acquired for the outside file.
    EXPECT_EQ(db.find_record(qel::make_asset_ref(dir.file("outside.png").c_str(), EAssetType::Texture))->kind,
              EAssetType::Unknown);
    EXPECT_TRUE(log.contains("leaves the asset root"));
    db.release(scene, true);
}

// A "usd:" material named without the import's parameters (a scene file can
// name one) is the default material, and nothing is read through its data.
TEST_F(UsdAssetTest, UsdMaterialWithoutImportParametersIsTheDefault) {
    AssetDB& db = start();
    // A nonzero payload whose size is only sizeof(uint64_t), too small to be the import's
    // parameters.
    uint64_t junk = 0x1234;
    struct Case {
        const char* uri;
        qel::AssetParams params;
    };
    // The two cases are no parameters at all and undersized parameters; each must give the default
    // material and both log lines.
    for (const Case& c : {Case{"usd:/nowhere:stage.usda#/Looks/None", {}},
                          Case{"usd:/nowhere:stage.usda#/Looks/Small", {sizeof(junk), 0, &junk}}}) {
        SCOPED_TRACE(c.uri);
        log.clear();
        const AssetRef ref = db.acquire(c.uri, EAssetType::Material, -1, c.params, 0, true);
        ASSERT_EQ(db.find_record(ref)->status, EAssetStatus::Ready);
        const auto* m = static_cast<const qel::MaterialAsset*>(db.find_record(ref)->params.data);
        EXPECT_EQ(m->perceptualRoughness, 1.0f);  // the engine default, not USD's 0.5
        EXPECT_EQ(m->albedoTexture, 0u);
        EXPECT_TRUE(log.has(std::string("Material ") + c.uri + " has no valid material handle."));
        EXPECT_TRUE(log.contains("Importer material without valid data, using default for"));
        db.release(ref, true);
    }
}

TEST_F(UsdAssetTest, InheritsSpecializesAndCollectionBindingsMatchTheReference) {
    AssetDB& db = start();
    const std::string meshes = dir.file("assets/meshes/");
    // cycles.usda is opened only in text form; the crate and package forms of arcs and bindings
    // come from SetUp's writer.
    for (const char* stage : {"arcs.usda", "arcs.usdc", "arcs.usdz", "bindings.usda", "bindings.usdc", "cycles.usda"}) {
        const AssetRef ref = db.acquire((meshes + stage).c_str(), EAssetType::Mesh, -1, {}, 0, true);
        expect_matches_reference(db, ref, meshes + stage);
        db.release(ref, true);
    }
}

// The faces of a double-sided Mesh take their material's double-sided form,
// a material asset of its own; the single-sided form keeps its name.
TEST_F(UsdAssetTest, DoubleSidedMeshesTakeTheDoubleSidedFormOfTheirMaterials) {
    AssetDB& db = start();
    const std::string stage = dir.file("assets/meshes/double_sided.usda");
    const AssetRef ref = db.acquire(stage.c_str(), EAssetType::Mesh, -1, {}, 0, true);
    expect_matches_reference(db, ref, stage);
    const auto& mesh = *static_cast<const qel::MeshAsset*>(db.find_record(ref)->params.data);
    struct Case {
        const char* name;
        qel::EMaterialSidedness sidedness;
        float roughness;
    } cases[] = {
        {"double_sided.usda#/Looks/Paint", qel::EMaterialSidedness::Single, 1.0f},
        {"double_sided.usda#/Looks/Paint#doubleSided", qel::EMaterialSidedness::Double, 1.0f},
        {"double_sided.usda#/Looks/Trim#doubleSided", qel::EMaterialSidedness::Double, 0.5f},  // USD defaults
        {"double_sided.usda#default#doubleSided", qel::EMaterialSidedness::Double, 1.0f},      // the engine's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The leading colon makes the suffix cover the whole layer name, and a plain name cannot
        // match its "#doubleSided" variant, because matching is by ending.
        const qel::MaterialAsset* m = material_named(db, mesh, std::string(":") + c.name);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->sidedness, c.sidedness);
        EXPECT_EQ(m->perceptualRoughness, c.roughness);
    }
    // That message would mean one of the materials fell back to the default for lack of import
    // data.
    EXPECT_FALSE(log.contains("has no valid material handle"));
    db.release(ref, true);
}

TEST_F(UsdAssetTest, ForcedConversionMapsAYUpStageAsZUp) {
    AssetDB& db = start();
    // The flag is set before acquire, so the import forces the axis conversion; the comparison
    // below passes "forced" to match.
    db.set_type_flags(qel::asset_flags::kMeshForceAxis, EAssetType::Mesh);
    const std::string stage = dir.file("assets/meshes/basic_y.usda");
    const AssetRef ref = db.acquire(stage.c_str(), EAssetType::Mesh, -1, {}, 0, true);
    expect_matches_reference(db, ref, stage, true);
    EXPECT_TRUE(log.has("Mesh asset: " + stage + " - Axis conversion has been forced on this USD file."));
    db.release(ref, true);
}

}  // namespace
}  // namespace importer_test

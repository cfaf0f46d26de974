// OBJ with MTL: corner de-duplication per shape, the v flip, per-face sub-meshes,
// the MTL mapping (colours, absent Pr/Pm, clipping, ARM textures, UV scales)
// and map paths kept inside the asset root.
#include "core/file_utils.h"
#include "importer_test_env.h"
#include "importers/obj_importer.h"

namespace importer_test {
namespace {

using qel::float3;

// Four positions, one uv and one normal, split into shapes a (material blue) and b (material red).
// Shape a's two faces touch corners 1, 2, 3 and 4 with the same uv and normal, which gives four
// vertices. Shape b's first face gives three more. Its last face gives another three, because
// leaving out the normal makes each corner differ from the ones before. That is 10 vertices in
// all.
const char* kObj =
    "mtllib m.mtl\n"
    "v 1 2 3\nv 4 5 6\nv 7 8 9\nv 0 0 1\n"
    "vt 0.25 0.75\n"
    "vn 0 0 1\n"
    "o a\nusemtl blue\n"
    "f 1/1/1 2/1/1 3/1/1\n"
    "f 1/1/1 3/1/1 4/1/1\n"
    "o b\nusemtl red\n"
    "f 1/1/1 2/1/1 3/1/1\n"
    "f 1/1 2/1 3/1\n";

// The library lists red before blue, the reverse of the order the OBJ uses them in. Both entries
// name an alpha map; only red has an explicit dissolve.
const char* kMtl =
    "newmtl red\nKd 1 0 0\nd 0.5\nmap_d alpha.png\nPr 0\n"
    "newmtl blue\nKd 0 0 1\nmap_d alpha.png\nPm 0.3\n";

// Each shape keeps its own corner table, so shape b's faces make fresh vertices even though they
// reuse shape a's positions, uv and normal.
TEST_F(ImporterTest, ObjCornersAreSharedWithinAShapeOnly) {
    write_file(dir.file("m.obj"), kObj);
    write_file(dir.file("m.mtl"), kMtl);
    const qel::MeshAsset* mesh = import_only(dir.file("m.obj"));
    ASSERT_NE(mesh, nullptr);
    // Shape a: four corners; shape b: three with a normal, three without.
    EXPECT_EQ(mesh->vertices.size(), 10u);
    ASSERT_EQ(mesh->subMeshes.size(), 2u);
    EXPECT_EQ(mesh->subMeshes[0].triangleCount, 2u);  // "red" is the file's first material
    EXPECT_EQ(mesh->subMeshes[1].triangleCount, 2u);
    // Both materials cover two triangles, so the second sub-mesh starts right after the first
    // one's two.
    EXPECT_EQ(mesh->subMeshes[1].firstTriangle, 2u);
    ASSERT_EQ(mesh->materials.size(), 2u);
    // A material's URI is "mtl:", then the library's folder with no trailing slash, then ":" and
    // the material name.
    EXPECT_EQ(uri_of(mesh->materials[0]), "mtl:" + dir.path + ":red");

    const qel::MeshVertex& v = mesh->vertices[0];
    // Without flags the import maps (x, y, z) to (-z, y, x): position (1, 2, 3) becomes (-3, 2,
    // 1), and normal (0, 0, 1) becomes (-1, 0, 0) on the next check.
    EXPECT_TRUE(near3(v.position, float3(-3, 2, 1)));
    // The stored v is 1 - v: 1 - 0.75 = 0.25.
    EXPECT_TRUE(near(v.uv.x, 0.25f) && near(v.uv.y, 0.25f));  // v flipped
    EXPECT_TRUE(near3(v.normal, float3(-1, 0, 0)));
    // The OBJ gives no vertex colours, so every vertex gets opaque white.
    EXPECT_EQ(v.color, 0xFFFFFFFFu);
    // Corners without "vn" keep (0, 0, 0): the file has normals, nothing is recomputed.
    EXPECT_TRUE(near3(mesh->vertices[9].normal, float3(0, 0, 0)));
}

TEST_F(ImporterTest, ObjAxisConversionAndMissingNormals) {
    write_file(dir.file("p.obj"), "v 1 2 3\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    // With kMeshConvertAxis the same point (1, 2, 3) becomes (2, 3, 1), which is (y, z, x). The
    // plain import at the end of the test still gives (-3, 2, 1).
    const qel::MeshAsset* converted = import_only(dir.file("p.obj"), qel::asset_flags::kMeshConvertAxis);
    ASSERT_NE(converted, nullptr);
    EXPECT_TRUE(near3(converted->vertices[0].position, float3(2, 3, 1)));
    // No "vn" at all: normals come from the triangle.
    const float3 n = converted->vertices[0].normal;
    // Only the normal's length is checked, to within 1e-4, so the test does not depend on the
    // triangle's winding.
    EXPECT_TRUE(near(n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-4f));
    // The OBJ names no library, so its single sub-mesh gets the "default" material.
    EXPECT_EQ(uri_of(converted->materials[0]), "default");
    const qel::MeshAsset* plain = import_only(dir.file("p.obj"));
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(near3(plain->vertices[0].position, float3(-3, 2, 1)));
}

TEST_F(ImporterTest, ObjFacesThatAreNoTrianglesOrNameMissingPositionsAreLeftOut) {
    struct FaceCase {
        const char* name;
        const char* text;
        uint32_t triangles;
    };
    // A face with two corners or one corner is dropped. So is a face that names vertex 9 when only
    // three exist. A quad is split into two triangles. Each case's other faces must still import,
    // and no index may point past the vertex array.
    for (const FaceCase& c : {FaceCase{"two_corners", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\nf 1 2 3\n", 1},
                              FaceCase{"one_corner", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1\nf 1 2 3\nf 3\n", 1},
                              FaceCase{"past_the_end", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\nf 1 2 3\n", 1},
                              FaceCase{"quad", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n", 2}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".obj");
        write_file(path, c.text);
        const qel::MeshAsset* mesh = import_only(path);
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->subMeshes[0].triangleCount, c.triangles);
        for (uint32_t index : mesh->indices) EXPECT_LT(index, mesh->vertices.size());
    }
}

// The materials of one library, through a scene whose root is the test folder.
class MtlTest : public ImporterTest {
protected:
    // Every material that load_library writes lives in "models/lib.mtl", so its URI folder is
    // "<dir>/models". Returning nullptr after ADD_FAILURE lets the caller's ASSERT_NE end that
    // case.
    const qel::MaterialAsset* material_named(const qel::MeshAsset& mesh, const std::string& name) {
        for (AssetRef ref : mesh.materials) {
            if (uri_of(ref) == "mtl:" + dir.path + "/models:" + name) return material(ref);
        }
        ADD_FAILURE() << "no material " << name;
        return nullptr;
    }
    // A zero ref maps to "" so it is never looked up as an asset.
    std::string texture(uint64_t ref) { return ref ? uri_of(ref) : ""; }

    // Adds one "usemtl <name>" plus one triangle for each "newmtl" line, in library order, so
    // every material in the library is used and therefore loaded. The name is the text between
    // "newmtl " (7 characters) and the next newline. The OBJ is loaded through a scene file at the
    // test folder, so map paths are checked against that folder.
    const qel::MeshAsset* load_library(const std::string& mtl) {
        std::string obj = "mtllib lib.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\n";
        std::string names;
        for (size_t at = mtl.find("newmtl "); at != std::string::npos; at = mtl.find("newmtl ", at + 1)) {
            const size_t end = mtl.find('\n', at);
            obj += "usemtl " + mtl.substr(at + 7, end - at - 7) + "\nf 1 2 3\n";
        }
        write_file(dir.file("models/m.obj"), obj);
        write_file(dir.file("models/lib.mtl"), mtl);
        write_file(dir.file("scene.json"),
                   R"({"version": 1, "instance_array": [{"instance_type": "mesh", "uri": "models/m.obj"}]})");
        const qel::SceneAsset* scene = load_scene(dir.file("scene.json"));
        if (!scene) return nullptr;
        return mesh_data(scene->instanceArray[0].data.mesh.uri);
    }
};

TEST_F(MtlTest, StatementsMapOntoTheMaterial) {
    const qel::MeshAsset* mesh = load_library(
        "newmtl transparent\nKd 1 0 0\nd 0.5\nmap_d alpha.png\n"
        "newmtl clipped\nKd 0 0 1\nd 1\nmap_d alpha.png\nPr 0\nKe 1 2 3\n"
        "newmtl no_pr_pm\nKd 1 1 1\n"
        "newmtl pm_map_only\nmap_Pm metal.png\n"
        "newmtl explicit\nPr 0.25\nPm 0\n");
    ASSERT_NE(mesh, nullptr);
    struct MaterialCase {
        const char* name;
        qel::float4 albedo;
        qel::EMaterialOpacity opacity;
        qel::EMaterialClipping clipping;
        float roughness;
        float metalness;
    };
    using O = qel::EMaterialOpacity;
    using C = qel::EMaterialClipping;
    for (const MaterialCase& c : {
             // "transparent": d 0.5 sets alpha 0.5 and transparency even with an alpha map.
             // "clipped": d 1 plus an alpha map gives alpha clipping on an opaque material. With
             // no Pr, roughness is 1; with no Pm, metalness is 0. A lone map_Pm sets metalness to
             // 1. With no Kd, albedo is (0, 0, 0, 1).
             MaterialCase{"transparent", {1, 0, 0, 0.5f}, O::Transparent, C::Off, 1.0f, 0.0f},
             MaterialCase{"clipped", {0, 0, 1, 1}, O::Opaque, C::On, 0.0f, 0.0f},
             MaterialCase{"no_pr_pm", {1, 1, 1, 1}, O::Opaque, C::Off, 1.0f, 0.0f},
             MaterialCase{"pm_map_only", {0, 0, 0, 1}, O::Opaque, C::Off, 1.0f, 1.0f},
             MaterialCase{"explicit", {0, 0, 0, 1}, O::Opaque, C::Off, 0.25f, 0.0f},
         }) {
        SCOPED_TRACE(c.name);
        const qel::MaterialAsset* m = material_named(*mesh, c.name);
        ASSERT_NE(m, nullptr);
        // Only the red and alpha channels are compared.
        EXPECT_TRUE(near(m->albedoColor.x, c.albedo.x) && near(m->albedoColor.w, c.albedo.w));
        EXPECT_EQ(m->opacity, c.opacity);
        EXPECT_EQ(m->clipping, c.clipping);
        EXPECT_FLOAT_EQ(m->perceptualRoughness, c.roughness);
        EXPECT_FLOAT_EQ(m->metalness, c.metalness);
        EXPECT_EQ(uri_of(m->sampler), "default_sampler");
    }
    // Ke is copied as given, even with components above 1.
    EXPECT_TRUE(near3(material_named(*mesh, "clipped")->emission, float3(1, 2, 3)));
}

TEST_F(MtlTest, ArmTexturesArePackedOrCombined) {
    // "packed" names one file for all three maps. "split" names three different files and has Pm.
    // "ns_roughness" has map_Ns in place of map_Pr and has no Pm.
    const qel::MeshAsset* mesh = load_library(
        "newmtl packed\nmap_Ka arm.png\nmap_Pr arm.png\nmap_Pm arm.png\n"
        "newmtl split\nmap_Ka ao.png\nmap_Pr rough.png\nmap_Pm metal.png\nPm 1\n"
        "newmtl ns_roughness\nmap_Ns shiny.png\nmap_Pm metal.png\n");
    ASSERT_NE(mesh, nullptr);
    const std::string models = dir.path + "/models/";
    // When the three maps are one file, that file itself is the ARM texture.
    EXPECT_EQ(texture(material_named(*mesh, "packed")->armTexture), models + "arm.png");

    const std::string split = texture(material_named(*mesh, "split")->armTexture);
    // 56 characters are the 6-character prefix, three 16-digit hex refs and two one-character
    // separators: 6 + 16 + 1 + 16 + 1 + 16 = 56. The second ref starts at offset 23.
    ASSERT_EQ(split.size(), 56u);
    EXPECT_EQ(split.substr(0, 6), "arm_m:");
    char expected[64];
    // The expected text is the roughness map's texture ref, as 16 upper-case hex digits.
    std::snprintf(expected, sizeof(expected), "%016llX",
                  static_cast<unsigned long long>(qel::make_asset_ref((models + "rough.png").c_str(), EAssetType::Texture)));
    EXPECT_EQ(split.substr(23, 16), expected);
    // Without Pm the metalness is not given: "arm__"; map_Ns stands in for map_Pr.
    const std::string ns = texture(material_named(*mesh, "ns_roughness")->armTexture);
    EXPECT_EQ(ns.substr(0, 6), "arm__:");
    std::snprintf(expected, sizeof(expected), "%016llX",
                  static_cast<unsigned long long>(qel::make_asset_ref((models + "shiny.png").c_str(), EAssetType::Texture)));
    EXPECT_EQ(ns.substr(23, 16), expected);
}

TEST_F(MtlTest, UvScaleComesFromTheAlbedoMapAndDisagreementIsReported) {
    // Both materials scale the albedo map by 2. Only "differs" gives its normal map a different
    // scale (none), and that is the one reported.
    const qel::MeshAsset* mesh = load_library(
        "newmtl same\nmap_Kd -s 2 2 1 albedo.png\nnorm -s 2 2 1 normal.png\n"
        "newmtl differs\nmap_Kd -s 2 2 1 albedo.png\nnorm normal.png\n");
    ASSERT_NE(mesh, nullptr);
    for (const char* name : {"same", "differs"}) {
        const qel::MaterialAsset* m = material_named(*mesh, name);
        EXPECT_TRUE(near(m->uvScale.x, 2.0f) && near(m->uvScale.y, 2.0f));
        // The "-s" option is removed from the normal map's path in both materials.
        EXPECT_EQ(texture(m->normalTexture), dir.path + "/models/normal.png");
    }
    EXPECT_EQ(log.count_containing("has inconsistent UV scale values"), 1u);
    // The report names the material by its URI.
    EXPECT_TRUE(log.contains("mtl:" + dir.path + "/models:differs"));
}

TEST_F(MtlTest, MapPathsResolveInsideTheRootAndEscapesAreRefused) {
    // A backslash path, a path that climbs one level but stays inside the test folder, a deep
    // climb out of it, and an absolute path. Only the last two are refused, each with its own log
    // line.
    const qel::MeshAsset* mesh = load_library(
        "newmtl windows\nmap_Kd textures\\wood.png\n"
        "newmtl up\nmap_Kd ../shared/up.png\n"
        "newmtl escape\nmap_Kd ../../../../../../etc/passwd\n"
        "newmtl absolute\nmap_Kd /etc/passwd\n");
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(texture(material_named(*mesh, "windows")->albedoTexture), dir.path + "/models/textures/wood.png");
    EXPECT_EQ(texture(material_named(*mesh, "up")->albedoTexture), dir.path + "/shared/up.png");
    EXPECT_EQ(material_named(*mesh, "escape")->albedoTexture, 0u);
    EXPECT_EQ(material_named(*mesh, "absolute")->albedoTexture, 0u);
    EXPECT_EQ(log.count_containing("leaves the asset root"), 2u);
}

// The "unloadable" material does not load here. Its slot in the materials list holds "default",
// and its sub-mesh and the one after it keep their triangles.
TEST_F(ImporterTest, AMaterialThatDoesNotLoadKeepsItsSubMeshWithTheDefault) {
    write_file(dir.file("m.obj"), "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl unloadable\nf 1 2 3\nusemtl fine\nf 1 2 3\n");
    write_file(dir.file("m.mtl"), "newmtl unloadable\nKd 1 0 0\nnewmtl fine\nKd 0 1 0\n");
    const qel::MeshAsset* mesh = import_only(dir.file("m.obj"));
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->materials.size(), 2u);
    EXPECT_EQ(uri_of(mesh->materials[0]), "default");
    EXPECT_EQ(uri_of(mesh->materials[1]), "mtl:" + dir.path + ":fine");
    EXPECT_EQ(mesh->subMeshes[1].triangleCount, 1u);
}

TEST_F(ImporterTest, MtlLibraryOutsideTheModelFolderIsNotRead) {
    write_file(dir.file("secret.mtl"), "newmtl stolen\nKd 1 0 0\n");
    // The library sits one folder above the OBJ.
    write_file(dir.file("inner/m.obj"), "mtllib ../secret.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl stolen\nf 1 2 3\n");
    const qel::MeshAsset* mesh = import_only(dir.file("inner/m.obj"));
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(uri_of(mesh->materials[0]), "default");
    EXPECT_TRUE(log.contains("leaves the asset root"));
}

TEST_F(ImporterTest, ObjFilesFromOtherToolsLoad) {
    struct RealCase {
        const char* file;
        uint32_t materials;
    };
    // The expected counts include "invalid/empty.obj", which still loads with one (default)
    // material. Every case must have one sub-mesh per material.
    for (const RealCase& c : {RealCase{"OBJ/box.obj", 1}, RealCase{"OBJ/cube_usemtl.obj", 2},
                              RealCase{"OBJ/cube_with_vertexcolors.obj", 1}, RealCase{"OBJ/spider.obj", 5},
                              RealCase{"OBJ/testpoints.obj", 1}, RealCase{"invalid/empty.obj", 1}}) {
        SCOPED_TRACE(c.file);
        const std::string path = assimp_model(c.file);
        ASSERT_TRUE(qel::path_exists(path.c_str())) << "tools/setup.sh installs assimp-testmodels";
        const qel::MeshAsset* mesh = load_mesh(path);
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->materials.size(), c.materials);
        EXPECT_EQ(mesh->subMeshes.size(), mesh->materials.size());
    }
    // spider.mtl names its maps Windows-style (".\\wal67ar_small.jpg").
    const qel::MeshAsset* spider = load_mesh(assimp_model("OBJ/spider.obj"));
    ASSERT_NE(spider, nullptr);
    bool found = false;
    for (AssetRef ref : spider->materials) {
        const uint64_t albedo = material(ref)->albedoTexture;
        // The map path written with backslashes must resolve to the JPEG next to spider.obj.
        found = found || (albedo && uri_of(albedo) == assimp_model("OBJ/wal67ar_small.jpg"));
    }
    EXPECT_TRUE(found);
}

// A debug dump whose file cannot be opened says which path and writes nothing.
TEST_F(ImporterTest, ObjPointsToAnUnopenablePathFailWithThePath) {
    // A one-vertex mesh built directly, so nothing is imported before writing.
    qel::MeshAsset mesh(qel::memory_globals::system_allocator());
    qel::MeshVertex v{};
    ASSERT_TRUE(mesh.vertices.push_back(v));
    struct PathCase {
        const char* name;
        std::string prefix;
        const char* file;
    };
    // A file in a folder that does not exist, and an empty file name, which leaves only the folder
    // as the path. The log gives the whole joined path.
    for (const PathCase& c : {PathCase{"missing_folder", dir.path + "/no/such/", "m.obj"},
                              PathCase{"a_folder", dir.path + "/", ""}}) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_FALSE(qel::write_obj_points(c.file, c.prefix.c_str(), mesh));
        EXPECT_TRUE(log.contains("Unable to write to. " + c.prefix + c.file));
    }
    // A failed write creates no folders on the way.
    EXPECT_FALSE(qel::path_exists((dir.path + "/no").c_str()));
}

}  // namespace
}  // namespace importer_test

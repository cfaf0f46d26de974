// Import of a composed stage into one MeshAsset: axes and units, winding,
// vertex sharing, material slots and sub-meshes, and the prims left out.
#include <gtest/gtest.h>

#include <fstream>

#include "core/memory_globals.h"
#include "importers/usd/usd_mesh_import.h"
#include "support/engine_scope.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

TEST(UsdTriangulation, FansConvexFacesAndClipsConcaveOnes) {
    // Points are flat xyz triples. Fewer than three corners give no triangles. Collinear corners
    // are still fanned, as the flat-line case shows.
    struct Case {
        const char* name;
        std::vector<double> points;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"two corners", {0, 0, 0, 1, 0, 0}, {}},
        {"triangle", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}},
        {"quad", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 0, 2, 3}},
        {"convex pentagon in x=0", {0, 0, 0, 0, 2, 0, 0, 3, 1, 0, 2, 2, 0, 0, 2}, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {"flat line", {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0}, {0, 1, 2, 0, 2, 3}},
        // Corner 3 points inwards: ears are clipped where the fan would cut through the notch.
        {"concave notch", {2, 0, 0, 4, 0, 0, 4, 2, 0, 3, 1, 0, 2, 2, 0}, {1, 2, 3, 0, 1, 3, 0, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Prefilled with 99 to check that triangulation appends to the vector instead of clearing
        // it.
        std::vector<uint32_t> out{99};
        // The corner count is the number of coordinates divided by three.
        triangulate_usd_face(c.points.data(), uint32_t(c.points.size() / 3), out);
        std::vector<uint32_t> expected{99};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected);
    }
}

// The mode string chooses between the three values: faceVarying gives the second, uniform the
// third, constant always 0, and vertex, varying and an empty mode the first.
TEST(UsdTriangulation, PrimvarInterpolationPicksTheValue) {
    EXPECT_EQ(map_primvar_interpolation("faceVarying", 7, 11, 3), 11u);
    EXPECT_EQ(map_primvar_interpolation("uniform", 7, 11, 3), 3u);
    EXPECT_EQ(map_primvar_interpolation("constant", 7, 11, 3), 0u);
    EXPECT_EQ(map_primvar_interpolation("vertex", 7, 11, 3), 7u);
    EXPECT_EQ(map_primvar_interpolation("varying", 7, 11, 3), 7u);
    EXPECT_EQ(map_primvar_interpolation("", 7, 11, 3), 7u);
}

struct Requests {
    std::vector<std::string> names;
    // The name is recorded before the check, so Broken appears in names even though it yields no
    // asset. The other requests get 1000 plus the number of requests so far.
    static AssetRef request(void* user, const usd::Stage&, const char* name, const char* path, bool) {
        auto* self = static_cast<Requests*>(user);
        self->names.push_back(name);
        // The material named "Broken" yields no asset.
        return std::string(path).find("Broken") != std::string::npos ? 0 : 1000 + self->names.size();
    }
    // Always returns 7. The tests expect 7 in any slot whose material has no binding or whose
    // request failed.
    static AssetRef fallback(void*) { return 7; }
    UsdMaterialRequests table() { return {this, &Requests::request, &Requests::fallback}; }
};

class UsdMeshImport : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name)) << text;
    }
    // Reopens the stage on each call, replacing any earlier one, and fails if the file cannot be
    // opened or the result is not Success.
    bool import(const std::string& name, bool force = false) {
        stage = open_usd_stage(dir.file(name).c_str());
        if (!stage) return false;
        return import_usd_stage_mesh(*stage, dir.path.c_str(), force, requests.table(), mesh) == EAssetResult::Success;
    }
    // Sign of the engine-space triangle normal's component along `axis`.
    float winding(uint32_t triangle, int axis) {
        float3 a = mesh.vertices[mesh.indices[triangle * 3]].position;
        float3 b = mesh.vertices[mesh.indices[triangle * 3 + 1]].position;
        float3 c = mesh.vertices[mesh.indices[triangle * 3 + 2]].position;
        float3 u(b.x - a.x, b.y - a.y, b.z - a.z), v(c.x - a.x, c.y - a.y, c.z - a.z);
        // Computes the cross product (b−a)×(c−a). A positive component means the triangle turns
        // counterclockwise when seen from the positive side of that axis.
        float n[3] = {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
        return n[axis];
    }

    test::ScopedRecordingLogger log;
    test::EngineScope engine;
    test::TempDir dir{"qel_usd_import"};
    Requests requests;
    std::unique_ptr<usd::Stage> stage;
    // The mesh is built with the system allocator.
    MeshAsset mesh{memory_globals::system_allocator()};
};

TEST_F(UsdMeshImport, ZUpCentimetresMapToMetersAndEngineAxes) {
    write("z.usda", R"(#usda 1.0
(
    upAxis = "Z"
    metersPerUnit = 0.01
)
def Mesh "Quad"
{
    double3 xformOp:translate = (100, 0, 0)
    uniform token[] xformOpOrder = ["xformOp:translate"]
    int[] faceVertexCounts = [4]
    int[] faceVertexIndices = [0, 1, 2, 3]
    point3f[] points = [(0, 0, 0), (100, 0, 0), (100, 100, 0), (0, 100, 0)]
    normal3f[] normals = [(0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1)] (interpolation = "faceVarying")
    uniform token subdivisionScheme = "none"
    texCoord2f[] primvars:st = [(0, 0), (1, 0), (1, 0.25), (0, 1)] (interpolation = "vertex")
}
def Mesh "DoubleUvs"
{
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0)]
    texCoord2d[] primvars:st = [(0.5, 0.5), (0.5, 0.5), (0.5, 0.5)] (interpolation = "vertex")
}
)");
    ASSERT_TRUE(import("z.usda"));
    // The quad keeps 4 vertices and the triangle adds 3, for 7. The quad's identical faceVarying
    // normals let its corners be shared rather than duplicated.
    ASSERT_EQ(mesh.vertices.size(), 7u);
    ASSERT_EQ(mesh.indices.size(), 9u);
    // Double-precision coordinates are not texture coordinates here.
    EXPECT_EQ(mesh.vertices[4].uv.x, 0.0f);
    EXPECT_EQ(mesh.vertices[4].uv.y, 0.0f);
    // (x, y, z) in meters -> (y, z, x).
    EXPECT_FLOAT_EQ(mesh.vertices[2].position.x, 1.0f);
    EXPECT_FLOAT_EQ(mesh.vertices[2].position.y, 0.0f);
    EXPECT_FLOAT_EQ(mesh.vertices[2].position.z, 2.0f);
    // The authored +z normal becomes engine +y.
    EXPECT_FLOAT_EQ(mesh.vertices[2].normal.y, 1.0f);
    EXPECT_FLOAT_EQ(mesh.vertices[2].uv.x, 1.0f);
    // The authored v of 0.25 is flipped to 1 − 0.25 = 0.75.
    EXPECT_FLOAT_EQ(mesh.vertices[2].uv.y, 0.75f);
    // The quad is fanned into 0,1,2 and 0,2,3, and the triangle's indices are offset by the quad's
    // 4 vertices.
    EXPECT_EQ((std::vector<uint32_t>(mesh.indices.begin(), mesh.indices.end())),
              (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6}));
    // The default material takes the only slot.
    ASSERT_EQ(mesh.materials.size(), 1u);
    // Neither prim binds a material, so the fallback 7 fills one sub-mesh of all 3 triangles.
    EXPECT_EQ(mesh.materials[0], 7u);
    EXPECT_EQ(mesh.subMeshes[0].triangleCount, 3u);
}

TEST_F(UsdMeshImport, WindingFlipsForMirrorsAndLeftHandedPrimsButNotBoth) {
    // Filled in by snprintf with the prim name, the x scale and the orientation.
    const char* prim = R"(
def Mesh "%s"
{
    double3 xformOp:scale = (%s, 1, 1)
    uniform token[] xformOpOrder = ["xformOp:scale"]
    uniform token orientation = "%s"
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
}
)";
    struct Case {
        const char* scale;
        const char* orientation;
        bool flipped;
    } cases[] = {{"1", "rightHanded", false}, {"-1", "rightHanded", true}, {"1", "leftHanded", true},
                 {"-1", "leftHanded", false}};
    // Z up at one meter per unit, so the only axis change is the engine remap.
    std::string text = "#usda 1.0\n(\n upAxis = \"Z\"\n metersPerUnit = 1\n)\n";
    char buffer[1024];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(buffer, sizeof(buffer), prim, ("M" + std::to_string(i)).c_str(), cases[i].scale,
                      cases[i].orientation);
        text += buffer;
    }
    write("w.usda", text);
    ASSERT_TRUE(import("w.usda"));
    // Four prims with one triangle each give 12 indices. Triangle i belongs to prim Mi.
    ASSERT_EQ(mesh.indices.size(), 12u);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // A mirror turns the authored normal (+z, engine +y) around, a flip turns it back.
        float authoredSide = cases[i].scale[0] == '-' ? -1.0f : 1.0f;
        float expected = cases[i].flipped ? -authoredSide : authoredSide;
        // The authored triangle turns counterclockwise about +z, which is engine +y (axis 1). Case
        // 1 shows the rule: the mirror alone would send the normal to −y, the index flip restores
        // +y, so expected is +1.
        EXPECT_GT(winding(i, 1) * expected, 0.0f);
    }
}

TEST_F(UsdMeshImport, MaterialsGetOneSlotEachAndSubsetsOverrideThePrimsBinding) {
    // The subset's indices include 9 and −2, which lie outside One's three faces. Only face 1
    // moves to B. Hidden is invisible and Guide has guide purpose.
    write("m.usda", R"(#usda 1.0
(
    metersPerUnit = 1
)
def Scope "Looks"
{
    def Material "A" {}
    def Material "B" {}
    def Material "Broken" {}
}
def Mesh "One" (prepend apiSchemas = ["MaterialBindingAPI"])
{
    int[] faceVertexCounts = [3, 3, 3]
    int[] faceVertexIndices = [0, 1, 2, 0, 2, 3, 0, 3, 1]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 1)]
    rel material:binding = </Looks/A>
    def GeomSubset "Part" (prepend apiSchemas = ["MaterialBindingAPI"])
    {
        uniform token elementType = "face"
        uniform token familyName = "materialBind"
        int[] indices = [1, 9, -2]
        rel material:binding = </Looks/B>
    }
}
def Mesh "Two" (prepend apiSchemas = ["MaterialBindingAPI"])
{
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0)]
    rel material:binding = </Looks/A>
}
def Mesh "Three" (prepend apiSchemas = ["MaterialBindingAPI"])
{
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0)]
    rel material:binding = </Looks/Broken>
}
def Mesh "Hidden"
{
    token visibility = "invisible"
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0)]
}
def Mesh "Guide"
{
    uniform token purpose = "guide"
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0)]
}
)");
    ASSERT_TRUE(import("m.usda"));
    // B is met first (the subset), then A, then Broken falls to the default.
    EXPECT_EQ(requests.names, (std::vector<std::string>{"m.usda#/Looks/B", "m.usda#/Looks/A", "m.usda#/Looks/Broken"}));
    ASSERT_EQ(mesh.materials.size(), 3u);
    // Broken's request returned 0, so its slot takes the fallback 7.
    EXPECT_EQ(mesh.materials[2], 7u);
    ASSERT_EQ(mesh.subMeshes.size(), 3u);
    EXPECT_EQ(mesh.subMeshes[0].triangleCount, 1u);  // B: face 1 of One
    EXPECT_EQ(mesh.subMeshes[1].triangleCount, 3u);  // A: faces 0 and 2 of One, and Two
    EXPECT_EQ(mesh.subMeshes[2].triangleCount, 1u);  // default: Three
    // Sub-meshes are contiguous ranges in slot order: B covers [0,1), A covers [1,4) and the
    // default covers [4,5).
    EXPECT_EQ(mesh.subMeshes[1].firstTriangle, 1u);
    EXPECT_EQ(mesh.subMeshes[2].endTriangle, 5u);
    // 15 indices make 5 triangles: 3 from One, 1 from Two and 1 from Three. Hidden and Guide add
    // none.
    EXPECT_EQ(mesh.indices.size(), 15u);
    // No prim authored normals: every vertex gets a computed one.
    EXPECT_TRUE(log->has("Some meshes had no usable normals, generating fallback normals."));
    for (uint32_t i = 0; i < mesh.vertices.size(); ++i) {
        float3 n = mesh.vertices[i].normal;
        // A squared length above 0.5 shows each generated normal is non-zero.
        EXPECT_GT(n.x * n.x + n.y * n.y + n.z * n.z, 0.5f) << i;
    }
}

// Points, counts and indices are read as typed arrays (float3 of any role,
// int): a value of another type leaves the prim without geometry.
TEST_F(UsdMeshImport, OnlyTypedArraysAreGeometry) {
    struct Case {
        const char* name;
        const char* points;
        const char* counts;
        const char* indices;
        bool geometry;
    } cases[] = {
        {"Point3f", "point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]", "int[]", "int[]", true},
        {"Color3f", "color3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]", "int[]", "int[]", true},
        {"Point3d", "point3d[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]", "int[]", "int[]", false},
        {"Double3", "double3[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]", "int[]", "int[]", false},
        {"Single", "point3f points = (0, 0, 0)", "int[]", "int[]", false},
        {"Int64Counts", "point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]", "int64[]", "int[]", false},
        {"UnsignedIndices", "point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]", "int[]", "uint[]", false},
    };
    // Each case becomes one prim, and only the value types of points, counts and indices change
    // between them.
    std::string text = "#usda 1.0\n";
    for (const Case& c : cases)
        text += std::string("def Mesh \"") + c.name + "\" {\n    " + c.points + "\n    " + c.counts +
                " faceVertexCounts = [3]\n    " + c.indices + " faceVertexIndices = [0, 1, 2]\n}\n";
    write("typed.usda", text);
    ASSERT_TRUE(import("typed.usda"));
    // Only Point3f and Color3f yield a triangle each, so 6 indices.
    EXPECT_EQ(mesh.indices.size(), 6u);
    for (const Case& c : cases)
        EXPECT_EQ(log->has(std::string("Mesh /") + c.name + " has no geometry, skipping it."), !c.geometry) << c.name;
}

TEST_F(UsdMeshImport, BrokenTopologyAndEmptyStagesAreReported) {
    write("t.usda", R"(#usda 1.0
def Mesh "Short"
{
    int[] faceVertexCounts = [3, 4]
    int[] faceVertexIndices = [0, 1, 2, 0, 1]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0)]
}
def Mesh "Empty"
{
    int[] faceVertexCounts = [3]
}
)");
    ASSERT_TRUE(import("t.usda"));
    // Only the first face fits inside the 5 indices (3 + 4 would need 7), so 3 indices remain.
    EXPECT_EQ(mesh.indices.size(), 3u);
    EXPECT_TRUE(log->has("Mesh 0 has inconsistent face topology, truncating it."));
    EXPECT_TRUE(log->has("Mesh /Empty has no geometry, skipping it."));

    write("none.usda", "#usda 1.0\ndef Xform \"Nothing\" {}\n");
    // A separate mesh, so the failure is checked against a fresh asset.
    MeshAsset empty(memory_globals::system_allocator());
    stage = open_usd_stage(dir.file("none.usda").c_str());
    ASSERT_TRUE(stage);
    // A stage whose only prim is an Xform has nothing renderable and returns InvalidData.
    EXPECT_EQ(import_usd_stage_mesh(*stage, dir.path.c_str(), false, requests.table(), empty),
              EAssetResult::InvalidData);
    EXPECT_TRUE(log->has("Stage in " + dir.path + " contains no renderable mesh."));

    // A stage that cannot be opened is a warning.
    EXPECT_FALSE(open_usd_stage(dir.file("missing.usda").c_str()));
    bool warned = false;
    // Checks the level, the tag and the exact text, not only the text.
    for (const test::LoggedLine& line : log->lines)
        warned = warned || (line.level == LOG_WARNING && line.tag == "ASSETDB" &&
                            line.text == "Failed to open USD stage: " + dir.file("missing.usda"));
    EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace qel

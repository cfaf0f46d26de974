// Binary STL: the size rule, refusal of ASCII files, one vertex per facet corner
// and the two axis mappings; real files from other tools.
#include "importer_test_env.h"
#include "importers/stl_importer.h"

namespace importer_test {
namespace {

using qel::float3;

// Shared facet with normal +Z. Its last z is 10, not 9, so the three corners are not collinear.
// With convert on, (1, 2, 3) comes out as (2, 3, 1); with it off, as (-3, 2, 1).
const Facet kFacet = {{0, 0, 1}, {{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}};

struct SizeCase {
    const char* name;
    std::string bytes;
    const char* message;  // part of the logged reason; null when the file loads
};

TEST_F(ImporterTest, StlSizeRulesDecideWhatLoads) {
    std::string overflow = stl_bytes({kFacet});
    // 84 + 50 * 0xFFFFFFFF wraps to 34 in 32 bits; the file must still be refused.
    overflow.replace(80, 4, std::string("\xFF\xFF\xFF\xFF", 4));
    // Only the header and the count, padded below to 88 bytes so the real size equals the wrapped
    // 32-bit sum. Only a size check done in 64 bits refuses it, and the expected message shows
    // 4294967384, which is 2^32 + 88.
    std::string wrapped(84, '\0');
    const uint32_t n = 0x051EB852u;  // 50 * n = 2^32 + 4: 84 + 50n wraps to 88 in 32 bits
    std::memcpy(wrapped.data() + 80, &n, 4);
    wrapped.resize(88, '\0');
    // A binary file must be exactly 84 + 50 * count bytes. One facet gives 134, so one extra byte
    // gives 135, and 83 bytes cannot hold the header and count. A binary header that starts with
    // "solid" still loads, while real ASCII text is refused.
    const std::vector<SizeCase> cases = {
        {"short", std::string(83, '\0'), "Invalid STL data in file"},
        {"no_facets", stl_bytes({}), "STL file contains no triangles"},
        {"one_facet", stl_bytes({kFacet}), nullptr},
        {"trailing_byte", stl_bytes({kFacet}) + "x", "STL file size unexpected (135 instead of 134)"},
        {"count_too_large", overflow, "STL file size unexpected"},
        {"count_wraps_32_bits", wrapped, "STL file size unexpected (88 instead of 4294967384)"},
        {"binary_solid_header", stl_bytes({kFacet}, "solid made by an exporter"), nullptr},
        {"ascii", "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\n"
                  "endfacet\nendsolid t\n",
         "ASCII STL is not supported"},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that contains() only sees what this load logged.
        log.clear();
        const std::string path = dir.file(std::string(c.name) + ".stl");
        write_file(path, c.bytes);
        const qel::MeshAsset* mesh = load_mesh(path);
        // A file that loads yields one submesh whose material is the default one.
        if (!c.message) {
            ASSERT_NE(mesh, nullptr);
            EXPECT_EQ(mesh->subMeshes.size(), 1u);
            EXPECT_EQ(uri_of(mesh->materials[0]), "default");
            continue;
        }
        // A refused file leaves no mesh, a record with result InvalidData and no decoded data in
        // the record's params.
        EXPECT_EQ(mesh, nullptr);
        EXPECT_EQ(record(lastRef)->result, EAssetResult::InvalidData);
        EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines[0].text);
        EXPECT_EQ(record(lastRef)->params.data, nullptr);
    }
}

TEST_F(ImporterTest, StlFacetsKeepTheirOwnVerticesInBothAxisMappings) {
    // Shares the edge (1, 2, 3)-(7, 8, 10) with kFacet, so a shared vertex would be possible.
    const Facet second = {{-1, 0, 0}, {{1, 2, 3}, {7, 8, 10}, {0, 0, 0}}};
    const std::string path = dir.file("two.stl");
    write_file(path, stl_bytes({kFacet, second}));
    // The bytes are parsed directly, so this test calls parse_stl_bytes and import_stl_mesh itself
    // instead of going through load_mesh.
    const std::string text = read_file(path);
    std::vector<uint8_t> bytes(text.begin(), text.end());

    struct AxisCase {
        bool convert;
        float3 firstPosition;
        float3 normal;
    };
    for (const AxisCase& c : {AxisCase{true, float3(2, 3, 1), float3(0, 1, 0)},
                              AxisCase{false, float3(-3, 2, 1), float3(-1, 0, 0)}}) {
        SCOPED_TRACE(c.convert);
        // The triangle list is allocated from the database allocator and passed in as data with
        // its size. import_stl_mesh hands back a MeshAsset through the same data pointer.
        qel::Vector<qel::StlTriangle>* triangles =
            db().allocator()->make_new<qel::Vector<qel::StlTriangle>>(db().allocator());
        ASSERT_EQ(qel::parse_stl_bytes(bytes.data(), bytes.size(), "two.stl", *triangles), EAssetResult::Success);
        uint32_t size = sizeof(*triangles);
        void* data = triangles;
        ASSERT_EQ(qel::import_stl_mesh("two.stl", "", c.convert, size, data), EAssetResult::Success);
        auto* mesh = static_cast<qel::MeshAsset*>(data);
        ASSERT_EQ(mesh->vertices.size(), 6u);  // the shared edge is not shared
        for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(mesh->indices[i], i);
        EXPECT_TRUE(near3(mesh->vertices[0].position, c.firstPosition));
        EXPECT_TRUE(near3(mesh->vertices[1].normal, c.normal));
        // The second corner carries u = 1 and the third carries v = 1.
        EXPECT_TRUE(near(mesh->vertices[1].uv.x, 1.0f) && near(mesh->vertices[2].uv.y, 1.0f));
        EXPECT_EQ(mesh->subMeshes[0].triangleCount, 2u);
        // Each iteration frees its mesh through the allocator stored in it and releases the
        // default material by its ref.
        mesh->allocator->make_delete(mesh);
        db().release(qel::make_asset_ref("default", EAssetType::Material), true);
    }
}

TEST_F(ImporterTest, StlConvertAxisFlagReachesTheImporter) {
    const std::string path = dir.file("flags.stl");
    write_file(path, stl_bytes({kFacet}));
    // The flag passed through load_mesh must give the converted mapping, under which kFacet's (1,
    // 2, 3) becomes (2, 3, 1).
    const qel::MeshAsset* converted = load_mesh(path, qel::asset_flags::kMeshConvertAxis);
    ASSERT_NE(converted, nullptr);
    // After meshlet packing the first index still names the first corner's vertex.
    bool found = false;
    // Any vertex at (2, 3, 1) passes, so the check does not depend on where packing places that
    // vertex.
    for (const qel::MeshVertex& v : converted->vertices) found = found || near3(v.position, float3(2, 3, 1));
    EXPECT_TRUE(found);
}

TEST_F(ImporterTest, StlFilesFromOtherToolsLoadAndAsciiOnesAreRefused) {
    struct RealCase {
        const char* file;
        uint32_t facets;  // 0: refused as ASCII
    };
    for (const RealCase& c : {RealCase{"STL/Spider_binary.stl", 1368}, RealCase{"STL/Wuson.stl", 3732},
                              RealCase{"STL/3DSMaxExport.STL", 2000}, RealCase{"STL/triangle.stl", 0},
                              RealCase{"STL/Spider_ascii.stl", 0}}) {
        SCOPED_TRACE(c.file);
        const std::string path = assimp_model(c.file);
        ASSERT_TRUE(qel::path_exists(path.c_str())) << "tools/setup.sh installs assimp-testmodels";
        log.clear();
        const qel::MeshAsset* mesh = load_mesh(path);
        // A facet count of 0 marks the two ASCII files, which must be refused with the ASCII
        // message.
        if (c.facets == 0) {
            EXPECT_EQ(mesh, nullptr);
            EXPECT_TRUE(log.contains("ASCII STL is not supported"));
            continue;
        }
        ASSERT_NE(mesh, nullptr);
        uint32_t triangles = 0;
        // Triangles are summed over every submesh, and the sum may exceed the file's facet count,
        // so only a lower bound is checked.
        for (const qel::SubMesh& s : mesh->subMeshes) triangles += s.triangleCount;
        EXPECT_GE(triangles, c.facets);  // meshlet slots, padded
    }
}

}  // namespace
}  // namespace importer_test

// Our importers against trimesh on the same files: triangle counts and the
// bounding box in the file's axes (ours mapped back from (-z, y, x)); and the
// OBJ debug writer's output as trimesh reads it.
#include <cstdio>
#include <map>

#include "importer_test_env.h"
#include "importers/obj_importer.h"
#include "processing/vertex_packing.h"

namespace importer_test {
namespace {

// Trimesh's answer for one file: its face count and, for each file axis, the lowest and highest
// coordinate. A key missing from its line leaves zeros.
struct OracleResult {
    uint32_t faces = 0;
    double lo[3] = {0, 0, 0};
    double hi[3] = {0, 0, 0};
};

// Parses the three bracketed numbers that follow key into out. When key is absent, out keeps what
// it held.
void read_triple(const std::string& line, const char* key, double* out) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return;
    std::sscanf(line.c_str() + at + std::strlen(key), " [%lf, %lf, %lf]", &out[0], &out[1], &out[2]);
}

// The lines that a script of this folder prints under the reference tools' python.
std::vector<std::string> run_reference_script(const char* script, const std::vector<std::string>& files) {
    // Each file is wrapped in single quotes so that a path with spaces reaches the script as one
    // argument.
    std::string command = std::string(QEL_REFERENCE_PYTHON) + " " + QEL_SOURCE_DIR + "/tests/importers/" + script;
    for (const std::string& f : files) command += " '" + f + "'";
    std::vector<std::string> lines;
    // Stderr is discarded, so only the script's printed lines come back. If the pipe cannot open,
    // the empty result makes the callers' size assertions fail.
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return lines;
    // Each entry keeps its newline, and a line longer than 4095 characters arrives as several
    // entries.
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe)) lines.push_back(buffer);
    pclose(pipe);
    return lines;
}

// Maps each path the script prints to its parsed result. A file the script prints nothing for is
// absent from the map, which the test detects by comparing sizes.
std::map<std::string, OracleResult> run_trimesh(const std::vector<std::string>& files) {
    std::map<std::string, OracleResult> out;
    for (const std::string& line : run_reference_script("trimesh_counts.py", files)) {
        const size_t p = line.find("\"path\": \"");
        if (p == std::string::npos) continue;
        // 9 is the length of "path": " plus its opening quote, so the substring starts at the
        // path's first character and stops before its closing quote.
        const std::string path = line.substr(p + 9, line.find('"', p + 9) - p - 9);
        OracleResult r;
        // The offset 8 skips "faces": to reach the number.
        std::sscanf(line.c_str() + line.find("\"faces\":") + 8, "%u", &r.faces);
        read_triple(line, "\"lo\":", r.lo);
        read_triple(line, "\"hi\":", r.hi);
        // Keyed by the path exactly as printed, so oracle.at(file) needs the script to echo its
        // arguments unchanged.
        out[path] = r;
    }
    return out;
}

TEST_F(ImporterTest, CountsAndBoundsAgreeWithTrimesh) {
    const std::string grid = dir.file("grid.glb");
    // Writes grid.glb with the benchmark generator, passing 12, and requires the command to exit
    // with 0.
    ASSERT_EQ(std::system(("python3 " + std::string(QEL_SOURCE_DIR) + "/benchmarks/importers/make_gltf_grid.py 12 " + grid).c_str()), 0);
    const std::vector<std::string> files = {assimp_model("STL/Spider_binary.stl"), assimp_model("STL/Wuson.stl"),
                                            assimp_model("OBJ/spider.obj"),        assimp_model("OBJ/box.obj"),
                                            assimp_model("glTF2/BoxTextured-glTF/BoxTextured.gltf"),
                                            assimp_model("glTF2/BoxTextured-glTF-Binary/BoxTextured.glb"),
                                            grid};
    const std::map<std::string, OracleResult> oracle = run_trimesh(files);
    ASSERT_EQ(oracle.size(), files.size()) << "tools/setup.sh installs trimesh into .deps/venv";
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const qel::MeshAsset* mesh = import_only(file);
        ASSERT_NE(mesh, nullptr);
        uint32_t triangles = 0;
        for (const qel::SubMesh& s : mesh->subMeshes) triangles += s.triangleCount;
        const OracleResult& expected = oracle.at(file);
        EXPECT_EQ(triangles, expected.faces);
        double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
        // Only vertices reached through the index list count, so vertices that no triangle uses do
        // not widen the box.
        for (uint32_t index : mesh->indices) {
            const qel::float3 p = mesh->vertices[index].position;
            // Inverts the import's (x, y, z) -> (-z, y, x). A file point (1, 2, 3) is stored as
            // (-3, 2, 1) and comes back here as (1, 2, 3).
            const double file[3] = {p.z, p.y, -p.x};
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], file[k]);
                hi[k] = std::max(hi[k], file[k]);
            }
        }
        for (int k = 0; k < 3; ++k) {
            // Scaled by the oracle's extent on this axis: an extent of 10 gives 1e-4 * 11 =
            // 1.1e-3.
            const double tolerance = 1e-4 * (1.0 + std::fabs(expected.hi[k] - expected.lo[k]));
            EXPECT_NEAR(lo[k], expected.lo[k], tolerance) << "axis " << k;
            EXPECT_NEAR(hi[k], expected.hi[k], tolerance) << "axis " << k;
        }
    }
}

// The debug writer's points and triangles, read back by trimesh: positions as
// stored (no axis mapping), colour bytes exact, faces in order.
TEST_F(ImporterTest, ObjPointsReadBackInTrimesh) {
    struct Point {
        qel::float3 position;
        uint8_t rgb[3];
    };
    // Coordinates such as 0.125, -2.5 and 10.75 are exact binary floats, and the colours include
    // 0, 128 and 255. So positions are matched to 1e-6 and colour bytes exactly.
    const Point points[4] = {{{0.125f, -2.5f, 10.75f}, {255, 0, 2}},
                             {{1.0f, 0.0f, -0.5f}, {0, 128, 255}},
                             {{-3.25f, 4.0f, 0.0f}, {17, 64, 1}},
                             {{2.0f, 2.0f, 2.0f}, {200, 201, 202}}};
    const uint32_t indices[6] = {0, 1, 2, 1, 3, 2};
    qel::MeshAsset mesh(qel::memory_globals::system_allocator());
    for (const Point& p : points) {
        qel::MeshVertex v{};
        v.position = p.position;
        // Each byte goes to a 0..1 float and back through float4_to_rgba8, and the readback below
        // expects the original byte.
        v.color = qel::float4_to_rgba8(qel::float4(p.rgb[0] / 255.0f, p.rgb[1] / 255.0f, p.rgb[2] / 255.0f, 1.0f));
        ASSERT_TRUE(mesh.vertices.push_back(v));
    }
    for (uint32_t i : indices) ASSERT_TRUE(mesh.indices.push_back(i));

    // The writer places its file at the prefix joined with the name, which gives the
    // dump_points.obj path read next.
    ASSERT_TRUE(qel::write_obj_points("points.obj", (dir.path + "/dump_").c_str(), mesh));
    const std::vector<std::string> lines = run_reference_script("trimesh_obj_readback.py", {dir.file("dump_points.obj")});
    // Four vertex lines followed by two face lines.
    ASSERT_EQ(lines.size(), 6u) << "tools/setup.sh installs trimesh into .deps/venv";
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        float x = 0, y = 0, z = 0;
        int rgba[4] = {0, 0, 0, 0};
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "v %f %f %f %d %d %d %d", &x, &y, &z, &rgba[0], &rgba[1], &rgba[2],
                              &rgba[3]),
                  7)
            << lines[i];
        EXPECT_TRUE(near3(qel::float3(x, y, z), points[i].position, 1e-6f));
        // Alpha is parsed but never compared.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(rgba[k], points[i].rgb[k]) << "channel " << k;
    }
    for (uint32_t t = 0; t < 2; ++t) {
        int a = -1, b = -1, c = -1;
        ASSERT_EQ(std::sscanf(lines[4 + t].c_str(), "f %d %d %d", &a, &b, &c), 3) << lines[4 + t];
        // Face numbers are compared with the stored indices unchanged, so the readback must print
        // them zero-based.
        EXPECT_EQ(a, static_cast<int>(indices[3 * t]));
        EXPECT_EQ(b, static_cast<int>(indices[3 * t + 1]));
        EXPECT_EQ(c, static_cast<int>(indices[3 * t + 2]));
    }
}

}  // namespace
}  // namespace importer_test

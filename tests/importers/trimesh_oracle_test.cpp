// Our importers against trimesh on the same files: triangle counts and the
// bounding box in the file's axes (ours mapped back from (-z, y, x)).
#include <cstdio>
#include <map>

#include "importer_test_env.h"

namespace importer_test {
namespace {

struct OracleResult {
    uint32_t faces = 0;
    double lo[3] = {0, 0, 0};
    double hi[3] = {0, 0, 0};
};

void read_triple(const std::string& line, const char* key, double* out) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return;
    std::sscanf(line.c_str() + at + std::strlen(key), " [%lf, %lf, %lf]", &out[0], &out[1], &out[2]);
}

std::map<std::string, OracleResult> run_trimesh(const std::vector<std::string>& files) {
    std::string command = std::string(QEL_REFERENCE_PYTHON) + " " + QEL_SOURCE_DIR + "/tests/importers/trimesh_counts.py";
    for (const std::string& f : files) command += " '" + f + "'";
    std::map<std::string, OracleResult> out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe)) {
        const std::string line = buffer;
        const size_t p = line.find("\"path\": \"");
        if (p == std::string::npos) continue;
        const std::string path = line.substr(p + 9, line.find('"', p + 9) - p - 9);
        OracleResult r;
        std::sscanf(line.c_str() + line.find("\"faces\":") + 8, "%u", &r.faces);
        read_triple(line, "\"lo\":", r.lo);
        read_triple(line, "\"hi\":", r.hi);
        out[path] = r;
    }
    pclose(pipe);
    return out;
}

TEST_F(ImporterTest, CountsAndBoundsAgreeWithTrimesh) {
    const std::string grid = dir.file("grid.glb");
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
        for (uint32_t index : mesh->indices) {
            const qel::float3 p = mesh->vertices[index].position;
            const double file[3] = {p.z, p.y, -p.x};
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], file[k]);
                hi[k] = std::max(hi[k], file[k]);
            }
        }
        for (int k = 0; k < 3; ++k) {
            const double tolerance = 1e-4 * (1.0 + std::fabs(expected.hi[k] - expected.lo[k]));
            EXPECT_NEAR(lo[k], expected.lo[k], tolerance) << "axis " << k;
            EXPECT_NEAR(hi[k], expected.hi[k], tolerance) << "axis " << k;
        }
    }
}

}  // namespace
}  // namespace importer_test

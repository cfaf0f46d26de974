#pragma once
// Small model files written by the tests: one 16 x 16 grid as OBJ, glTF with
// its .bin, binary STL and USDA, and a PLY field of 300 gaussian splats, each
// with a scene file that frames it for one camera.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace qel::test::grid_files {

constexpr int kCells = 16;
constexpr int kSide = kCells + 1;

struct Point {
    float x, y, z;
};

// Corners over [-1, 1]^2 in the xy plane, domed towards +z so that the sun shades them apart.
inline Point corner(int i, int j) {
    const float x = -1.0f + 2.0f * float(i) / kCells, y = -1.0f + 2.0f * float(j) / kCells;
    return {x, y, 0.4f * (1.0f - x * x) * (1.0f - y * y)};
}
inline int index(int i, int j) { return j * kSide + i; }

// Each cell's corners counter-clockwise seen from +z.
inline std::vector<int> quads() {
    std::vector<int> out;
    for (int j = 0; j < kCells; ++j)
        for (int i = 0; i < kCells; ++i)
            for (int c : {index(i, j), index(i + 1, j), index(i + 1, j + 1), index(i, j + 1)}) out.push_back(c);
    return out;
}
inline std::vector<int> triangles() {
    const std::vector<int> q = quads();
    std::vector<int> out;
    for (size_t k = 0; k < q.size(); k += 4)
        for (int c : {q[k], q[k + 1], q[k + 2], q[k], q[k + 2], q[k + 3]}) out.push_back(c);
    return out;
}
inline std::vector<Point> corners() {
    std::vector<Point> out;
    for (int j = 0; j < kSide; ++j)
        for (int i = 0; i < kSide; ++i) out.push_back(corner(i, j));
    return out;
}

inline void write_bytes(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}
inline void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, text.data(), text.size());
}
template <typename T>
void append(std::string& bytes, const T& value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
}
inline std::string number(float v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", v);
    return text;
}

// Quads, as OBJ readers triangulate them.
inline void write_obj(const std::string& path) {
    std::string text;
    for (const Point& p : corners()) text += "v " + number(p.x) + " " + number(p.y) + " " + number(p.z) + "\n";
    const std::vector<int> q = quads();
    for (size_t k = 0; k < q.size(); k += 4)
        text += "f " + std::to_string(q[k] + 1) + " " + std::to_string(q[k + 1] + 1) + " " +
                std::to_string(q[k + 2] + 1) + " " + std::to_string(q[k + 3] + 1) + "\n";
    write_text(path, text);
}

// `name`.gltf with positions and 16-bit indices in `name`.bin beside it.
inline void write_gltf(const std::string& dir, const std::string& name) {
    std::string bin;
    Point lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
    for (const Point& p : corners()) {
        append(bin, p);
        lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
        hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
    }
    const size_t positionBytes = bin.size();
    const std::vector<int> t = triangles();
    for (int c : t) append(bin, static_cast<uint16_t>(c));
    write_bytes(dir + "/" + name + ".bin", bin.data(), bin.size());
    const std::string vertices = std::to_string(kSide * kSide), indices = std::to_string(t.size());
    write_text(dir + "/" + name + ".gltf",
               R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
  "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1, "mode": 4}]}],
  "buffers": [{"uri": ")" + name + R"(.bin", "byteLength": )" + std::to_string(bin.size()) + R"(}],
  "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": )" + std::to_string(positionBytes) +
                   R"(, "target": 34962},
                  {"buffer": 0, "byteOffset": )" + std::to_string(positionBytes) + R"(, "byteLength": )" +
                   std::to_string(bin.size() - positionBytes) + R"(, "target": 34963}],
  "accessors": [{"bufferView": 0, "componentType": 5126, "count": )" + vertices + R"(, "type": "VEC3",
                 "min": [)" + number(lo.x) + ", " + number(lo.y) + ", " + number(lo.z) + R"(],
                 "max": [)" + number(hi.x) + ", " + number(hi.y) + ", " + number(hi.z) + R"(]},
                {"bufferView": 1, "componentType": 5123, "count": )" + indices + R"(, "type": "SCALAR"}]})");
}

inline void write_binary_stl(const std::string& path) {
    std::string bytes(80, ' ');
    bytes.replace(0, 8, "grid 16 ");  // a binary header must not start with "solid"
    const std::vector<Point> p = corners();
    const std::vector<int> t = triangles();
    append(bytes, static_cast<uint32_t>(t.size() / 3));
    for (size_t k = 0; k < t.size(); k += 3) {
        const Point a = p[t[k]], b = p[t[k + 1]], c = p[t[k + 2]];
        const Point u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
        Point n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
        const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        n = {n.x / length, n.y / length, n.z / length};
        for (const Point& q : {n, a, b, c}) append(bytes, q);
        append(bytes, static_cast<uint16_t>(0));
    }
    write_bytes(path, bytes.data(), bytes.size());
}

inline void write_usda(const std::string& path) {
    std::string counts, indices, points;
    const std::vector<int> q = quads();
    for (size_t k = 0; k < q.size(); ++k) {
        if (k % 4 == 0) counts += std::string(counts.empty() ? "" : ", ") + "4";
        indices += std::string(k ? ", " : "") + std::to_string(q[k]);
    }
    for (const Point& p : corners())
        points += std::string(points.empty() ? "" : ", ") + "(" + number(p.x) + ", " + number(p.y) + ", " +
                  number(p.z) + ")";
    write_text(path, "#usda 1.0\n(\n    defaultPrim = \"Grid\"\n    metersPerUnit = 1\n    upAxis = \"Y\"\n)\n\n"
                     "def Mesh \"Grid\"\n{\n    int[] faceVertexCounts = [" + counts +
                         "]\n    int[] faceVertexIndices = [" + indices + "]\n    point3f[] points = [" + points +
                         "]\n    uniform token subdivisionScheme = \"none\"\n}\n");
}

// 20 x 15 splats over the same square, little-endian binary, coloured by
// place. Splat files are Z-up with file (x, y, z) landing on engine (y, z, x):
// the field lies in the file's yz plane to face the camera.
inline void write_splat_ply(const std::string& path) {
    constexpr int kColumns = 20, kRows = 15;
    std::string bytes = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(kColumns * kRows) +
                        "\n";
    for (const char* name : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2",
                             "rot_0", "rot_1", "rot_2", "rot_3"})
        bytes += std::string("property float ") + name + "\n";
    bytes += "end_header\n";
    for (int j = 0; j < kRows; ++j) {
        for (int i = 0; i < kColumns; ++i) {
            const float u = float(i) / (kColumns - 1), v = float(j) / (kRows - 1);
            const float values[14] = {0.0f, -1.0f + 2.0f * u, -0.75f + 1.5f * v,
                                      2.0f * u - 1.0f, 2.0f * v - 1.0f, 0.5f,  // spherical-harmonic DC terms
                                      3.0f,                                   // opacity before its sigmoid
                                      -4.0f, -2.8f, -2.8f,                    // log scales
                                      1.0f, 0.0f, 0.0f, 0.0f};
            for (float value : values) append(bytes, value);
        }
    }
    write_bytes(path, bytes.data(), bytes.size());
}

// A scene over `dir`/assets with the given instances and light fields (JSON
// objects, comma-separated), a sun and one 48 x 32 camera looking down -z at the grid.
inline std::string write_scene(const std::string& dir, const std::string& name, const std::string& instances,
                               const std::string& lightFields) {
    const std::string path = dir + "/" + name + ".json";
    write_text(path, R"({"version": 1, "asset_root_path": "assets",
  "instance_array": [)" + instances + R"(],
  "light_field_array": [)" + lightFields + R"(],
  "light_array": [{"uuid": 20, "type": "directional", "direction": [0.4, -0.5, -1], "intensity": 3}],
  "camera_array": [{"uuid": 40, "position": [0, 0, 4.4], "resolution": [48, 32]}]})");
    return path;
}
// A quarter turn about +y undoes the import's turn of file +z to engine -x: the grid faces the camera.
inline std::string mesh_instance(const std::string& uri, float x = 0.0f) {
    return R"({"uuid": 1, "instance_type": "mesh", "uri": ")" + uri + R"(", "position": [)" + number(x) +
           R"(, 0, 0], "rotation": [0, 0.7071068, 0, 0.7071068]})";
}
inline std::string splat_field(const std::string& uri, float x = 0.0f) {
    return R"({"uuid": 50, "type": "gaussian_field", "uri": ")" + uri + R"(", "position": [)" + number(x) +
           R"(, 0, 0.5]})";
}

}  // namespace qel::test::grid_files

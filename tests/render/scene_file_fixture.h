#pragma once
// A scene file over real files of every kind the GPU scene takes: box, sphere
// and plane primitives, a glTF model (the glTF sample box from Debian's
// assimp-testmodels), an OBJ with its material file, a URDF robot (the double
// pendulum of PyPI's example-robot-data), three kinds of light, an HDR
// environment map, two cameras (one with a camera profile, lens distortion and
// a lookup table), a splat field and keyframe animation of the sphere and the
// OBJ quad.
// The values written here are the ones the tests expect back.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "processing/image_writer.h"

namespace qel::test {

struct SceneFileValues {
    // Mesh-instance entities: the robot's three links (its sub-scene comes
    // first in the file), then the other instances in file order.
    static constexpr uint32_t kRobotEntity = 0;
    static constexpr uint32_t kBoxEntity = 3;
    static constexpr uint32_t kSphereEntity = 4;
    static constexpr uint32_t kPlaneEntity = 5;
    static constexpr uint32_t kModelEntity = 6;
    static constexpr uint32_t kObjEntity = 7;
    static constexpr uint32_t kEntityCount = 8;
    static constexpr float kBox[3] = {0, 0, 0};
    static constexpr float kSphere[3] = {3, 0, 0};
    static constexpr float kPlane[3] = {0, -2, 0};
    static constexpr float kModel[3] = {-3, 0, 0};
    static constexpr float kObj[3] = {0, 0, -6};
    static constexpr float kRobot[3] = {6, -1, 0};
    static constexpr float kRobotScale = 10.0f;
    // Keyframes, one every 10 ms: the sphere's y and the OBJ quad's z.
    static constexpr float kSphereKeyY[3] = {0.0f, 2.0f, 4.0f};
    static constexpr float kObjKeyZ[3] = {-6.0f, -6.0f, -8.0f};
};

inline std::string robot_package_dir() {
    return std::string(QEL_SOURCE_DIR) +
           "/.deps/venv/lib/python3.11/site-packages/cmeel.prefix/share/example-robot-data/robots/"
           "double_pendulum_description";
}
inline std::string gltf_sample_box() {
    return "/usr/share/assimp/models/glTF2/BoxTextured-glTF-Embedded/BoxTextured.gltf";
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Writes the scene and its files under `dir` (which exists); returns the scene
// file's path, or "" when a third-party file is missing.
inline std::string write_scene_files(const std::string& dir) {
    const std::string urdf = robot_package_dir() + "/urdf/double_pendulum.urdf";
    if (!std::ifstream(urdf) || !std::ifstream(gltf_sample_box())) return "";
    // The robot's package is copied under the scene's asset root: files the
    // scene names stay inside it.
    const std::string package = dir + "/assets/example-robot-data/robots";
    if (std::system(("mkdir -p '" + package + "' && cp -r '" + robot_package_dir() + "' '" + package + "/'").c_str()) !=
        0)
        return "";
    const std::string a = dir + "/assets/";
    {
        std::ifstream in(gltf_sample_box(), std::ios::binary);
        std::ofstream out(a + "box.gltf", std::ios::binary);
        out << in.rdbuf();
    }
    // A unit quad facing +z, two triangles, one material.
    write_text(a + "quad.obj",
               "mtllib quad.mtl\nv -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\nvn 0 0 1\nusemtl paint\n"
               "f 1//1 2//1 3//1\nf 1//1 3//1 4//1\n");
    write_text(a + "quad.mtl", "newmtl paint\nKd 0.2 0.4 0.6\n");
    // A 16 x 8 long-lat sky: brighter towards the top.
    std::vector<float> sky(16 * 8 * 3);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
            float* p = &sky[(y * 16 + x) * 3];
            p[0] = 0.2f + 0.1f * float(8 - y);
            p[1] = 0.3f + 0.1f * float(8 - y);
            p[2] = 1.0f + 0.25f * float(8 - y);
        }
    }
    if (!write_hdr((a + "sky.hdr").c_str(), 16, 8, 3, sky.data())) return "";
    write_text(a + "grade.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    write_text(a + "lens.json",
               "{\"version\": 1, \"lens\": {\"focal_length\": 20.784609, \"distortion\": {\"k1\": -0.1}}, "
               "\"sensor\": {\"height\": 24.0}, \"color_management\": {\"tone_mapper\": \"lut\", \"lut_uri\": "
               "\"grade.cube\"}}");
    write_text(a + "plant.ply",
               "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
               "property float f_dc_0\nproperty float f_dc_1\nproperty float f_dc_2\nproperty float opacity\n"
               "property float scale_0\nproperty float scale_1\nproperty float scale_2\nproperty float rot_0\n"
               "property float rot_1\nproperty float rot_2\nproperty float rot_3\nend_header\n"
               "0 0 0 0.5 0.5 0.5 1 -2 -2 -2 1 0 0 0\n1 0 0 0.1 0.2 0.3 0 -3 -3 -3 1 0 0 0\n");
    write_text(dir + "/scene.json", R"({"version": 1, "asset_root_path": "assets",
  "instance_array": [
    {"uuid": 6, "instance_type": "subscene", "uri": "example-robot-data/robots/double_pendulum_description/urdf/double_pendulum.urdf",
     "position": [6, -1, 0], "scale": [10, 10, 10]},
    {"uuid": 1, "instance_type": "primitive", "primitive_type": "box", "position": [0, 0, 0]},
    {"uuid": 2, "instance_type": "primitive", "primitive_type": "sphere", "position": [3, 0, 0]},
    {"uuid": 3, "instance_type": "primitive", "primitive_type": "plane", "position": [0, -2, 0],
     "material_override": {"metalness": 0.5}},
    {"uuid": 4, "instance_type": "mesh", "uri": "box.gltf", "position": [-3, 0, 0]},
    {"uuid": 5, "instance_type": "mesh", "uri": "quad.obj", "position": [0, 0, -6]}],
  "light_array": [
    {"uuid": 20, "type": "directional", "direction": [0, -2, 0], "color": [1, 0.5, 0.25], "intensity": 3},
    {"uuid": 21, "type": "point", "position": [1, 4, 2], "range": 12, "color": [1, 1, 1], "intensity": 40,
     "shadow": false},
    {"uuid": 22, "type": "area", "position": [0, 5, 0], "rotation": [0, 0, 0, 1], "range": 8, "intensity": 2}],
  "environment_map_array": [{"uuid": 30, "texture": "sky.hdr", "layout": "long_lat", "rotation": 30,
                             "multiplier": 2, "tint": [1, 0.5, 0.25]}],
  "camera_array": [
    {"uuid": 40, "position": [0, 1, 10], "resolution": [320, 240]},
    {"uuid": 41, "position": [0, 2, 12], "resolution": [640, 360], "camera_profile": "lens.json",
     "anti_aliasing": "fxaa"}],
  "light_field_array": [{"uuid": 50, "type": "gaussian_field", "uri": "plant.ply", "position": [0, 3, -3],
                         "scale": [2, 2, 2]}],
  "animation_array": [{"uuid": 60, "target_uuid": 2, "type": "transform", "frame_array": [
    {"time_stamp": 0, "position": [3, 0, 0], "rotation": [0, 0, 0, 1]},
    {"time_stamp": 0.01, "position": [3, 2, 0], "rotation": [0, 0, 0, 1]},
    {"time_stamp": 0.02, "position": [3, 4, 0], "rotation": [0, 0, 0, 1]}]},
    {"uuid": 61, "target_uuid": 5, "type": "transform", "frame_array": [
    {"time_stamp": 0, "position": [0, 0, -6], "rotation": [0, 0, 0, 1]},
    {"time_stamp": 0.01, "position": [0, 0, -6], "rotation": [0, 0, 0, 1]},
    {"time_stamp": 0.02, "position": [0, 0, -8], "rotation": [0, 0, 0, 1]}]}]})");
    return dir + "/scene.json";
}

}  // namespace qel::test

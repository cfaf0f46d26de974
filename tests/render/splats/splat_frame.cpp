// Renders one frame of a small scene through the rendering server (validation
// layer on) for the splat and light-field tests, which compare it with
// references of their own. Arguments are key=value:
//   out=<file>     the frame as raw RGBA8 (sRGB), rows top first
//   size=<n>       n x n pixels
//   aa=<mode>      the camera's anti-aliasing mode (0 off, 4 for 4 samples)
//   splats=<file>  a gaussian-field light field (PLY or SPZ) at the origin
//   grid=<file>    a sparse-grid light field, at the origin unless placed
//   place=<px>,<py>,<pz>,<qx>,<qy>,<qz>,<qw>,<sx>,<sy>,<sz>
//                  the grid's position, rotation (x, y, z, w) and scale
//   tint=<r>,<g>,<b>  the grid's tint
//   wall=<x0>,<x1>,<z>  a lit box facing the camera from x0 to x1 at depth z
//   exposure=<e>   a camera profile without aperture or shutter time, whose
//                  compensation alone gives the exposure e (else the default
//                  profile's); both leave the tone mapper off
// The camera sits at (0, 0, 4) looking down -z. Writes the camera as the GPU
// holds it, the exposure and the validation count as JSON to <out>.json.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asset_db/camera_profile.h"
#include "asset_db/scene_json.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu_test_fixture.h"
#include "grading_reference.h"
#include "render/components/readback_component.h"
#include "render/rendering_server.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/rendering_scene.h"

namespace qel {
namespace {

// Parses the key=value arguments into Options, builds a small SceneAsset from them and writes it
// as JSON beside the output file. It then starts a Vulkan rendering server with the debug layer,
// loads that scene file and renders one frame. The pixels are read back to `out`, and the GPU
// camera's values go into a JSON string. That string is completed with the logger's validation
// count only after teardown. `intern` needs the string cache, so main creates it before `run` and
// destroys it after.
struct Options {
    std::string out, splats, grid;
    uint32_t size = 64;
    uint32_t aa = 0;
    bool wall = false;
    float wallX0 = 0, wallX1 = 0, wallZ = 0;
    float3 gridPosition = float3(0.0f, 0.0f, 0.0f);
    quaternion gridRotation = quaternion(0.0f, 0.0f, 0.0f, 1.0f);
    float3 gridScale = float3(1.0f, 1.0f, 1.0f);
    float3 gridTint = float3(1.0f, 1.0f, 1.0f);
    // `run` tests exposure > 0, so any value at or below zero keeps the default profile, not only
    // 0.
    float exposure = 0.0f;  // 0: the default profile
};

// A key given twice keeps its last value. `place` and `tint` change only the grid light field.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        // One argument without '=' rejects the whole command line, and main then prints the usage.
        if (eq == std::string::npos) return false;
        const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        if (key == "out") o.out = value;
        else if (key == "size") o.size = uint32_t(std::stoul(value));
        else if (key == "aa") o.aa = uint32_t(std::stoul(value));
        else if (key == "splats") o.splats = value;
        else if (key == "grid") o.grid = value;
        else if (key == "exposure") o.exposure = std::stof(value);
        else if (key == "wall") {
            // The wall is turned on only when all three numbers are read; anything less fails the
            // parse.
            o.wall = std::sscanf(value.c_str(), "%f,%f,%f", &o.wallX0, &o.wallX1, &o.wallZ) == 3;
            if (!o.wall) return false;
        } else if (key == "tint") {
            float3& t = o.gridTint;
            if (std::sscanf(value.c_str(), "%f,%f,%f", &t.x, &t.y, &t.z) != 3) return false;
        } else if (key == "place") {
            float3& p = o.gridPosition;
            quaternion& q = o.gridRotation;
            float3& s = o.gridScale;
            // Exactly ten comma-separated floats are needed. For example, 0,0,-1,0,0,0,1,2,2,2
            // puts the grid at z = -1 with no rotation and scale 2.
            if (std::sscanf(value.c_str(), "%f,%f,%f,%f,%f,%f,%f,%f,%f,%f", &p.x, &p.y, &p.z, &q.x, &q.y, &q.z, &q.w,
                            &s.x, &s.y, &s.z) != 10)
                return false;
        } else return false;
    }
    // `out` is required, and size=0 is rejected because every buffer and file size below is size *
    // size.
    return !o.out.empty() && o.size > 0;
}

// Returns ids from the StringCache singleton, which must already exist.
StringId intern(const std::string& s) { return Singleton<StringCache>::get()->intern(s.c_str()); }

// Exit code 2 is shared with the scene and profile write failures.
int out_of_memory() {
    std::fprintf(stderr, "qel_splat_frame: no memory for the scene\n");
    return 2;
}

int run(const Options& o, test::CaptureLogger& logger) {
    SceneAsset scene(memory_globals::system_allocator());
    if (o.wall) {
        InstanceAsset box;
        box.uuid = 1;
        box.name = intern("wall");
        box.type = EInstanceType::Primitive;
        box.data.primitive.type = EPrimitiveType::Box;
        // The box is centred between x0 and x1. For wall=-1,1,-2 the position is (0, 0, -2) and
        // the scale is (2, 6, 0.02).
        box.position = float3(0.5f * (o.wallX0 + o.wallX1), 0.0f, o.wallZ);
        box.scale = float3(o.wallX1 - o.wallX0, 6.0f, 0.02f);
        box.matOverride.set_properties(EMaterialProperty::AlbedoColor);
        box.matOverride.albedoColor = float4(0.3f, 0.5f, 0.7f, 1.0f);
        LightAsset sun;
        sun.uuid = 2;
        sun.type = ELightType::Directional;
        sun.intensity = 2.0f;
        // The light points along -z, the same way the camera looks.
        sun.data.directional.direction = float3(0.0f, 0.0f, -1.0f);
        if (!scene.instanceArray.push_back(box) || !scene.lightArray.push_back(sun)) return out_of_memory();
    }
    // Ids start at 10 to stay clear of the wall's 1 and 2. The splats get 10 and the grid 11, or
    // the grid gets 10 when it is alone.
    uint64_t uuid = 10;
    for (const std::string* file : {&o.splats, &o.grid}) {
        if (file->empty()) continue;
        LightFieldAsset field;
        field.uuid = uuid++;
        field.uri = intern(*file);
        // The pointer, not the string, tells the two files apart, so the same path given for both
        // still makes one field of each type.
        field.type = file == &o.splats ? ELightFieldType::GaussianField : ELightFieldType::SparseGrid;
        // Only the grid takes the parsed placement and tint; the splat field keeps
        // LightFieldAsset's defaults.
        if (file == &o.grid) {
            field.position = o.gridPosition;
            field.rotation = o.gridRotation;
            field.scale = o.gridScale;
            field.tint = o.gridTint;
        }
        if (!scene.lightFieldArray.push_back(field)) return out_of_memory();
    }
    CameraAsset camera;
    camera.position = float3(0.0f, 0.0f, 4.0f);
    camera.resolution = {o.size, o.size};
    // The number is cast as given, so aa=4 becomes enum value 4.
    camera.antiAliasing = EAntiAliasing(o.aa);
    if (o.exposure > 0.0f) {
        CameraProfileAsset profile;
        profile.lens.aperture.apertureFStops = 0.0f;
        // The compensation alone carries the exposure: exposure=0.5 gives log2(0.5) = -1, and
        // exposure=1 gives 0.
        profile.sensor.exposure.exposureCompensation = std::log2(o.exposure);
        // The profile and the scene are written next to `out` with suffixes, and are then loaded
        // back by path.
        const std::string profilePath = o.out + ".profile.json";
        if (!write_camera_profile_json_file(profile, profilePath.c_str(), true)) return 2;
        camera.cameraProfileURI = intern(profilePath);
    }
    if (!scene.cameraArray.push_back(camera)) return out_of_memory();
    const std::string scenePath = o.out + ".scene.json";
    if (!write_scene_json_file(scene, scenePath.c_str(), true)) return 2;

    // Overwrite is 0, so a VK_LAYER_ENABLES already set in the environment wins.
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 0);
    // Returns before any server exists, so nothing needs tearing down.
    if (!GraphicsAPI::set_backend(EGraphicsBackend::Vulkan)) return 3;
    backend::enable_debug_layer();
    RenderingServer* server = new RenderingServer(memory_globals::system_allocator());
    RenderingServerStartupParams params;
    params.width = params.height = o.size;
    params.resourcesPath = QEL_ASSETS_DIR;
    params.componentFlags = RenderingServerComponent_Interop | RenderingServerComponent_Readback;
    int code = 0;
    // Filled only after a successful frame. Its validation entry is appended after shutdown, so
    // messages raised while tearing down are counted too.
    char json[1024] = {};
    GraphicsBuffer* shared = nullptr;
    if (!server->startup(params)) {
        code = 4;
    } else {
        shared = backend::create_graphics_buffer(server->device(), o.size * o.size * 3, 4, EGraphicsBufferType::GPU,
                                                 EGraphicsBufferFlags::None, "Camera Color Buffer");
        // The interop buffer is handed over before the scene loads, with the same size it was
        // created with.
        server->set_interop_color_buffer(shared, o.size * o.size * 3);
        if (!server->load_scene(scenePath.c_str()) || !server->render_frame(0)) code = 5;
    }
    if (code == 0) {
        GraphicsBuffer* host = server->readback()->host_buffer();
        const uint8_t* bytes = static_cast<const uint8_t*>(backend::map_buffer(host));
        FILE* f = std::fopen(o.out.c_str(), "wb");
        // The host buffer is read as size * size RGBA8 pixels. A failed or short write gives code
        // 6 but still unmaps the buffer and records the camera.
        if (!f || std::fwrite(bytes, 1, size_t(o.size) * o.size * 4, f) != size_t(o.size) * o.size * 4) code = 6;
        if (f) std::fclose(f);
        backend::unmap_buffer(host);
        // Camera 0 is the scene's only camera.
        const GpuCamera& r = server->renderer().gpu_scene().cameras().get(0);
        const quaternion q = gpu_camera::get_rotation(r);
        const float3 p = gpu_camera::get_position(r);
        const float2 planes = gpu_camera::get_near_far(r);
        // The string ends in ", " so that the fprintf at the end can add the validation key and
        // close the object.
        std::snprintf(json, sizeof(json), "{\"position\": [%.9g, %.9g, %.9g], \"rotation\": [%.9g, %.9g, %.9g, %.9g], \"fov_y\": %.9g, "
                    "\"near\": %.9g, \"far\": %.9g, \"exposure\": %.9g, \"tone_mapper\": %u, ",
                    p.x, p.y, p.z, q.x, q.y, q.z, q.w, gpu_camera::get_fov_y(r), planes.x, planes.y,
                    test::grading::exposure(gpu_camera::get_aperture_f_stops(r), gpu_camera::get_shutter_speed(r),
                                            gpu_camera::get_iso(r), gpu_camera::get_exposure_compensation(r)),
                    gpu_camera::get_tone_mapper(r));
    }
    // Teardown runs whether or not startup succeeded. The scene is unloaded and the shared buffer
    // destroyed before the server shuts down.
    if (server->scene()) server->unload_scene();
    if (shared) backend::destroy_graphics_buffer(shared);
    server->shutdown();
    delete server;
    // Reset happens only once a backend was set.
    if (GraphicsAPI::get().backend != EGraphicsBackend::None) GraphicsAPI::reset_backend();
    if (code == 0) {
        FILE* f = std::fopen((o.out + ".json").c_str(), "w");
        // Exit code 7 means the frame was written but its JSON was not.
        if (!f) return 7;
        std::fprintf(f, "%s\"validation\": %u}\n", json, logger.validationMessages);
        std::fclose(f);
    }
    return code;
}

}  // namespace
}  // namespace qel

// Exit codes: 1 usage, 2 memory or file writes, 3 backend, 4 startup, 5 load or render, 6 frame
// file, 7 JSON file.
int main(int argc, char** argv) {
    qel::Options options;
    if (!qel::parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: qel_splat_frame out=<file> [size=<n>] [aa=<mode>] [splats=<file>] "
                             "[grid=<file>] [place=<p3>,<q4>,<s3>] [tint=<r>,<g>,<b>] "
                             "[wall=<x0>,<x1>,<z>] [exposure=<e>]\n");
        return 1;
    }
    int code = 0;
    {
        // The engine scope outlives the string cache and owns the logger whose validation count
        // `run` reports.
        qel::test::LoggedEngineScope engine;
        qel::Singleton<qel::StringCache>::create(qel::memory_globals::system_allocator());
        code = qel::run(options, engine.logger);
        qel::Singleton<qel::StringCache>::destroy();
    }
    return code;
}

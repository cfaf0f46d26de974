// Loads a scene file through the asset database as the renderer does and writes,
// as JSON on stdout, every instance of its first URDF sub-scene: link name,
// what it draws, its placement, its albedo colour override (null without one),
// and for a loaded mesh the resolved file and the bounds of its vertices. The
// reference comparison (test_urdf_poses.py) reads it.
#include <algorithm>
#include <cstdio>
#include <string>

#include "asset_db/asset_db.h"
#include "asset_db/asset_ref.h"
#include "asset_db/binary_loader.h"
#include "asset_db/material_loader.h"
#include "asset_db/scene_asset.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "importers/material_converters.h"
#include "importers/mesh_loader.h"
#include "importers/scene_loader.h"
#include "processing/mesh_asset.h"
#include "processing/primitive_loader.h"
#include "processing/sampler_loader.h"
#include "processing/texture_loader.h"
#include "support/stderr_logger.h"

namespace {

// Wraps s in double quotes, escaping only '"' and '\\'; a null s prints as the empty string
// "\"\"", so callers never need to check it first.
std::string quote(const char* s) {
    std::string out = "\"";
    for (const char* c = s ? s : ""; *c; ++c) {
        if (*c == '"' || *c == '\\') out += '\\';
        out += *c;
    }
    return out + "\"";
}

// Builds a JSON array with %.9g, enough significant digits to round-trip any float; for example
// {1, 0.5f} gives "[1,0.5]". A comma is written only once out holds more than the opening bracket,
// so the first element gets none.
std::string numbers(std::initializer_list<float> values) {
    std::string out = "[";
    char buf[32];
    for (float v : values) {
        std::snprintf(buf, sizeof(buf), "%s%.9g", out.size() > 1 ? "," : "", static_cast<double>(v));
        out += buf;
    }
    return out + "]";
}

// Maps the three shapes the reference comparison names to lowercase words; every other primitive
// type prints as "other".
const char* primitive_name(qel::EPrimitiveType type) {
    switch (type) {
        case qel::EPrimitiveType::Box: return "box";
        case qel::EPrimitiveType::Sphere: return "sphere";
        case qel::EPrimitiveType::Cylinder: return "cylinder";
        default: return "other";
    }
}

// Returns key/value text to splice into an object, not a whole object: "mesh" is null for
// reference 0, otherwise the decoded URI followed by "bounds". Bounds are null when the record is
// not Ready, when its payload is not exactly one MeshAsset, or when it has no vertices.
std::string mesh_json(qel::AssetDB& db, qel::AssetRef ref) {
    if (ref == 0) return "\"mesh\": null";
    const qel::DecodedAssetRef decoded = qel::decode_asset_ref(ref, qel::memory_globals::system_allocator());
    std::string out = "\"mesh\": " + quote(decoded.uri.c_str());
    const qel::AssetRecord* record = db.find_record(ref);
    // The size test is what makes the cast to MeshAsset below sound; a payload of any other size
    // gets no bounds.
    if (record->status != qel::EAssetStatus::Ready || record->params.size != sizeof(qel::MeshAsset)) {
        return out + ", \"bounds\": null";
    }
    const auto* mesh = static_cast<const qel::MeshAsset*>(record->params.data);
    if (mesh->vertices.empty()) return out + ", \"bounds\": null";
    // Both corners start at the first vertex, so no sentinel values are needed; vertices (0,2,1)
    // and (3,-1,1) give lo (0,-1,1) and hi (3,2,1).
    qel::float3 lo = mesh->vertices[0].position, hi = lo;
    for (const qel::MeshVertex& v : mesh->vertices) {
        lo = qel::float3(std::min(lo.x, v.position.x), std::min(lo.y, v.position.y), std::min(lo.z, v.position.z));
        hi = qel::float3(std::max(hi.x, v.position.x), std::max(hi.y, v.position.y), std::max(hi.z, v.position.z));
    }
    return out + ", \"bounds\": [" + numbers({lo.x, lo.y, lo.z}) + "," + numbers({hi.x, hi.y, hi.z}) + "]";
}

// Prints the JSON and returns 0, or returns 1 with a message on stderr when the scene is not Ready
// or has no Ready sub-scene.
int dump(const char* sceneFile) {
    qel::AssetDB& db = *qel::Singleton<qel::AssetDB>::get();
    const qel::AssetRef sceneRef = db.acquire(sceneFile, qel::EAssetType::Scene, qel::kNoAssetVariant, {}, 0, true);
    const qel::AssetRecord* record = db.find_record(sceneRef);
    if (record->status != qel::EAssetStatus::Ready) {
        std::fprintf(stderr, "scene did not load: %s\n", sceneFile);
        return 1;
    }
    const auto* scene = static_cast<const qel::SceneAsset*>(record->params.data);
    const qel::SceneAsset* robot = nullptr;
    // Only the first SubScene instance with a nonzero URI is examined: the break ends the search
    // even when that sub-scene is not Ready, which leaves robot null and takes the error path
    // below.
    for (const qel::InstanceAsset& instance : scene->instanceArray) {
        if (instance.type != qel::EInstanceType::SubScene || instance.data.subScene.uri == 0) continue;
        const qel::AssetRecord* sub = db.find_record(instance.data.subScene.uri);
        if (sub->status == qel::EAssetStatus::Ready) robot = static_cast<const qel::SceneAsset*>(sub->params.data);
        break;
    }
    if (!robot) {
        std::fprintf(stderr, "no loaded sub-scene in: %s\n", sceneFile);
        return 1;
    }
    std::printf("{\"instances\": [\n");
    bool first = true;
    for (const qel::InstanceAsset& i : robot->instanceArray) {
        // A zero name id prints as "" and is not looked up in the string cache.
        const char* name = i.name ? qel::lookup_string(i.name) : "";
        std::string kind = i.type == qel::EInstanceType::Mesh ? "mesh"
                           : i.type == qel::EInstanceType::Primitive ? primitive_name(i.data.primitive.type)
                                                                       : "other";
        std::string line = "{\"name\": " + quote(name) + ", \"kind\": " + quote(kind.c_str()) +
                           ", \"position\": " + numbers({i.position.x, i.position.y, i.position.z}) +
                           ", \"rotation\": " + numbers({i.rotation.x, i.rotation.y, i.rotation.z, i.rotation.w}) +
                           ", \"scale\": " + numbers({i.scale.x, i.scale.y, i.scale.z});
        // The albedo value is copied in every case but written out only when the override marks
        // AlbedoColor as set; otherwise the field is null.
        const qel::float4 albedo = i.matOverride.albedoColor;
        line += ", \"albedo\": " + (i.matOverride.has_properties(qel::EMaterialProperty::AlbedoColor)
                                         ? numbers({albedo.x, albedo.y, albedo.z, albedo.w})
                                         : std::string("null"));
        // Only mesh instances get the "mesh" and "bounds" fields; primitives and other kinds end
        // after "albedo".
        if (i.type == qel::EInstanceType::Mesh) line += ", " + mesh_json(db, i.data.mesh.uri);
        // Every object after the first is preceded by ",\n", so the array never has a trailing
        // comma.
        std::printf("%s%s}", first ? "" : ",\n", line.c_str());
        first = false;
    }
    std::printf("\n]}\n");
    db.release(sceneRef, true);
    return 0;
}

}  // namespace

// Exits with 2 on bad usage, otherwise with dump's result. Setup runs in dependency order: logger,
// tracked memory, the string cache, then the database, its loaders and the "mtl:" and "gltf:"
// material converters. Teardown runs in reverse.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <scene.json>\n", argv[0]);
        return 2;
    }
    // Static, so the logger outlives every use through the global logger, which is reset only at
    // the very end.
    static qel::test::StderrLogger logger;
    qel::log_globals::override_logger(&logger);
    qel::memory_globals::initialize(qel::SystemAllocatorType_Track);
    qel::memory_globals::register_thread();
    qel::Singleton<qel::StringCache>::create(qel::memory_globals::system_allocator());
    qel::Singleton<qel::AssetDB>::create(qel::memory_globals::system_allocator());
    qel::AssetDB& db = *qel::Singleton<qel::AssetDB>::get();
    // All loaders are registered before dump acquires anything, so the scene's meshes, materials,
    // textures and samplers can resolve.
    qel::register_binary_loader(db);
    qel::register_primitive_loader(db);
    qel::register_texture_loader(db);
    qel::register_sampler_loader(db);
    qel::register_material_loader(db);
    qel::register_mesh_loader(db);
    qel::register_scene_loader(db);
    qel::set_material_converter("mtl:", qel::convert_mtl_material);
    qel::set_material_converter("gltf:", qel::convert_gltf_material);

    const int result = dump(argv[1]);

    // Converters are cleared before the database they serve is destroyed.
    qel::set_material_converter("mtl:", nullptr);
    qel::set_material_converter("gltf:", nullptr);
    qel::Singleton<qel::AssetDB>::destroy();
    qel::Singleton<qel::StringCache>::destroy();
    qel::memory_globals::unregister_thread();
    qel::memory_globals::shutdown();
    qel::log_globals::reset_logger();
    return result;
}

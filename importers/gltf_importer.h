#pragma once
// glTF 2.0, JSON (".gltf") and binary (".glb"), parsed by tinygltf. The read
// stage parses the file and registers the images whose bytes lie inside it as
// embedded textures; the load stage bakes every node's meshes with the node's
// world transform into one mesh whose sub-meshes are the file's materials.
// Only triangles are drawn: strips and fans become triangle lists, points and
// lines are left out with a warning.
// Accessors are checked against their buffers, node cycles are cut, and buffer
// files named by URI must lie inside the asset root.
#include <cstdint>

#include "asset_db/asset_types.h"
#include "core/allocator.h"
#include "core/math/types.h"
#include "core/vector.h"
#include "tiny_gltf.h"

namespace qel {

struct GltfParsedFile {
    explicit GltfParsedFile(Allocator* owner)
        : allocator(owner), imageBytes(owner), embedded(owner), embeddedImages(owner) {}

    Allocator* allocator;
    tinygltf::TinyGLTF loader;
    tinygltf::Model model;
    std::string path;
    // Copies of the embedded images' bytes (tinygltf frees data-URI bytes at
    // once) and the texture records registered for them.
    Vector<Vector<uint8_t>> imageBytes;
    Vector<uint64_t> embedded;
    Vector<int32_t> embeddedImages;  // the images those records stand for
    uint64_t parent = 0;  // the asset loading when they were registered
    bool outOfMemory = false;  // an image's bytes found no room, which failed the parse
};

// The importer-material parameters behind a "gltf:" material.
struct GltfMaterialParams {
    const tinygltf::Material* material;
    const tinygltf::Model* model;
    const char* directory;  // the model file's folder, for image URIs
};

struct GltfMeshInstance {
    int32_t mesh = -1;
    float4x4 world;
    float3x3 normalMatrix;
};

// Each gives OutOfMemory, with a line naming `path`, when its storage could not
// be had, and InvalidData for a file it refuses.
EAssetResult load_gltf_file(const char* path, const char* directory, uint32_t& size, void*& data);
EAssetResult import_gltf_mesh(const char* path, const char* directory, bool forced, uint32_t& size, void*& data);

// Parses a whole file held in memory into `parsed` (binary when it starts with
// the "glTF" magic); buffer URIs are read from `directory` (none when null).
bool parse_gltf_bytes(const uint8_t* bytes, uint64_t length, const char* path, const char* directory,
                      GltfParsedFile& parsed);
// Frees the parsed file and drops the embedded textures nothing loaded.
void destroy_gltf_parsed_file(GltfParsedFile* parsed);

float4x4 gltf_node_local_matrix(const tinygltf::Node& node);
// Appends the instances of a node and its descendants; a node met again below
// itself (a cycle) is not followed. False when the walk ran out of memory.
[[nodiscard]] bool walk_gltf_node(const tinygltf::Model& model, int32_t node, const float4x4& parent,
                                  Vector<GltfMeshInstance>& instances);
void apply_gltf_anisotropy(const tinygltf::Material& material, struct MaterialAsset& out);

// Reads every component of an accessor of 32-bit (or 64-bit) floats; false, with
// `out` empty, when the accessor does not fit inside its buffer view and buffer.
bool read_accessor_floats(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<float>& out);

}  // namespace qel

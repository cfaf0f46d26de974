/*
 * Reads a glTF or GLB file into a parsed tinygltf model and then bakes that model into one
 * MeshAsset. load_gltf_file reads the bytes. parse_gltf_bytes checks the GLB chunk bounds and the
 * JSON nesting before tinygltf parses anything. Buffer files are reached only through callbacks
 * held to the given directory, and embedded images are copied into the GltfParsedFile and
 * registered as textures. import_gltf_mesh takes that parsed file as its payload: it requests one
 * material per glTF material, walks the scene nodes into placed instances, checks a vertex and
 * triangle budget, and copies each triangle primitive's vertices into the mesh in world space. It
 * destroys the parsed file on every path once its payload check has passed.
 */
#include "importers/gltf_importer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "asset_db/asset_root.h"
#include "asset_db/importer_requests.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/math/matrix.h"
#include "core/memory_globals.h"
#include "core/math/transform.h"
#include "core/math/vector_math.h"
#include "importers/gltf_primitive_mode.h"
#include "importers/gltf_uri.h"
#include "importers/importer_common.h"
#include "processing/mesh_normals.h"

namespace qel {
namespace {

// Log tag for the reading and parsing messages; the baking messages use their own tag.
constexpr const char* kTag = "ASSETDB";

// Byte size of one component of a glTF componentType. It returns 0 for any other value, and
// accessor_span refuses the accessor on that 0.
uint32_t component_size(int type) {
    switch (type) {
        case TINYGLTF_COMPONENT_TYPE_BYTE:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
        case TINYGLTF_COMPONENT_TYPE_SHORT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
        case TINYGLTF_COMPONENT_TYPE_INT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
        case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
        case TINYGLTF_COMPONENT_TYPE_DOUBLE: return 8;
        default: return 0;
    }
}

// Components per element for an accessor type. A MAT3 has 9, so a MAT3 of floats is 36 bytes
// before any stride. It returns 0 for an unknown type, which accessor_span refuses.
uint32_t component_count(int type) {
    switch (type) {
        case TINYGLTF_TYPE_SCALAR: return 1;
        case TINYGLTF_TYPE_VEC2: return 2;
        case TINYGLTF_TYPE_VEC3: return 3;
        case TINYGLTF_TYPE_VEC4: return 4;
        case TINYGLTF_TYPE_MAT2: return 4;
        case TINYGLTF_TYPE_MAT3: return 9;
        case TINYGLTF_TYPE_MAT4: return 16;
        default: return 0;
    }
}

// The bytes of an accessor: start, stride and element size, all inside the view
// and the buffer. False for sparse accessors, bad indices and anything past an end.
struct AccessorSpan {
    // Points straight into the tinygltf buffer, so a span is only usable while that model lives
    // and is not changed.
    const uint8_t* base = nullptr;
    // Bytes from one element to the next: the view's byteStride, or the element size when the view
    // gives 0.
    uint64_t stride = 0;
    uint32_t components = 0;
    uint32_t componentBytes = 0;
    uint64_t count = 0;
};

// Fills `span` only after every index and length taken from the file has been checked against the
// containers it names. The caller can then read `count` elements of `components * componentBytes`
// bytes at `base + i * stride` with no further checks.
bool accessor_span(const tinygltf::Model& model, const tinygltf::Accessor& accessor, AccessorSpan& span) {
    span.componentBytes = component_size(accessor.componentType);
    span.components = component_count(accessor.type);
    if (span.componentBytes == 0 || span.components == 0) return false;
    // An accessor without a buffer view has bufferView -1 and is refused here.
    if (accessor.bufferView < 0 || static_cast<size_t>(accessor.bufferView) >= model.bufferViews.size()) return false;
    const tinygltf::BufferView& view = model.bufferViews[static_cast<size_t>(accessor.bufferView)];
    if (view.buffer < 0 || static_cast<size_t>(view.buffer) >= model.buffers.size()) return false;
    const tinygltf::Buffer& buffer = model.buffers[static_cast<size_t>(view.buffer)];
    const uint64_t elementBytes = static_cast<uint64_t>(span.componentBytes) * span.components;
    // Example: a float VEC3 has 12-byte elements. A byteStride of 0 becomes 12, and 16 is
    // accepted. A stride of 14 fails the multiple-of-4 test, and 8 fails because it is shorter
    // than an element.
    const uint64_t stride = view.byteStride != 0 ? view.byteStride : elementBytes;
    if (stride % span.componentBytes != 0 || stride < elementBytes) return false;
    // Every comparison subtracts from a size already known to fit: the offsets
    // and lengths come from the file and their sums may wrap.
    const uint64_t bufferBytes = buffer.data.size();
    // The offset is compared first so that `bufferBytes - view.byteOffset` cannot underflow.
    if (view.byteOffset > bufferBytes || view.byteLength > bufferBytes - view.byteOffset) return false;
    span.count = accessor.count;
    if (span.count > 0xFFFFFFFFull) return false;  // the arrays it fills count in 32 bits
    if (span.count > 0) {
        if (accessor.byteOffset > view.byteLength) return false;
        const uint64_t room = view.byteLength - accessor.byteOffset;
        // The last element starts at (count - 1) * stride and needs elementBytes after that point.
        // Dividing instead of multiplying keeps a huge count from wrapping. Example: with room
        // 100, element 12 and stride 16, (100 - 12) / 16 = 5, so at most 6 elements fit; element 5
        // spans bytes 80 to 92.
        if (elementBytes > room || span.count - 1 > (room - elementBytes) / stride) return false;
    }
    // Both offsets were checked above, so base and every element reached through it stay inside
    // the buffer.
    span.base = buffer.data.data() + view.byteOffset + accessor.byteOffset;
    span.stride = stride;
    return true;
}

// False with `out` empty when the accessor does not fit its buffer, or when
// `out` could not grow (then `outOfMemory` is set).
bool read_float_components(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<float>& out,
                           bool* outOfMemory = nullptr) {
    // Cleared before anything can fail, so every false return leaves `out` empty.
    out.clear();
    AccessorSpan span;
    if (!accessor_span(model, accessor, span)) return false;
    // Only 4-byte and 8-byte components are read. 8-byte values are narrowed to float, and 1-byte
    // and 2-byte types are refused.
    if (span.componentBytes != 4 && span.componentBytes != 8) return false;
    // The components of each element are stored one after another: element i, component c lands at
    // components * i + c.
    if (!out.resize(static_cast<uint32_t>(span.count * span.components))) {
        if (outOfMemory) *outOfMemory = true;
        return false;
    }
    for (uint64_t i = 0; i < span.count; ++i) {
        // memcpy reads each value byte by byte, because offsets and strides from the file need not
        // be aligned for float or double.
        const uint8_t* element = span.base + span.stride * i;
        for (uint32_t c = 0; c < span.components; ++c) {
            float value;
            if (span.componentBytes == 4) {
                std::memcpy(&value, element + 4 * c, 4);
            } else {
                double d;
                std::memcpy(&d, element + 8 * c, 8);
                value = static_cast<float>(d);
            }
            out[static_cast<uint32_t>(span.components * i + c)] = value;
        }
    }
    return true;
}

// The callers test this before read_float_components, so only float or double attributes are read
// as floating point.
bool is_float_type(int componentType) {
    return componentType == TINYGLTF_COMPONENT_TYPE_FLOAT || componentType == TINYGLTF_COMPONENT_TYPE_DOUBLE;
}

// The accessor of a named attribute, or null.
const tinygltf::Accessor* attribute_accessor(const tinygltf::Model& model, const tinygltf::Primitive& primitive,
                                             const char* name) {
    // A missing attribute and an accessor index outside the model both give null, so callers treat
    // the two cases alike.
    auto it = primitive.attributes.find(name);
    if (it == primitive.attributes.end()) return nullptr;
    if (it->second < 0 || static_cast<size_t>(it->second) >= model.accessors.size()) return nullptr;
    return &model.accessors[static_cast<size_t>(it->second)];
}

// Any other MIME type gives an empty extension, so the generated name ends in a bare ".".
const char* mime_extension(const std::string& mime) {
    if (mime == "image/jpeg") return "jpg";
    if (mime == "image/png") return "png";
    if (mime == "image/bmp") return "bmp";
    if (mime == "image/gif") return "gif";
    return "";
}

// tinygltf's image callback: registers the bytes, copied, as an embedded texture
// named after the model file and the image, and names the image after it.
bool load_gltf_image_data(tinygltf::Image* image, const int index, std::string* error, std::string*, int, int,
                          const unsigned char* bytes, int count, void* user) {
    // `user` is the GltfParsedFile that parse_gltf_bytes passed to SetImageLoader.
    auto* parsed = static_cast<GltfParsedFile*>(user);
    if (!image || !bytes || count <= 0 || !parsed) return false;
    // Only images stored in a buffer view are checked against their buffer; images read from a URI
    // or a data URI skip this block.
    if (image->bufferView >= 0) {
        // tinygltf hands over the view's bytes without checking that the view
        // lies inside its buffer (the model is filled as it parses).
        const tinygltf::Model& model = parsed->model;
        if (static_cast<size_t>(image->bufferView) >= model.bufferViews.size()) return false;
        const tinygltf::BufferView& view = model.bufferViews[static_cast<size_t>(image->bufferView)];
        if (view.buffer < 0 || static_cast<size_t>(view.buffer) >= model.buffers.size()) return false;
        const size_t bufferSize = model.buffers[static_cast<size_t>(view.buffer)].data.size();
        if (view.byteOffset > bufferSize || view.byteLength > bufferSize - view.byteOffset) {
            if (error) *error += "Image " + std::to_string(index) + " lies outside its buffer.\n";
            return false;
        }
    }
    // Example: for path "a/b.glb", image 2 named "wood" with MIME type image/png, the name is
    // "a/b.glb_embed_image_2_wood.png".
    std::string name = parsed->path + "_embed_image_" + std::to_string(index);
    if (!image->name.empty()) name += "_" + image->name;
    name += ".";
    name += mime_extension(image->mimeType);
    // The image is renamed to the registered texture. Its index goes into embeddedImages, so
    // decode_image_uris leaves this name untouched.
    image->uri = name;

    // Each image gets its own byte vector in imageBytes, and the registered texture points at that
    // copy. destroy_gltf_parsed_file therefore releases any texture still unloaded before the
    // copies are freed.
    const uint32_t slot = parsed->imageBytes.size();
    if (!parsed->imageBytes.resize(slot + 1u) || !parsed->imageBytes[slot].resize(static_cast<uint32_t>(count)) ||
        !parsed->embeddedImages.push_back(index)) {
        parsed->outOfMemory = true;
        if (error) *error += "Out of memory for the bytes of image " + std::to_string(index) + ".\n";
        return false;
    }
    Vector<uint8_t>& copy = parsed->imageBytes[slot];
    std::memcpy(copy.data(), bytes, static_cast<size_t>(count));
    // Without an AssetDB the copy is still kept, but no texture is registered.
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return true;
    AssetParams params;
    params.size = static_cast<uint32_t>(count);
    params.data = copy.data();
    register_embedded_texture(name.c_str(), params, parsed->embedded);
    // The database's current parent is stored so that destroy_gltf_parsed_file can detach these
    // textures from it later.
    parsed->parent = db->current_parent();
    return true;
}

// File access for buffers named by URI: only inside the asset root, and no
// shell-style expansion of the name.
struct GltfFileAccess {
    // The asset root that check_asset_path tests every requested path against.
    std::string directory;
    std::string model;  // the file that names the buffers, for messages
    // tinygltf looks for a buffer in the model's folder and, when it is not
    // there, in the working directory: a place outside the asset root that a
    // glTF URI never means. This is the path of that second look.
    std::string workingDirectoryLook;
};

// tinygltf's FileExists callback. On each call it records where tinygltf would look next in the
// working directory, as "./" followed by the name relative to the folder. When the next call asks
// for exactly that path, it is refused without touching the disk. A file that is found clears the
// record.
bool gltf_file_exists(const std::string& path, void* user) {
    auto* access = static_cast<GltfFileAccess*>(user);
    if (!access) return false;
    if (!access->workingDirectoryLook.empty() && path == access->workingDirectoryLook) {
        access->workingDirectoryLook.clear();
        return false;
    }
    const std::string& folder = access->directory;
    size_t skip = 0;  // the folder tinygltf put before the name
    // Example: with folder "assets/models" and path "assets/models/buf.bin", skip is 13 + 1 for
    // the separator, so the working-directory look becomes "./buf.bin".
    if (!folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0) {
        skip = folder.size() + (folder.back() != '/' && path[folder.size()] == '/' ? 1 : 0);
    }
    access->workingDirectoryLook = "./" + path.substr(skip);
    // A path outside the asset root is refused without a warning; only a path that passes the
    // check but is missing is logged.
    if (!check_asset_path(path.c_str(), folder.c_str())) return false;
    if (is_regular_file(path.c_str())) {
        access->workingDirectoryLook.clear();
        return true;
    }
    QEL_LOG_WARNING(kTag, "Buffer file %s (named in %s) does not exist.", path.c_str(), access->model.c_str());
    return false;
}

// Returns the name unchanged, so no home-directory or variable expansion takes place.
std::string gltf_expand_path(const std::string& path, void*) { return path; }

// tinygltf's ReadWholeFile callback. Every read is checked against the asset root again, not only
// through gltf_file_exists. The file is read into an engine Vector and then copied into tinygltf's
// std::vector.
bool gltf_read_whole_file(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
    auto* access = static_cast<GltfFileAccess*>(user);
    if (!access || !check_asset_path(path.c_str(), access->directory.c_str())) {
        if (err) *err += "Refused file outside the asset root: " + path + "\n";
        return false;
    }
    Vector<uint8_t> bytes(memory_globals::system_allocator());
    if (read_binary_file(path.c_str(), bytes)) {
        if (err) *err += "File read error: " + path + "\n";
        return false;
    }
    out->assign(bytes.data(), bytes.data() + bytes.size());
    return true;
}

// tinygltf 2.7 lets a BIN chunk end up to its 8-byte chunk header past the
// container: check that every chunk lies inside the bytes before it reads them.
bool glb_chunks_fit(const uint8_t* bytes, uint64_t length) {
    // GLB layout: a 12-byte header whose total length sits at byte 8, then the JSON chunk header,
    // whose length sits at byte 12, with the JSON data starting at byte 20.
    if (length < 20) return true;  // tinygltf refuses these itself
    uint32_t total = 0, jsonLength = 0;
    std::memcpy(&total, bytes + 8, 4);
    std::memcpy(&jsonLength, bytes + 12, 4);
    if (total > length) return true;  // refused by tinygltf
    // The BIN chunk header, if there is one, begins right after the JSON data.
    const uint64_t binHeader = 20ull + jsonLength;
    // The JSON chunk reaches the end of the declared length, so there is no BIN chunk to check
    // here.
    if (binHeader >= total) return true;
    // Only part of a BIN chunk header fits inside the declared length.
    if (binHeader + 8 > total) return false;
    uint32_t binLength = 0;
    std::memcpy(&binLength, bytes + binHeader, 4);
    // Example: with total 100 and jsonLength 40, the BIN header spans bytes 60 to 68, so a
    // binLength of 32 ends exactly at 100 and is accepted; 33 is refused.
    return binHeader + 8 + binLength <= total;
}

// The JSON reader recurses once per nesting level: text nested deeper than this
// is refused before it is parsed, so that a file cannot exhaust the stack.
constexpr uint32_t kMaxJsonDepth = 512;

// For a GLB only its JSON chunk is looked at (the binary chunk is no text).
bool json_nesting_fits(const char* text, uint64_t length, bool whole) {
    // For a whole GLB, only the JSON chunk is scanned, clipped to the bytes actually present. With
    // length 50 and jsonLength 1000, only 30 bytes are scanned.
    if (whole && length >= 20 && std::memcmp(text, "glTF", 4) == 0) {
        uint32_t jsonLength = 0;
        std::memcpy(&jsonLength, text + 12, 4);
        return json_nesting_fits(text + 20, jsonLength < length - 20 ? jsonLength : length - 20, false);
    }
    uint32_t depth = 0;
    bool inString = false;
    // Brackets inside strings do not count. Only depth is tracked, not whether the brackets pair
    // up correctly; that is left to the parser.
    for (uint64_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// tinygltf's WriteWholeFile callback; the importer never writes, so every write fails with a
// message.
bool gltf_write_whole_file(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
    if (err) *err += "Writing is not supported.\n";
    return false;
}

// Node visits one import may make, at least this many and 8 per node of the file:
// a node listed as the child of many others (which glTF forbids) would otherwise
// multiply the walk without end.
constexpr uint32_t kMinNodeVisits = 1u << 16;
// Deeper hierarchies are cut: the walk recurses once per level.
constexpr uint32_t kMaxNodeDepth = 1024;

// A walk whose marks could not be had starts out of memory and visits nothing.
struct NodeWalk {
    // One on-path mark per node. Example for the visit limit: 10,000 nodes give 80,000 visits,
    // above the 65,536 minimum; 100 nodes give 800, so the minimum of 65,536 applies. The value is
    // clamped to 32 bits.
    NodeWalk(Allocator* allocator, const tinygltf::Model& model) : onPath(allocator) {
        outOfMemory = !onPath.resize(static_cast<uint32_t>(model.nodes.size()));
        for (uint8_t& b : onPath) b = 0;
        const uint64_t perNode = 8ull * model.nodes.size();
        maxVisits = perNode > kMinNodeVisits ? static_cast<uint32_t>(perNode < 0xFFFFFFFFull ? perNode : 0xFFFFFFFFull)
                                             : kMinNodeVisits;
    }
    // 1 while the node lies on the path from the root to the node being visited.
    Vector<uint8_t> onPath;
    uint32_t maxVisits = 0;
    // Counts every node entered by every call that shares this walk, repeated visits included.
    uint32_t visits = 0;
    // Set when a node is reached again below itself.
    bool cycle = false;
    // Set when the depth limit or the visit limit stops the walk.
    bool cut = false;
    bool outOfMemory = false;
};

// Walk with the nodes on the current path marked, so that a cycle ends the walk.
void walk_node(const tinygltf::Model& model, int32_t index, const float4x4& parent, Vector<GltfMeshInstance>& out,
               NodeWalk& walk, uint32_t depth = 0) {
    // Once a push has failed, every later call returns at once, including calls for other roots of
    // the same walk.
    if (walk.outOfMemory) return;
    if (index < 0 || static_cast<size_t>(index) >= model.nodes.size()) return;
    if (depth >= kMaxNodeDepth) {
        walk.cut = true;
        return;
    }
    // The node is already an ancestor on this path, so walking it again would never end.
    if (walk.onPath[static_cast<uint32_t>(index)]) {
        walk.cycle = true;
        return;
    }
    if (++walk.visits > walk.maxVisits) {
        walk.cut = true;
        return;
    }
    const tinygltf::Node& node = model.nodes[static_cast<size_t>(index)];
    // The node's local matrix combined with the parent's world matrix; the children receive the
    // result as their parent.
    const float4x4 world = float4x4_multiply(gltf_node_local_matrix(node), parent);
    if (node.mesh >= 0 && static_cast<size_t>(node.mesh) < model.meshes.size()) {
        GltfMeshInstance instance;
        instance.mesh = node.mesh;
        instance.world = world;
        // The normal matrix is the inverse transpose of the upper 3x3, which keeps normals
        // perpendicular under non-uniform scale. A scale of (2,1,1) gives a normal scale of
        // (0.5,1,1), and normals are renormalized when baked.
        const float3x3 upper(world.m[0][0], world.m[0][1], world.m[0][2], world.m[1][0], world.m[1][1],
                             world.m[1][2], world.m[2][0], world.m[2][1], world.m[2][2]);
        instance.normalMatrix = float3x3_transpose(float3x3_inverse(upper));
        if (!out.push_back(instance)) {
            walk.outOfMemory = true;
            return;
        }
    }
    // The node is marked before its children and unmarked after them. A node shared by two
    // separate branches is therefore walked under each, while a node that is its own descendant is
    // stopped.
    walk.onPath[static_cast<uint32_t>(index)] = 1;
    for (int child : node.children) walk_node(model, child, world, out, walk, depth + 1);
    walk.onPath[static_cast<uint32_t>(index)] = 0;
}

// Gives at most one warning per condition for the whole walk, however many times each limit was
// hit.
void report_walk(const NodeWalk& walk) {
    if (walk.cycle) QEL_LOG_WARNING("GTLF Importer", "The node hierarchy has a cycle; the nodes closing it were skipped.");
    if (walk.cut) {
        QEL_LOG_WARNING("GTLF Importer",
                        "The node hierarchy is deeper than %u levels or reaches more than %u nodes; the rest was "
                        "skipped.",
                        kMaxNodeDepth, walk.maxVisits);
    }
}

// Images named by URI keep the file's text: decode it into the file name. The
// images whose bytes were registered carry our own names and stay as they are.
void decode_image_uris(GltfParsedFile& parsed) {
    // Marks the images whose bytes load_gltf_image_data copied and registered.
    std::vector<bool> registered(parsed.model.images.size(), false);
    for (int32_t index : parsed.embeddedImages) {
        if (index >= 0 && static_cast<size_t>(index) < registered.size()) registered[static_cast<size_t>(index)] = true;
    }
    for (size_t i = 0; i < parsed.model.images.size(); ++i) {
        tinygltf::Image& image = parsed.model.images[i];
        // Data URIs and empty URIs are also left as they are.
        if (registered[i] || image.uri.empty() || is_gltf_data_uri(image.uri)) continue;
        std::string decoded;
        // A URI that fails to decode is only logged; the uri is still replaced by whatever
        // `decoded` holds.
        if (!decode_gltf_uri(image.uri, decoded)) {
            QEL_LOG_WARNING("GTLF Importer", "Image %zu has a URI that names no file: %s", i, image.uri.c_str());
        }
        image.uri = decoded;
    }
}

// A material's uri names the model file and, after it, the material's name,
// or for an unnamed one "#" and its index.
std::string gltf_material_key(const tinygltf::Model& model, uint32_t index) {
    // Example: if material 0 is unnamed and material 1 is named "#0", then "#0" is taken, the next
    // try "##0" is free, and material 0 gets "##0".
    const std::string& name = model.materials[index].name;
    if (!name.empty()) return name;
    // Any text can be a name: lengthen the index's mark until no material of
    // the file is called that.
    std::string key = "#" + std::to_string(index);
    for (bool taken = true; taken;) {
        taken = false;
        for (const tinygltf::Material& other : model.materials) taken = taken || other.name == key;
        if (taken) key.insert(0, "#");
    }
    return key;
}

}  // namespace

// A 16-value matrix wins over translation, rotation and scale. Element i of the glTF array goes to
// m[i / 4][i % 4], so each column of four values in the file becomes one row of m.
float4x4 gltf_node_local_matrix(const tinygltf::Node& node) {
    if (node.matrix.size() == 16) {
        float4x4 m;
        for (uint32_t i = 0; i < 16; ++i) m.m[i / 4][i % 4] = static_cast<float>(node.matrix[i]);
        return m;
    }
    // The defaults form the identity. An array of the wrong length is ignored and its default is
    // kept.
    float3 t(0.0f, 0.0f, 0.0f);
    quaternion r(0.0f, 0.0f, 0.0f, 1.0f);
    float3 s(1.0f, 1.0f, 1.0f);
    if (node.translation.size() == 3) {
        t = float3(static_cast<float>(node.translation[0]), static_cast<float>(node.translation[1]),
                   static_cast<float>(node.translation[2]));
    }
    if (node.rotation.size() == 4) {
        r = quaternion(static_cast<float>(node.rotation[0]), static_cast<float>(node.rotation[1]),
                       static_cast<float>(node.rotation[2]), static_cast<float>(node.rotation[3]));
    }
    if (node.scale.size() == 3) {
        s = float3(static_cast<float>(node.scale[0]), static_cast<float>(node.scale[1]),
                   static_cast<float>(node.scale[2]));
    }
    return float4x4_from_trs(t, r, s);
}

// Each call uses its own walk, so the visit limit and the cycle marks apply to this one subtree.
// Cycles and cut branches are only warned about; the result is false only when out of memory.
bool walk_gltf_node(const tinygltf::Model& model, int32_t node, const float4x4& parent,
                    Vector<GltfMeshInstance>& instances) {
    NodeWalk walk(&instances.allocator(), model);
    walk_node(model, node, parent, instances, walk);
    report_walk(walk);
    return !walk.outOfMemory;
}

// The exported form of read_float_components, without the out-of-memory flag.
bool read_accessor_floats(const tinygltf::Model& model, const tinygltf::Accessor& accessor, Vector<float>& out) {
    return read_float_components(model, accessor, out);
}

// The callbacks point at `access`, which lives in this call's frame; that is why they are swapped
// out before the function returns.
bool parse_gltf_bytes(const uint8_t* bytes, uint64_t length, const char* path, const char* directory,
                      GltfParsedFile& parsed) {
    parsed.path = path ? path : "";
    GltfFileAccess access{directory ? directory : "", parsed.path, {}};
    tinygltf::FsCallbacks fs{};
    fs.FileExists = gltf_file_exists;
    fs.ExpandFilePath = gltf_expand_path;
    fs.ReadWholeFile = gltf_read_whole_file;
    fs.WriteWholeFile = gltf_write_whole_file;
    // Without a directory the user data is null. Every existence test and every file read through
    // these callbacks then fails, so no external buffer file can load.
    fs.user_data = directory ? &access : nullptr;
    parsed.loader.SetFsCallbacks(fs);
    // Embedded images are copied into `parsed` as the loader reaches them.
    parsed.loader.SetImageLoader(load_gltf_image_data, &parsed);

    std::string error, warning;
    bool ok = false;
    // The loaders below take the length as an unsigned int, so anything longer is refused first.
    if (length > 0xFFFFFFFFull) {
        error = "File too large.";
    } else if (length >= 4 && std::memcmp(bytes, "glTF", 4) == 0 && !glb_chunks_fit(bytes, length)) {
        error = "Invalid glTF binary: a chunk runs past the end of the file.";
    } else if (!json_nesting_fits(reinterpret_cast<const char*>(bytes), length, true)) {
        error = "The glTF JSON is nested too deeply.";
    } else if (length >= 4 && std::memcmp(bytes, "glTF", 4) == 0) {
        ok = parsed.loader.LoadBinaryFromMemory(&parsed.model, &error, &warning, bytes,
                                                static_cast<unsigned int>(length), access.directory,
                                                tinygltf::REQUIRE_VERSION);
    } else {
        // The copy gives the text loader a null-terminated string.
        const std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        ok = parsed.loader.LoadASCIIFromString(&parsed.model, &error, &warning, text.c_str(),
                                               static_cast<unsigned int>(text.size()), access.directory,
                                               tinygltf::REQUIRE_VERSION);
    }
    // The loader keeps the callbacks' user data: none may outlive this call.
    tinygltf::FsCallbacks none{};
    // Only ExpandFilePath is set again; the callbacks that read `access` are cleared.
    none.ExpandFilePath = gltf_expand_path;
    parsed.loader.SetFsCallbacks(none);
    if (!ok) {
        if (!error.empty()) QEL_LOG_WARNING(kTag, "TinyGLTF: %s", error.c_str());
        return false;
    }
    if (!warning.empty()) QEL_LOG_WARNING(kTag, "TinyGLTF Warning: %s", warning.c_str());
    // Runs only after a successful parse.
    decode_image_uris(parsed);
    return true;
}

// Accepts null.
void destroy_gltf_parsed_file(GltfParsedFile* parsed) {
    if (!parsed) return;
    // A registered texture that nothing loaded still points at our copy of its
    // bytes: drop it before the copy goes.
    if (AssetDB* db = Singleton<AssetDB>::get()) {
        for (uint64_t ref : parsed->embedded) {
            const AssetRecord* record = db->find_record(ref);
            // Only records that still have a known kind and were never loaded are detached from
            // the stored parent and released.
            if (record->kind != EAssetType::Unknown && !is_asset_loaded(record->status)) {
                if (parsed->parent != 0) db->remove_child(parsed->parent, ref);
                db->release(ref, true);
            }
        }
    }
    // Deleted through the allocator it carries, which load_gltf_file used to create it.
    parsed->allocator->make_delete(parsed);
}

// On success the payload in `size` and `data` is the parsed file, which import_gltf_mesh
// recognizes by `size == sizeof(GltfParsedFile)`.
EAssetResult load_gltf_file(const char* path, const char* directory, uint32_t& size, void*& data) {
    Allocator* allocator = importer_allocator();
    if (!allocator) return EAssetResult::InvalidData;
    FileBlock block;
    const EFileResult read = read_file(path, block, allocator);
    if (read == EFileResult::OutOfMemory) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading the gltf file: %s", path);
        return EAssetResult::OutOfMemory;
    }
    if (read != EFileResult::Success) {
        QEL_LOG_WARNING(kTag, "TinyGLTF: File open error : %s", path);
        return EAssetResult::InvalidData;
    }
    auto* parsed = allocator->make_new<GltfParsedFile>(allocator);
    if (!parsed) {
        allocator->deallocate(block.data);
        QEL_LOG_ERROR(kTag, "Out of memory while reading the gltf file: %s", path);
        return EAssetResult::OutOfMemory;
    }
    // Stays InvalidData when parsing fails without running out of memory.
    EAssetResult result = EAssetResult::InvalidData;
    try {
        if (parse_gltf_bytes(static_cast<const uint8_t*>(block.data), block.size, path, directory, *parsed)) {
            result = EAssetResult::Success;
        } else if (parsed->outOfMemory) {
            QEL_LOG_ERROR(kTag, "Out of memory while reading the gltf file: %s", path);
            result = EAssetResult::OutOfMemory;
        }
    } catch (const std::bad_alloc&) {
        // tinygltf's own containers: running out of memory fails this file only.
        QEL_LOG_ERROR(kTag, "Out of memory while reading the gltf file: %s", path);
        result = EAssetResult::OutOfMemory;
    }
    // The file's bytes are freed on every path; image bytes were copied into `parsed` during the
    // parse.
    allocator->deallocate(block.data);
    if (result != EAssetResult::Success) {
        destroy_gltf_parsed_file(parsed);
        return result;
    }
    size = sizeof(GltfParsedFile);
    data = parsed;
    return EAssetResult::Success;
}

namespace {

// Every node instance bakes its own copy of its mesh, so a small file can ask
// for far more geometry than it holds. Past this budget the file is refused.
constexpr uint64_t kMaxBakedVertices = 1ull << 23;   // 8,388,608 vertices (384 MiB of vertex records)
constexpr uint64_t kMaxBakedTriangles = 1ull << 24;  // 16,777,216 triangles (192 MiB of indices)

// Upper bounds of what the instances bake: per primitive, its triangles and at
// most as many vertices as it has positions or indices.
void baked_bounds(const tinygltf::Model& model, const Vector<GltfMeshInstance>& instances, uint64_t& vertices,
                  uint64_t& triangles) {
    vertices = 0;
    triangles = 0;
    for (const GltfMeshInstance& instance : instances) {
        // instance.mesh is always in range: walk_node checks it, and the fallback loop in
        // import_gltf_mesh counts below the mesh count.
        for (const tinygltf::Primitive& primitive : model.meshes[static_cast<size_t>(instance.mesh)].primitives) {
            AccessorSpan span;
            const tinygltf::Accessor* p = attribute_accessor(model, primitive, "POSITION");
            if (!p || !accessor_span(model, *p, span)) continue;
            const uint64_t positions = span.count;
            uint64_t corners = positions;
            if (primitive.indices >= 0) {
                if (static_cast<size_t>(primitive.indices) >= model.accessors.size() ||
                    !accessor_span(model, model.accessors[static_cast<size_t>(primitive.indices)], span)) {
                    continue;
                }
                corners = span.count;
            }
            if (!gltf_mode_draws_triangles(primitive.mode)) continue;
            vertices += corners < positions ? corners : positions;
            triangles += gltf_mode_triangle_bound(primitive.mode, corners);
        }
    }
}

// The primitives of the placed meshes that draw no triangles, each counted once
// however many nodes place its mesh, told in one line by mode. False when out
// of memory.
bool report_left_out_primitives(const tinygltf::Model& model, const Vector<GltfMeshInstance>& instances,
                                const std::string& path, Allocator* allocator) {
    // One entry per distinct mode, with the number of primitives left out in that mode.
    struct ModeCount {
        int mode;
        uint32_t count;
    };
    Vector<ModeCount> counts(allocator);
    // One mark per mesh, so a mesh placed by several nodes is counted once.
    Vector<uint8_t> counted(allocator);
    if (!counted.resize(static_cast<uint32_t>(model.meshes.size()))) return false;
    for (uint8_t& c : counted) c = 0;
    for (const GltfMeshInstance& instance : instances) {
        const uint32_t m = static_cast<uint32_t>(instance.mesh);
        if (counted[m]) continue;
        counted[m] = 1;
        for (const tinygltf::Primitive& primitive : model.meshes[m].primitives) {
            if (gltf_mode_draws_triangles(primitive.mode)) continue;
            uint32_t at = 0;
            while (at < counts.size() && counts[at].mode != primitive.mode) ++at;
            // A new mode is appended with count 0; `at` then equals its index, and the next line
            // raises the count to 1.
            if (at == counts.size() && !counts.push_back(ModeCount{primitive.mode, 0})) return false;
            ++counts[at].count;
        }
    }
    if (counts.empty()) return true;
    // Sorted by mode so the warning lists modes in a fixed order. Example: a mesh with two mode-1
    // primitives placed by three nodes contributes "2 in mode 1 (...)".
    std::sort(counts.begin(), counts.end(), [](const ModeCount& a, const ModeCount& b) { return a.mode < b.mode; });
    std::string modes;
    for (const ModeCount& c : counts) {
        if (!modes.empty()) modes += ", ";
        modes += std::to_string(c.count) + " in mode " + std::to_string(c.mode) + " (" + gltf_mode_name(c.mode) + ")";
    }
    QEL_LOG_WARNING("GTLF Importer", "Primitives of %s left out, as only triangles are drawn: %s.", path.c_str(),
                    modes.c_str());
    return true;
}

}  // namespace

// `data` must be the parsed file made by load_gltf_file, and `size` must be
// sizeof(GltfParsedFile). On success both are replaced by the baked MeshAsset.
EAssetResult import_gltf_mesh(const char* path, const char* directory, bool forced, uint32_t& size, void*& data) {
    Allocator* allocator = importer_allocator();
    auto* parsed = static_cast<GltfParsedFile*>(data);
    if (!allocator || !parsed || size != sizeof(GltfParsedFile)) return EAssetResult::InvalidData;
    const tinygltf::Model& model = parsed->model;

    // The payload is consumed whatever the outcome.
    MeshAsset* mesh = allocator->make_new<MeshAsset>(allocator);
    // Every failure after this point goes through here. It frees the mesh, destroys the parsed
    // file unless it was already destroyed and set to null, and clears the outputs.
    auto fail = [&](EAssetResult result) {
        allocator->make_delete(mesh);
        if (parsed) destroy_gltf_parsed_file(parsed);
        size = 0;
        data = nullptr;
        return result;
    };
    auto out_of_memory = [&]() {
        QEL_LOG_ERROR("GTLF Importer", "Out of memory while baking the gltf file %s; it is not loaded.", path);
        return fail(EAssetResult::OutOfMemory);
    };
    if (!mesh) return out_of_memory();

    // Material i becomes handle i, so a primitive's material index selects its sub-mesh directly.
    uint32_t materialCount = static_cast<uint32_t>(model.materials.size());
    try {
        for (uint32_t i = 0; i < materialCount; ++i) {
            GltfMaterialParams params{&model.materials[i], &model, directory};
            AssetParams block;
            block.size = sizeof(GltfMaterialParams);
            block.data = &params;
            const std::string key = gltf_material_key(model, i);
            if (!append_material_handle(
                    *mesh, request_material_by_name("gltf", parsed->path.c_str(), key.c_str(), block))) {
                return out_of_memory();
            }
        }
    } catch (const std::bad_alloc&) {
        // The material keys are standard strings.
        return out_of_memory();
    }
    // A file without materials gets the default material and one sub-mesh, and every primitive
    // falls back to sub-mesh 0.
    if (materialCount == 0) {
        if (!append_material_handle(*mesh, acquire_default_material())) return out_of_memory();
        materialCount = 1;
    }
    // One sub-mesh per material handle, each with its triangle count filled in by the loop below.
    if (!mesh->subMeshes.resize(materialCount)) return out_of_memory();

    Vector<GltfMeshInstance> instances(allocator);
    if (!instances.reserve(model.meshes.size() > 10 ? static_cast<uint32_t>(model.meshes.size()) : 10u)) {
        return out_of_memory();
    }
    const float4x4 identity(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    {
        // A single walk covers every scene, so all scenes share the visit limit. A node reached
        // from two scenes is baked twice.
        NodeWalk walk(allocator, model);
        for (const tinygltf::Scene& scene : model.scenes) {
            for (int root : scene.nodes) walk_node(model, root, identity, instances, walk);
        }
        report_walk(walk);
        if (walk.outOfMemory) return out_of_memory();
    }
    // When no scene places a mesh, each mesh is baked once at the identity.
    if (instances.empty()) {
        for (uint32_t m = 0; m < model.meshes.size(); ++m) {
            GltfMeshInstance instance;
            instance.mesh = static_cast<int32_t>(m);
            instance.world = identity;
            instance.normalMatrix = float3x3(1, 0, 0, 0, 1, 0, 0, 0, 1);
            if (!instances.push_back(instance)) return out_of_memory();
        }
    }

    uint64_t bakedVertices = 0, bakedTriangles = 0;
    // Checked before any vertex storage is reserved, so a file over budget allocates nothing
    // large.
    baked_bounds(model, instances, bakedVertices, bakedTriangles);
    if (bakedVertices > kMaxBakedVertices || bakedTriangles > kMaxBakedTriangles) {
        QEL_LOG_ERROR("GTLF Importer",
                      "The gltf file's %u node instances bake up to %llu vertices and %llu triangles, more than the "
                      "budget of %llu vertices and %llu triangles; it is not loaded.",
                      instances.size(), static_cast<unsigned long long>(bakedVertices),
                      static_cast<unsigned long long>(bakedTriangles),
                      static_cast<unsigned long long>(kMaxBakedVertices),
                      static_cast<unsigned long long>(kMaxBakedTriangles));
        return fail(EAssetResult::InvalidData);
    }
    try {
        if (!report_left_out_primitives(model, instances, parsed->path, allocator)) return out_of_memory();
    } catch (const std::bad_alloc&) {
        // Its line is put together in a standard string.
        return out_of_memory();
    }
    // Sized up front, inside the budget, so that nothing regrows per vertex.
    Vector<uint32_t> triangleIndices(allocator);
    Vector<uint32_t> triangleSubMesh(allocator);
    // The bounds are upper limits, so pushing below them never regrows these arrays.
    if (!mesh->vertices.reserve(static_cast<uint32_t>(bakedVertices)) ||
        !triangleIndices.reserve(static_cast<uint32_t>(3 * bakedTriangles)) ||
        !triangleSubMesh.reserve(static_cast<uint32_t>(bakedTriangles))) {
        return out_of_memory();
    }
    // Vertex of the current primitive -> mesh vertex; kNoVertex until first used.
    constexpr uint32_t kNoVertex = 0xFFFFFFFFu;
    // Reset for each primitive of each instance, so a vertex is shared within one primitive but
    // never across primitives or instances.
    Vector<uint32_t> vertexMap(allocator);
    Vector<float> positions(allocator), normals(allocator), uvs(allocator);
    Vector<uint32_t> indices(allocator), stripTriangles(allocator);
    bool missingNormals = false;
    bool badData = false;
    bool outOfMemory = false;

    for (uint32_t j = 0; j < instances.size() && !outOfMemory; ++j) {
        const GltfMeshInstance& instance = instances[j];
        const tinygltf::Mesh& gltfMesh = model.meshes[static_cast<size_t>(instance.mesh)];
        for (uint32_t k = 0; k < gltfMesh.primitives.size() && !outOfMemory; ++k) {
            const tinygltf::Primitive& primitive = gltfMesh.primitives[k];
            if (!gltf_mode_draws_triangles(primitive.mode)) continue;  // told once, before the loop
            // A missing material or one outside the range falls back to sub-mesh 0.
            const uint32_t s = (primitive.material >= 0 && static_cast<uint32_t>(primitive.material) < materialCount)
                                   ? static_cast<uint32_t>(primitive.material)
                                   : 0u;
            const tinygltf::Accessor* position = attribute_accessor(model, primitive, "POSITION");
            if (!position) {
                badData = true;
                continue;
            }
            // A position type that is not float or double is skipped with its own warning and does
            // not set badData.
            if (!is_float_type(position->componentType)) {
                QEL_LOG_WARNING(kTag, "Unsupported position component type: %d", position->componentType);
                continue;
            }
            // read_float_components sets outOfMemory through its pointer, and the loop conditions
            // then stop both loops.
            if (!read_float_components(model, *position, positions, &outOfMemory) ||
                position->type != TINYGLTF_TYPE_VEC3) {
                badData = true;
                continue;
            }
            normals.clear();
            const tinygltf::Accessor* normal = attribute_accessor(model, primitive, "NORMAL");
            // A missing normal triggers generated normals after baking. A normal of the wrong type
            // is neither read nor flagged.
            if (!normal) {
                missingNormals = true;
            } else if (is_float_type(normal->componentType) && normal->type == TINYGLTF_TYPE_VEC3) {
                if (!read_float_components(model, *normal, normals, &outOfMemory)) badData = true;
            }
            uvs.clear();
            const tinygltf::Accessor* uv = attribute_accessor(model, primitive, "TEXCOORD_0");
            if (uv && is_float_type(uv->componentType) && uv->type == TINYGLTF_TYPE_VEC2) {
                if (!read_float_components(model, *uv, uvs, &outOfMemory)) badData = true;
            }

            const uint32_t vertexCount = positions.size() / 3;
            indices.clear();
            // A non-indexed primitive uses its vertices in order: 0, 1, 2, and so on.
            if (primitive.indices < 0) {
                if (!indices.resize(vertexCount)) {
                    outOfMemory = true;
                    continue;
                }
                for (uint32_t i = 0; i < vertexCount; ++i) indices[i] = i;
            } else {
                if (static_cast<size_t>(primitive.indices) >= model.accessors.size()) {
                    badData = true;
                    continue;
                }
                const tinygltf::Accessor& ia = model.accessors[static_cast<size_t>(primitive.indices)];
                // Only unsigned 1-, 2- and 4-byte index types are read; any other type skips the
                // primitive with a warning.
                if (ia.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
                    ia.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
                    ia.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT) {
                    QEL_LOG_WARNING(kTag, "Unsupported index component type: %d", ia.componentType);
                    continue;
                }
                AccessorSpan span;
                // Indices must be scalar; an index accessor with more components per element is
                // bad data.
                if (!accessor_span(model, ia, span) || span.components != 1) {
                    badData = true;
                    continue;
                }
                if (!indices.resize(static_cast<uint32_t>(span.count))) {
                    outOfMemory = true;
                    continue;
                }
                for (uint64_t i = 0; i < span.count; ++i) {
                    const uint8_t* e = span.base + span.stride * i;
                    uint32_t value = 0;
                    if (span.componentBytes == 1) {
                        value = *e;
                    } else if (span.componentBytes == 2) {
                        uint16_t v16;
                        std::memcpy(&v16, e, 2);
                        value = v16;
                    } else {
                        std::memcpy(&value, e, 4);
                    }
                    indices[static_cast<uint32_t>(i)] = value;
                }
            }

            const Vector<uint32_t>* corners = &indices;
            // Strips and fans are turned into a plain triangle list in stripTriangles before the
            // corners are read.
            if (primitive.mode != TINYGLTF_MODE_TRIANGLES) {
                if (!gltf_strip_or_fan_triangles(primitive.mode, indices, stripTriangles)) {
                    outOfMemory = true;
                    continue;
                }
                corners = &stripTriangles;
            }
            if (!vertexMap.resize(vertexCount)) {
                outOfMemory = true;
                continue;
            }
            for (uint32_t& slot : vertexMap) slot = kNoVertex;
            // Leftover corners are ignored: 7 corners give 2 triangles.
            const uint32_t triangleCount = corners->size() / 3;
            for (uint32_t t = 0; t < triangleCount && !outOfMemory; ++t) {
                uint32_t tri[3];
                bool inside = true;
                // A triangle that names any vertex beyond the positions read is dropped whole and
                // sets badData.
                for (uint32_t c = 0; c < 3; ++c) inside = inside && (*corners)[3 * t + c] < vertexCount;
                if (!inside) {
                    badData = true;
                    continue;
                }
                for (uint32_t c = 0; c < 3; ++c) {
                    const uint32_t v = (*corners)[3 * t + c];
                    if (vertexMap[v] != kNoVertex) {
                        tri[c] = vertexMap[v];
                        continue;
                    }
                    const uint32_t index = mesh->vertices.size();
                    MeshVertex vertex;
                    // Positions are transformed with w = 1 by the instance's world matrix, then
                    // mapped to the engine's axes as `forced` selects.
                    const float4 p = mul_float4_float4x4(
                        float4(positions[3 * v], positions[3 * v + 1], positions[3 * v + 2], 1.0f), instance.world);
                    vertex.position = importer_axis_map(float3(p.x, p.y, p.z), forced);
                    // A normal is used only when the normal array covers vertex v. It goes through
                    // the normal matrix and is renormalized, and a zero-length result stays zero.
                    if (3 * v + 2 < normals.size()) {
                        float3 n = mul_float3_float3x3(float3(normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]),
                                                       instance.normalMatrix);
                        const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
                        n = length > 0.0f ? float3(n.x / length, n.y / length, n.z / length) : float3(0.0f);
                        vertex.normal = importer_axis_map(n, forced);
                    }
                    // UVs are copied without any transform; every vertex gets a white colour.
                    if (2 * v + 1 < uvs.size()) vertex.uv = float2(uvs[2 * v], uvs[2 * v + 1]);
                    vertex.set_color(float4(1.0f, 1.0f, 1.0f, 1.0f));
                    // A failed push leaves the corner loop; the check below it leaves the triangle
                    // loop, and the flag stops the outer loops.
                    if (!mesh->vertices.push_back(vertex)) {
                        outOfMemory = true;
                        break;
                    }
                    vertexMap[v] = index;
                    tri[c] = index;
                }
                if (outOfMemory) break;
                // All three corners and the sub-mesh are pushed even after one push fails; the
                // flag collects every failure.
                for (uint32_t c = 0; c < 3; ++c) outOfMemory = !triangleIndices.push_back(tri[c]) || outOfMemory;
                outOfMemory = !triangleSubMesh.push_back(s) || outOfMemory;
                // These per-sub-mesh counts feed set_submesh_ranges.
                ++mesh->subMeshes[s].triangleCount;
            }
        }
    }
    if (outOfMemory) return out_of_memory();
    if (badData) {
        QEL_LOG_WARNING("GTLF Importer",
                        "Some primitives of the gltf file name data outside their buffers or vertices that do not "
                        "exist; those parts were left out.");
        // Bad data is fatal only when not a single triangle was baked; otherwise it is just a
        // warning.
        if (triangleSubMesh.empty()) {
            QEL_LOG_ERROR("GTLF Importer", "Nothing of the gltf file could be read; it is not loaded.");
            return fail(EAssetResult::InvalidData);
        }
    }
    set_submesh_ranges(*mesh);
    // The model is no longer needed. Setting parsed to null keeps the later failure paths from
    // destroying it a second time.
    destroy_gltf_parsed_file(parsed);
    parsed = nullptr;
    // The triangles are reordered so each sub-mesh's triangles form one run, using
    // triangleSubMesh.
    if (!group_triangles_by_submesh(*mesh, triangleIndices, triangleSubMesh)) return out_of_memory();
    if (missingNormals) {
        QEL_LOG_WARNING("GTLF Importer",
                        "Some meshes in the gltf file had missing normals, generating fallback normals.");
        // Runs over the whole mesh whenever any primitive had no normals.
        if (!compute_vertex_normals(*mesh)) return out_of_memory();
    }
    // The payload now holds the MeshAsset; the parsed file it replaced has already been destroyed.
    size = sizeof(MeshAsset);
    data = mesh;
    return EAssetResult::Success;
}

}  // namespace qel

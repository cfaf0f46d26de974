/*
 * Turns OBJ text and its MTL libraries into a MeshAsset in two stages. load_obj_file reads the
 * file and parses it with tinyobjloader into an ObjParsedFile, using ObjMaterialReader to open MTL
 * libraries inside the asset root and scan_mtl_statements to note which materials state "Pr" and
 * "Pm". The caller then passes that ObjParsedFile, as `data` with `size`, to import_obj_mesh.
 * import_obj_mesh requests one "mtl" material per parsed material and merges face corners that
 * share a shape, position, normal and uv into one vertex. It then groups the triangles by sub-mesh
 * and frees the parsed file on success or out of memory. write_obj_points writes a finished mesh
 * back out as text.
 */
#include "importers/obj_importer.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <sstream>

#include "asset_db/asset_root.h"
#include "asset_db/importer_requests.h"
#include "core/file_utils.h"
#include "core/hash.h"
#include "core/hash_map.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/string.h"
#include "importers/importer_common.h"
#include "processing/color_space.h"
#include "processing/mesh_normals.h"
#include "processing/vertex_packing.h"

namespace qel {
namespace {

constexpr const char* kTag = "ASSETDB";

// Identifies one distinct output vertex: the same corner indices in two different shapes still
// give two vertices.
struct ObjVertexKey {
    int32_t shape;
    int32_t position;
    int32_t normal;
    int32_t uv;
};

// FNV-1a over the four bytes of the value, lowest byte first.
uint64_t fnv1a_int(int32_t value) {
    uint64_t h = 0xcbf29ce484222325ull;
    const uint32_t v = static_cast<uint32_t>(value);
    for (uint32_t i = 0; i < 4; ++i) {
        h ^= (v >> (8 * i)) & 0xFFu;
        h *= 0x100000001b3ull;
    }
    return h;
}

struct ObjVertexKeyTraits {
    static uint64_t hash(const ObjVertexKey& k) {
        // The hashes are shifted by different amounts before being combined, so keys whose fields
        // are the same numbers in another order hash differently.
        return fnv1a_int(k.shape) ^ (fnv1a_int(k.position) << 1) ^ (fnv1a_int(k.normal) << 2) ^
               (fnv1a_int(k.uv) << 3);
    }
    static bool equal(const ObjVertexKey& a, const ObjVertexKey& b) {
        return a.shape == b.shape && a.position == b.position && a.normal == b.normal && a.uv == b.uv;
    }
    static void store(ObjVertexKey& to, const ObjVertexKey& k) { to = k; }
};

// Strips spaces, tabs and carriage returns at both ends, so CRLF files read the same as LF files.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// Which materials of an MTL text state "Pr" and "Pm" (by name; the last block wins).
void scan_mtl_statements(const std::string& text, std::map<std::string, std::pair<bool, bool>>& out) {
    // Scans the MTL text line by line on its own, apart from tinyobjloader, because tinyobjloader
    // cannot tell a missing statement from a 0.
    std::istringstream in(text);
    std::string line;
    std::string current;
    bool inMaterial = false;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        // "newmtl" must be followed by whitespace or the end of the line, so a word that only
        // starts with "newmtl" is not taken as a new block.
        if (t.compare(0, 6, "newmtl") == 0 && (t.size() == 6 || t[6] == ' ' || t[6] == '\t')) {
            current = trim(t.substr(6));
            // A name seen again has its flags reset here, which is why the last block of that name
            // wins.
            out[current] = {false, false};
            inMaterial = true;
            continue;
        }
        // Lines before the first "newmtl" are ignored. Only a two-letter keyword followed by a
        // blank counts, so "Pr 0.4" sets the flag while "Pr" alone or "Pre" does not.
        if (!inMaterial || t.size() < 3 || (t[2] != ' ' && t[2] != '\t')) continue;
        if (t[0] == 'P' && t[1] == 'r') out[current].first = true;
        if (t[0] == 'P' && t[1] == 'm') out[current].second = true;
    }
}

// MTL libraries resolved against the OBJ's folder and kept inside the asset root.
class ObjMaterialReader : public tinyobj::MaterialReader {
public:
    ObjMaterialReader(const char* directory, std::map<std::string, std::pair<bool, bool>>& statements)
        : mDirectory(directory), mStatements(statements) {}

    bool operator()(const std::string& matId, std::vector<tinyobj::material_t>* materials,
                    std::map<std::string, int>* matMap, std::string* warn, std::string* err) override {
        // With no directory no MTL library is opened, and tinyobjloader gets the same warning as
        // for a file that was not found.
        if (!mDirectory) {
            if (warn) *warn += "Material file [ " + matId + " ] not found.\n";
            return false;
        }
        String path(memory_globals::system_allocator());
        // Paths that resolve outside the asset root are refused and never opened.
        if (!resolve_asset_path(matId.c_str(), mDirectory, path)) {
            if (warn) *warn += "Material file [ " + matId + " ] refused: outside the asset root.\n";
            return false;
        }
        Vector<uint8_t> bytes(memory_globals::system_allocator());
        if (read_binary_file(path.c_str(), bytes)) {
            if (warn) *warn += "Material file [ " + matId + " ] not found.\n";
            return false;
        }
        const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // The flags are scanned from the same text that LoadMtl parses, so both see the same
        // blocks.
        scan_mtl_statements(text, mStatements);
        std::istringstream stream(text);
        tinyobj::LoadMtl(matMap, materials, &stream, warn, err);
        // A library that was found reports success even when LoadMtl only added warnings or
        // errors.
        return true;
    }

private:
    const char* mDirectory;
    std::map<std::string, std::pair<bool, bool>>& mStatements;
};

}  // namespace

bool parse_obj_text(const char* text, uint64_t length, const char* directory, ObjParsedFile& out) {
    std::map<std::string, std::pair<bool, bool>> statements;
    ObjMaterialReader reader(directory, statements);
    // A null text parses as an empty file.
    std::string source(text ? text : "", text ? length : 0);
    // Skin weights ("vw") are not imported, and tinyobjloader converts their joint
    // ids to int without a range check: comment those lines out before it reads them.
    for (size_t at = 0; at < source.size();) {
        size_t first = at;
        while (first < source.size() && (source[first] == ' ' || source[first] == '\t')) ++first;
        // Matches "vw" followed by a blank after any leading blanks, e.g. "  vw 3 0 0.5" becomes "
        // #w 3 0 0.5", which is then read as a comment.
        if (first + 2 < source.size() && source[first] == 'v' && source[first + 1] == 'w' &&
            (source[first + 2] == ' ' || source[first + 2] == '\t')) {
            source[first] = '#';
        }
        const size_t end = source.find_first_of("\r\n", at);  // tinyobjloader ends lines at either
        // The next line starts after the CR or LF found. A CRLF pair gives an empty line in
        // between, which matches nothing.
        at = end == std::string::npos ? source.size() : end + 1;
    }
    std::istringstream stream(source);
    out.directory = directory ? directory : "";
    const bool ok = tinyobj::LoadObj(&out.attrib, &out.shapes, &out.materials, &out.warning, &out.error, &stream,
                                     &reader, true, true);
    // The flag vectors are indexed like out.materials. A material whose name the scan never saw
    // keeps both flags at 0.
    out.hasRoughness.assign(out.materials.size(), 0);
    out.hasMetalness.assign(out.materials.size(), 0);
    for (size_t i = 0; i < out.materials.size(); ++i) {
        auto it = statements.find(out.materials[i].name);
        if (it == statements.end()) continue;
        out.hasRoughness[i] = it->second.first;
        out.hasMetalness[i] = it->second.second;
    }
    // Only a failed parse with error text is logged here; warnings are logged by the caller.
    if (!ok && !out.error.empty()) QEL_LOG_WARNING(kTag, "TinyObjReader: %s", out.error.c_str());
    return ok;
}

EAssetResult load_obj_file(const char* path, const char* directory, uint32_t& size, void*& data) {
    Allocator* allocator = importer_allocator();
    if (!allocator) return EAssetResult::InvalidData;
    FileBlock block;
    const EFileResult read = read_file(path, block, allocator);
    if (read == EFileResult::OutOfMemory) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading the OBJ file: %s", path);
        return EAssetResult::OutOfMemory;
    }
    // An empty file is not refused here; it parses as an OBJ with no data.
    if (read != EFileResult::Success && read != EFileResult::EmptyFile) {
        QEL_LOG_WARNING(kTag, "TinyObjReader: Cannot open file [%s]", path);
        return EAssetResult::InvalidData;
    }
    auto* parsed = allocator->make_new<ObjParsedFile>();
    if (!parsed) {
        if (block.data) allocator->deallocate(block.data);
        QEL_LOG_ERROR(kTag, "Out of memory while reading the OBJ file: %s", path);
        return EAssetResult::OutOfMemory;
    }
    EAssetResult result = EAssetResult::InvalidData;
    // bad_alloc from tinyobjloader's standard containers is turned into OutOfMemory rather than
    // left to escape the importer.
    try {
        if (parse_obj_text(static_cast<const char*>(block.data), block.size, directory, *parsed)) {
            result = EAssetResult::Success;
        }
    } catch (const std::bad_alloc&) {
        // The parser's own containers: running out of memory fails this file only.
        QEL_LOG_ERROR(kTag, "Out of memory while reading the OBJ file: %s", path);
        result = EAssetResult::OutOfMemory;
    }
    // The file bytes can be freed now because parse_obj_text copied them into its own string.
    if (block.data) allocator->deallocate(block.data);
    if (result != EAssetResult::Success) {
        allocator->make_delete(parsed);
        return result;
    }
    if (!parsed->warning.empty()) QEL_LOG_WARNING(kTag, "TinyObjReader: %s", parsed->warning.c_str());
    size = sizeof(ObjParsedFile);
    data = parsed;
    return EAssetResult::Success;
}

EAssetResult import_obj_mesh(const char* path, const char* directory, bool convert, uint32_t& size, void*& data) {
    Allocator* allocator = importer_allocator();
    auto* parsed = static_cast<ObjParsedFile*>(data);
    // On this early return the parsed file is left with the caller.
    if (!allocator || !parsed || size != sizeof(ObjParsedFile)) return EAssetResult::InvalidData;

    // The parsed file is consumed whatever the outcome.
    MeshAsset* mesh = allocator->make_new<MeshAsset>(allocator);
    // Frees both the mesh being built and the parsed file, and clears `size` and `data` so the
    // caller holds no freed pointer.
    auto out_of_memory = [&]() {
        QEL_LOG_ERROR(kTag, "Out of memory while reading the OBJ file %s; it is not loaded.", path);
        allocator->make_delete(mesh);
        allocator->make_delete(parsed);
        size = 0;
        data = nullptr;
        return EAssetResult::OutOfMemory;
    };
    if (!mesh) return out_of_memory();
    uint32_t materialCount = static_cast<uint32_t>(parsed->materials.size());
    for (uint32_t i = 0; i < materialCount; ++i) {
        // Each "mtl" material request gets the parsed material, the OBJ's folder and the two
        // statement flags for that index.
        ObjMaterialParams params{&parsed->materials[i], directory, parsed->hasRoughness[i] != 0,
                                 parsed->hasMetalness[i] != 0};
        AssetParams block;
        block.size = sizeof(ObjMaterialParams);
        block.data = &params;
        if (!append_material_handle(
                *mesh, request_material_by_name("mtl", directory, parsed->materials[i].name.c_str(), block))) {
            return out_of_memory();
        }
    }
    // A file without materials still gets one default material, so every face can fall into
    // sub-mesh 0.
    if (materialCount == 0) {
        if (!append_material_handle(*mesh, acquire_default_material())) return out_of_memory();
        materialCount = 1;
    }
    if (!mesh->subMeshes.resize(materialCount)) return out_of_memory();

    const tinyobj::attrib_t& attrib = parsed->attrib;
    // The attribute arrays are flat floats: 3 per position and normal, 2 per uv.
    const uint32_t positionCount = static_cast<uint32_t>(attrib.vertices.size() / 3);
    const uint32_t normalCount = static_cast<uint32_t>(attrib.normals.size() / 3);
    const uint32_t uvCount = static_cast<uint32_t>(attrib.texcoords.size() / 2);
    // Colours are used only when there are as many as positions, so colors[3 * p] is in range for
    // any position p that passes the check below.
    const bool hasColors = attrib.colors.size() >= attrib.vertices.size() && !attrib.colors.empty();

    HashMap<ObjVertexKey, uint32_t, ObjVertexKeyTraits> vertexMap(allocator);
    // The position count is only a first guess at the number of distinct vertices; the map grows
    // past it when corners split.
    if (!vertexMap.reserve(positionCount)) return out_of_memory();
    Vector<uint32_t> triangleIndices(allocator);
    Vector<uint32_t> triangleSubMesh(allocator);
    bool badIndex = false;
    bool outOfMemory = false;

    for (uint32_t s = 0; s < parsed->shapes.size(); ++s) {
        const tinyobj::mesh_t& shape = parsed->shapes[s].mesh;
        size_t offset = 0;
        for (size_t f = 0; f < shape.num_face_vertices.size(); ++f) {
            const uint32_t corners = shape.num_face_vertices[f];
            if (corners != 3) QEL_ASSERT_MSG("We only support triangles.");
            // A face of one or two corners is no triangle: reading three would take
            // corners of the next face (or run past the list).
            if (corners < 3 || offset + 3 > shape.indices.size()) {
                offset += corners;
                continue;
            }
            uint32_t tri[3];
            bool valid = true;
            for (uint32_t c = 0; c < 3 && valid; ++c) {
                const tinyobj::index_t& idx = shape.indices[offset + c];
                // A corner naming no valid position drops the whole face; normal and uv indices
                // out of range only leave those fields at their defaults.
                if (idx.vertex_index < 0 || static_cast<uint32_t>(idx.vertex_index) >= positionCount) {
                    valid = false;
                    break;
                }
                const ObjVertexKey key{static_cast<int32_t>(s), idx.vertex_index, idx.normal_index,
                                       idx.texcoord_index};
                const uint32_t found = vertexMap.find_index(key);
                if (found != vertexMap.kNotFound) {
                    tri[c] = vertexMap.find(key)->value;
                    continue;
                }
                // The new vertex's index is the vertex count before push_back, so the map slot and
                // the vertex agree.
                const uint32_t index = mesh->vertices.size();
                uint32_t* slot = vertexMap.find_or_insert(key);
                if (!slot) return out_of_memory();
                *slot = index;
                MeshVertex v;
                const uint32_t p = static_cast<uint32_t>(idx.vertex_index);
                v.position = importer_axis_map(
                    float3(attrib.vertices[3 * p], attrib.vertices[3 * p + 1], attrib.vertices[3 * p + 2]), convert);
                if (idx.normal_index >= 0 && static_cast<uint32_t>(idx.normal_index) < normalCount) {
                    const uint32_t n = static_cast<uint32_t>(idx.normal_index);
                    v.normal = importer_axis_map(
                        float3(attrib.normals[3 * n], attrib.normals[3 * n + 1], attrib.normals[3 * n + 2]), convert);
                }
                if (idx.texcoord_index >= 0 && static_cast<uint32_t>(idx.texcoord_index) < uvCount) {
                    const uint32_t t = static_cast<uint32_t>(idx.texcoord_index);
                    // v is flipped so the texture's top row maps to v = 0, e.g. an OBJ v of 0.25
                    // becomes 0.75.
                    v.uv = float2(attrib.texcoords[2 * t], 1.0f - attrib.texcoords[2 * t + 1]);
                }
                if (hasColors) {
                    // Vertex colours are taken as sRGB and stored linear, with alpha 1.
                    v.set_color(srgb_to_linear(
                        float4(attrib.colors[3 * p], attrib.colors[3 * p + 1], attrib.colors[3 * p + 2], 1.0f)));
                } else {
                    v.set_color(float4(1.0f, 1.0f, 1.0f, 1.0f));
                }
                if (!mesh->vertices.push_back(v)) return out_of_memory();
                tri[c] = index;
            }
            // The offset always moves by the face's own corner count, keeping later faces aligned
            // whether or not this one was kept.
            offset += corners;
            if (!valid) {
                badIndex = true;
                continue;
            }
            // A face with no material id, or an id of -1 or past the last material, goes to
            // sub-mesh 0.
            int32_t material = f < shape.material_ids.size() ? shape.material_ids[f] : 0;
            if (material < 0 || static_cast<uint32_t>(material) >= materialCount) material = 0;
            // Failures are OR-ed across all four pushes so that any one of them failing triggers
            // the single out-of-memory return.
            for (uint32_t c = 0; c < 3; ++c) outOfMemory = !triangleIndices.push_back(tri[c]) || outOfMemory;
            outOfMemory = !triangleSubMesh.push_back(static_cast<uint32_t>(material)) || outOfMemory;
            if (outOfMemory) return out_of_memory();
            ++mesh->subMeshes[static_cast<uint32_t>(material)].triangleCount;
        }
    }
    if (badIndex) QEL_LOG_WARNING(kTag, "OBJ faces naming a position that does not exist were left out.");

    // Normals are computed only when the file gives none at all; a file with normals on some
    // corners leaves the others as they are.
    const bool noNormals = attrib.normals.empty();
    // The sub-mesh ranges are set from the triangle counts gathered above, before the triangles
    // are grouped into them.
    set_submesh_ranges(*mesh);
    if (!group_triangles_by_submesh(*mesh, triangleIndices, triangleSubMesh) ||
        (noNormals && !compute_vertex_normals(*mesh))) {
        return out_of_memory();
    }
    // The parsed file is freed only once the mesh is complete, because the material params above
    // pointed into it.
    allocator->make_delete(parsed);
    size = sizeof(MeshAsset);
    data = mesh;
    return EAssetResult::Success;
}

bool write_obj_points(const char* name, const char* prefix, const MeshAsset& mesh) {
    String path(memory_globals::system_allocator());
    if (!path.assign(prefix ? prefix : "") || !path.append(name ? name : "")) {
        QEL_LOG_ERROR(kTag, "Out of memory for the path %s%s; nothing was written.", prefix ? prefix : "",
                      name ? name : "");
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        QEL_LOG_ERROR(kTag, "Unable to write to. %s", path.c_str());
        return false;
    }
    for (const MeshVertex& v : mesh.vertices) {
        // Colours are unpacked from 8-bit channels to [0, 1] before printing.
        const float4 c = rgba8_to_float4(v.color);
        std::fprintf(file, "v %f %f %f %f %f %f\n", static_cast<double>(v.position.x),
                     static_cast<double>(v.position.y), static_cast<double>(v.position.z), static_cast<double>(c.x),
                     static_cast<double>(c.y), static_cast<double>(c.z));
    }
    // `i + 2 < size` stops before a trailing group of fewer than three indices. The +1 turns
    // 0-based indices into OBJ's 1-based ones.
    for (uint32_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
        std::fprintf(file, "f %u %u %u\n", mesh.indices[i] + 1, mesh.indices[i + 1] + 1, mesh.indices[i + 2] + 1);
    }
    // A full disk shows only when the buffered lines are flushed.
    const bool written = std::fflush(file) == 0 && !std::ferror(file);
    if (std::fclose(file) != 0 || !written) {
        QEL_LOG_ERROR(kTag, "Unable to write to. %s", path.c_str());
        return false;
    }
    return true;
}

}  // namespace qel

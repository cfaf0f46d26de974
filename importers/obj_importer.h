#pragma once
// Wavefront OBJ with its MTL libraries, parsed by tinyobjloader. The read stage
// keeps the parse result; the load stage de-duplicates corners per shape, flips
// the v texture axis and places each face in the sub-mesh of its material.
// MTL libraries and the maps they name must lie inside the asset root.
// write_obj_points writes a mesh back out for a look in a model viewer.
#include <cstdint>
#include <string>
#include <vector>

#include "asset_db/asset_types.h"
#include "tiny_obj_loader.h"

namespace qel {

struct MeshAsset;

struct ObjParsedFile {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    // Per material: whether its MTL block gave "Pr" and "Pm" (tinyobjloader reads
    // an absent statement as 0, which the mapping must tell apart).
    std::vector<uint8_t> hasRoughness;
    std::vector<uint8_t> hasMetalness;
    std::string directory;
    std::string warning;
    std::string error;
};

// The importer-material parameters behind an "mtl:" material.
struct ObjMaterialParams {
    const tinyobj::material_t* material;
    const char* directory;  // the OBJ file's folder, for the maps
    bool hasRoughness;
    bool hasMetalness;
};

// Each gives OutOfMemory, with a line naming `path`, when its storage could not
// be had, and InvalidData for a file it refuses.
EAssetResult load_obj_file(const char* path, const char* directory, uint32_t& size, void*& data);
EAssetResult import_obj_mesh(const char* path, const char* directory, bool convert, uint32_t& size, void*& data);

// Parses OBJ text from memory; MTL libraries are looked up in `directory` (none
// when it is null). False with the error text logged.
bool parse_obj_text(const char* text, uint64_t length, const char* directory, ObjParsedFile& out);

// A debug dump of `mesh` to the file prefix + name: each vertex as "v x y z r g
// b" (colour channels in [0, 1]), then each triangle as "f a b c" (1-based).
// False, with "Unable to write to. <path>" logged, when the file cannot be
// opened or written.
bool write_obj_points(const char* name, const char* prefix, const MeshAsset& mesh);

}  // namespace qel

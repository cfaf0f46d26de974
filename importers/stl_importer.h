#pragma once
// Binary STL: an 80-byte header, a facet count n and n 50-byte facets, nothing
// else. The read stage checks the size rule and keeps the facets; the load stage
// turns every facet into a triangle of three vertices of its own, in one
// sub-mesh drawn with the "default" material. ASCII STL is refused.
#include <cstdint>

#include "asset_db/asset_types.h"
#include "core/math/types.h"
#include "core/vector.h"

namespace qel {

#pragma pack(push, 1)
struct StlTriangle {
    float3 normal;
    float3 vertices[3];
    uint16_t attributeBytes;
};
#pragma pack(pop)
static_assert(sizeof(StlTriangle) == 50, "StlTriangle is the 50-byte facet record");

template <>
struct IsRawVectorElement<StlTriangle> : std::true_type {};

inline constexpr uint64_t kStlHeaderBytes = 84;

// Each gives OutOfMemory, with a line naming `path`, when its storage could not
// be had, and InvalidData for a file it refuses.
EAssetResult load_stl_file(const char* path, const char* directory, uint32_t& size, void*& data);
EAssetResult import_stl_mesh(const char* path, const char* directory, bool convert, uint32_t& size, void*& data);

// Parses a whole file held in memory (used by load_stl_file and the fuzz target).
EAssetResult parse_stl_bytes(const uint8_t* bytes, uint64_t length, const char* path, Vector<StlTriangle>& out);

}  // namespace qel

/*
 * Reads binary STL files and turns their triangles into a mesh asset in two steps. load_stl_file
 * reads the whole file and passes the bytes to parse_stl_bytes, which checks the size against the
 * stored triangle count and copies the 50-byte records into a Vector<StlTriangle>. load_stl_file
 * then frees the file bytes and hands the vector out through size and data. import_stl_mesh takes
 * that vector back, gives each triangle its own three vertices and indices in a single sub-mesh
 * with the default material, and deletes the vector once its input checks pass. ASCII STL is
 * recognised only so that it can be refused with a clearer message.
 */
#include "importers/stl_importer.h"

#include <cstring>

#include "asset_db/importer_requests.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "importers/importer_common.h"

namespace qel {
namespace {

constexpr const char* kTag = "ASSETDB";

// A text file beginning with "solid": every byte printable or white space. Binary
// facets (floats) practically never are, even behind a "solid" header.
bool looks_like_ascii_stl(const uint8_t* bytes, uint64_t length) {
    // Without the "solid" prefix the data counts as binary at once; with it, the whole buffer is
    // scanned, so a binary file whose header begins "solid" is taken for ASCII only if every facet
    // byte is also printable.
    if (length < 5 || std::memcmp(bytes, "solid", 5) != 0) return false;
    for (uint64_t i = 0; i < length; ++i) {
        const uint8_t c = bytes[i];
        if (c >= 0x20 && c < 0x7F) continue;
        if (c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v') continue;
        return false;
    }
    return true;
}

}  // namespace

EAssetResult parse_stl_bytes(const uint8_t* bytes, uint64_t length, const char* path, Vector<StlTriangle>& out) {
    // Data shorter than the header cannot hold the triangle count, but a short ASCII file still
    // gets the ASCII message rather than the generic one.
    if (length < kStlHeaderBytes) {
        if (looks_like_ascii_stl(bytes, length)) {
            QEL_LOG_WARNING(kTag, "ASCII STL is not supported, only binary STL: %s", path);
        } else {
            QEL_LOG_WARNING(kTag, "Invalid STL data in file: %s", path);
        }
        return EAssetResult::InvalidData;
    }
    if (looks_like_ascii_stl(bytes, length)) {
        QEL_LOG_WARNING(kTag, "ASCII STL is not supported, only binary STL: %s", path);
        return EAssetResult::InvalidData;
    }
    uint32_t n = 0;
    // The count follows the 80-byte header; memcpy avoids an unaligned read and takes the bytes in
    // host order.
    std::memcpy(&n, bytes + 80, 4);
    if (n == 0) {
        QEL_LOG_WARNING(kTag, "STL file contains no triangles: %s", path);
        return EAssetResult::InvalidData;
    }
    // 64-bit: 84 + 50 * n cannot wrap for any 32-bit n.
    const uint64_t expected = kStlHeaderBytes + 50ull * n;
    // The size must match exactly: with n = 2 only 84 + 100 = 184 bytes pass, so both truncated
    // files and trailing bytes are refused.
    if (length != expected) {
        QEL_LOG_WARNING(kTag,
                        "STL file size unexpected (%llu instead of %llu): either it's an ASCII STL (unsupported) "
                        "or corrupted binary: %s",
                        static_cast<unsigned long long>(length), static_cast<unsigned long long>(expected), path);
        return EAssetResult::InvalidData;
    }
    if (!out.resize(n)) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for %u triangles (%llu bytes).", path, n,
                      static_cast<unsigned long long>(50ull * n));
        return EAssetResult::OutOfMemory;
    }
    std::memcpy(static_cast<void*>(out.data()), bytes + kStlHeaderBytes, 50ull * n);
    return EAssetResult::Success;
}

EAssetResult load_stl_file(const char* path, const char*, uint32_t& size, void*& data) {
    Allocator* allocator = importer_allocator();
    if (!allocator) return EAssetResult::InvalidData;
    FileBlock block;
    const EFileResult read = read_file(path, block, allocator);
    // An empty file is reported as invalid data, just like a malformed one.
    if (read == EFileResult::EmptyFile) {
        QEL_LOG_WARNING(kTag, "Invalid STL data in file: %s", path);
        return EAssetResult::InvalidData;
    }
    if (read == EFileResult::OutOfMemory) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for its bytes.", path);
        return EAssetResult::OutOfMemory;
    }
    if (read != EFileResult::Success) {
        QEL_LOG_WARNING(kTag, "Failed to open STL file: %s", path);
        return EAssetResult::InvalidData;
    }
    auto* triangles = allocator->make_new<Vector<StlTriangle>>(allocator);
    if (!triangles) {
        allocator->deallocate(block.data);
        QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for its triangle list.", path);
        return EAssetResult::OutOfMemory;
    }
    const EAssetResult parsed =
        parse_stl_bytes(static_cast<const uint8_t*>(block.data), block.size, path, *triangles);
    // The file bytes are released whatever the parse result; on failure the vector is deleted as
    // well, so the caller receives nothing to free.
    allocator->deallocate(block.data);
    if (parsed != EAssetResult::Success) {
        allocator->make_delete(triangles);
        return parsed;
    }
    // size carries the vector's sizeof so that import_stl_mesh can check it was given this
    // hand-off.
    size = sizeof(Vector<StlTriangle>);
    data = triangles;
    return EAssetResult::Success;
}

EAssetResult import_stl_mesh(const char* path, const char*, bool convert, uint32_t& size, void*& data) {
    Allocator* allocator = importer_allocator();
    auto* triangles = static_cast<Vector<StlTriangle>*>(data);
    if (!allocator || !triangles || size != sizeof(Vector<StlTriangle>)) return EAssetResult::InvalidData;

    // The triangles are consumed whatever the outcome.
    MeshAsset* mesh = allocator->make_new<MeshAsset>(allocator);
    // Vertices are not shared between triangles: triangle 2 uses vertices and indices 6, 7 and 8,
    // which keeps each facet's normal flat.
    const uint32_t n = triangles->size();
    SubMesh all;
    all.firstTriangle = 0;
    all.endTriangle = n;
    all.triangleCount = n;
    if (!mesh || !mesh->subMeshes.push_back(all) || !mesh->vertices.resize(3 * n) || !mesh->indices.resize(3 * n) ||
        !append_material_handle(*mesh, acquire_default_material())) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for a mesh of %u triangles (%llu bytes).", path, n,
                      static_cast<unsigned long long>(3ull * n * (sizeof(MeshVertex) + sizeof(uint32_t))));
        allocator->make_delete(mesh);
        allocator->make_delete(triangles);
        size = 0;
        data = nullptr;
        return EAssetResult::OutOfMemory;
    }
    // Each triangle's corners get these same three UVs, so every facet maps onto one half of the
    // unit square.
    static const float2 kCornerUv[3] = {float2(0.0f, 0.0f), float2(1.0f, 0.0f), float2(0.0f, 1.0f)};
    for (uint32_t i = 0; i < n; ++i) {
        const StlTriangle& t = (*triangles)[i];
        // The stored facet normal goes through the same axis mapping as the positions and is
        // shared by all three corners.
        const float3 normal = importer_axis_map(t.normal, convert);
        for (uint32_t c = 0; c < 3; ++c) {
            MeshVertex& v = mesh->vertices[3 * i + c];
            v = MeshVertex{};
            v.position = importer_axis_map(t.vertices[c], convert);
            v.normal = normal;
            v.uv = kCornerUv[c];
            mesh->indices[3 * i + c] = 3 * i + c;
        }
    }
    allocator->make_delete(triangles);
    size = sizeof(MeshAsset);
    data = mesh;
    return EAssetResult::Success;
}

}  // namespace qel

#include "processing/mesh_smoothing.h"

#include <cmath>
#include <cstring>

#include "core/bits.h"
#include "core/hash_map.h"
#include "core/math/vector_math.h"
#include "core/memory_globals.h"
#include "processing/mesh_normals.h"
#include "processing/scratch.h"

namespace qel {

namespace {
constexpr float kCellsPerAxis = 2097152.0f;  // 2^21

uint32_t quantize_axis(float p, float lo, float hi) {
    const float extent = hi - lo;
    if (extent == 0.0f) return 0u;
    const float q = roundf((p - lo) / extent * kCellsPerAxis);
    // NaN or out-of-box positions fall into the nearest end cell.
    if (!(q > 0.0f)) return 0u;
    if (q >= kCellsPerAxis) return 0x1FFFFFu;
    return static_cast<uint32_t>(static_cast<int64_t>(q));
}
}  // namespace

uint64_t morton_encode_3d(uint32_t x, uint32_t y, uint32_t z) {
    return (morton_spread_3d(x) << 2) | (morton_spread_3d(y) << 1) | morton_spread_3d(z);
}

uint64_t quantize_to_morton(float3 position, float3 lo, float3 hi) {
    return morton_encode_3d(quantize_axis(position.x, lo.x, hi.x), quantize_axis(position.y, lo.y, hi.y),
                            quantize_axis(position.z, lo.z, hi.z));
}

namespace {
void assign_normal_groups(WeldEntry* entries, uint32_t n, float threshold) {
    for (uint32_t i = 0; i < n; ++i) entries[i].group = 0xFFFFFFFFu;
    uint32_t g = 0;
    for (uint32_t j = 0; j < n; ++j) {
        if (entries[j].group != 0xFFFFFFFFu) continue;
        entries[j].group = g;
        const float3 nj = entries[j].normal;
        for (uint32_t k = 0; k < n; ++k) {
            if (entries[k].group == 0xFFFFFFFFu && dot_float3(entries[k].normal, nj) >= threshold)
                entries[k].group = g;
        }
        ++g;
    }
}
}  // namespace

void assign_normal_groups(Vector<WeldEntry>& entries, float threshold) {
    assign_normal_groups(entries.data(), entries.size(), threshold);
}

bool smooth_mesh_normals(MeshAsset& mesh) {
    Allocator* heap = memory_globals::system_allocator();
    const uint32_t t = mesh.indices.size() / 3;
    const uint32_t vertexCount = mesh.vertices.size();

    float3 lo(3.4028235e38f), hi(-3.4028235e38f);
    for (uint32_t j = 0; j < vertexCount; ++j) {
        const float3 p = mesh.vertices[j].position;
        lo = float3(fminf(lo.x, p.x), fminf(lo.y, p.y), fminf(lo.z, p.z));
        hi = float3(fmaxf(hi.x, p.x), fmaxf(hi.y, p.y), fmaxf(hi.z, p.z));
    }
    const float3 extent = hi - lo;
    const float3 boxLo = lo - extent * 0.001f;
    const float3 boxHi = hi + extent * 0.001f;

    uint32_t welded = 0;
    // The welded mesh gets its normals aside: the mesh changes only once all succeeded.
    MeshAsset result(heap);
    {
        // The cells, their entry lists and the index maps all die at the end of
        // this block: bump-allocate them when they fit (about 512 bytes a vertex).
        LinearAllocatorScope scope(memory_globals::thread_linear_allocator(), false);
        Allocator* scratch = thread_scratch_if_fits(scope.allocator(), static_cast<uint64_t>(vertexCount) * 512u);
        // Cell key -> cell number, numbered in order of first vertex. The map
        // still fixes the order in which cells are visited.
        HashMap<uint64_t, uint32_t> cells(scratch, 0, 0);
        Vector<uint32_t> cellOf(scratch);
        if (!cellOf.resize(vertexCount)) return false;
        for (uint32_t j = 0; j < vertexCount; ++j) {
            const uint64_t key = quantize_to_morton(mesh.vertices[j].position, boxLo, boxHi);
            const uint32_t known = cells.size();
            uint32_t* cell = cells.find_or_insert(key);
            if (!cell) return false;
            if (cells.size() != known) *cell = known;
            cellOf[j] = *cell;
        }

        // All entries in one list, cell after cell, each cell in vertex order.
        const uint32_t cellCount = cells.size();
        Vector<uint32_t> cellStart(scratch);
        if (!cellStart.resize(cellCount + 1u)) return false;
        for (uint32_t& start : cellStart) start = 0;
        for (uint32_t j = 0; j < vertexCount; ++j) ++cellStart[cellOf[j] + 1u];
        for (uint32_t c = 0; c < cellCount; ++c) cellStart[c + 1u] += cellStart[c];
        Vector<WeldEntry> entries(scratch);
        if (!entries.resize(vertexCount)) return false;
        {
            Vector<uint32_t> fill(scratch);
            if (!fill.resize(cellCount)) return false;
            for (uint32_t c = 0; c < cellCount; ++c) fill[c] = cellStart[c];
            for (uint32_t j = 0; j < vertexCount; ++j) {
                WeldEntry& entry = entries[fill[cellOf[j]]++];
                entry.normal = mesh.vertices[j].normal;
                entry.vertexIndex = j;
                entry.group = 0;
            }
        }

        // Old vertex index -> welded index; kUnset for a vertex no cell holds.
        constexpr uint32_t kUnset = 0xFFFFFFFFu;
        Vector<uint32_t> oldToNew(scratch);
        if (!oldToNew.resize(vertexCount)) return false;
        for (uint32_t j = 0; j < vertexCount; ++j) oldToNew[j] = kUnset;
        Vector<uint32_t> representatives(scratch);
        // The most it can hold; without it the checked appends below grow the list.
        (void)representatives.reserve(vertexCount);

        for (const auto& cell : cells) {
            WeldEntry* first = entries.data() + cellStart[cell.value];
            const uint32_t count = cellStart[cell.value + 1u] - cellStart[cell.value];
            if (count > 1) assign_normal_groups(first, count, kWeldNormalThreshold);
            // Groups are numbered in list order of their first entry, which is the
            // representative; welded vertices follow in ascending group.
            uint32_t groups = 0;
            for (uint32_t e = 0; e < count; ++e) {
                if (first[e].group == groups) {
                    if (!representatives.push_back(first[e].vertexIndex)) return false;
                    ++groups;
                }
                first[e].newIndex = welded + first[e].group;
                oldToNew[first[e].vertexIndex] = first[e].newIndex;
            }
            welded += groups;
        }

        if (!result.vertices.resize(welded)) return false;
        for (uint32_t w = 0; w < welded; ++w) {
            const MeshVertex& source = mesh.vertices[representatives[w]];
            MeshVertex& vertex = result.vertices[w];
            std::memset(static_cast<void*>(&vertex), 0, sizeof(vertex));
            vertex.position = source.position;
            vertex.uv = source.uv;
        }

        if (!result.indices.resize(3 * t)) return false;
        for (uint32_t e = 0; e < 3 * t; ++e) {
            const uint32_t old = mesh.indices[e];
            result.indices[e] = (old < vertexCount && oldToNew[old] != kUnset) ? oldToNew[old] : 0u;
        }
    }
    if (!compute_vertex_normals(result)) return false;

    // Welding never adds vertices and keeps whole triangles only: both lists shrink.
    mesh.vertices.shrink(result.vertices.size());
    if (result.vertices.size())
        std::memcpy(static_cast<void*>(mesh.vertices.data()), result.vertices.data(),
                    result.vertices.size() * sizeof(MeshVertex));
    mesh.indices.shrink(result.indices.size());
    if (result.indices.size())
        std::memcpy(mesh.indices.data(), result.indices.data(), result.indices.size() * sizeof(uint32_t));
    return true;
}

}  // namespace qel

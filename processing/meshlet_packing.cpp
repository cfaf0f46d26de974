#include "processing/meshlet_packing.h"

#include <cstring>

#include "core/linear_allocator.h"
#include "processing/scratch.h"
#include "core/memory_globals.h"

namespace qel {

namespace {
// Scratch bytes per triangle of the topology (triangles, reserved vertices and
// lookup, per-vertex triangle lists) and per vertex of the walk.
constexpr uint64_t kTopologyBytesPerTriangle = 256;
constexpr uint64_t kWalkBytesPerVertex = 16;

// Where each vertex record sits in the open meshlet, so that adding a triangle
// needs no search of the builder's vertex table. A slot is valid while its
// stamp equals the meshlet's number.
struct MeshletSlots {
    explicit MeshletSlots(Allocator* allocator) : stamps(allocator), slots(allocator) {}
    // False when the tables could not be had.
    [[nodiscard]] bool size_for(uint32_t vertexRecords) {
        if (!stamps.resize(vertexRecords) || !slots.resize(vertexRecords)) return false;
        for (uint32_t& stamp : stamps) stamp = 0;
        return true;
    }
    Vector<uint32_t> stamps;
    Vector<uint8_t> slots;
    uint32_t meshlet = 1;
};

// MeshletBuilder::add_triangle for the vertex records `corners` whose mesh
// vertex indices are `v`; records and indices correspond one to one.
void add_walk_triangle(MeshletBuilder& builder, MeshletSlots& slots, const uint32_t corners[3], const uint32_t v[3]) {
    if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) return;
    if (builder.mTriangleCount >= kMeshletTriangles) return;  // callers check can_add_triangle first
    for (uint32_t j = 0; j < 3; ++j) {
        const uint32_t corner = corners[j];
        if (slots.stamps[corner] != slots.meshlet) {
            // Unreachable within 64 triangles (192 vertices), as in add_triangle.
            if (builder.mVertexCount >= kMeshletMaxVertices) return;
            slots.stamps[corner] = slots.meshlet;
            slots.slots[corner] = static_cast<uint8_t>(builder.mVertexCount);
            builder.mVertexTable[builder.mVertexCount++] = v[j];
        }
        builder.mLocalIndices[builder.mTriangleCount * 3 + j] = slots.slots[corner];
    }
    ++builder.mTriangleCount;
}
}  // namespace

void MeshletBuilder::reset() {
    std::memset(mLocalIndices, 0xFF, sizeof(mLocalIndices));
    std::memset(mVertexTable, 0xFF, sizeof(mVertexTable));
    mTriangleCount = 0;
    mVertexCount = 0;
}

bool MeshletBuilder::can_add_triangle(uint32_t a, uint32_t b, uint32_t c) const {
    if (a == b || b == c || a == c) return false;
    if (mTriangleCount + 1u > kMeshletTriangles) return false;
    if (mVertexCount + 3u <= kMeshletMaxVertices) return true;  // no count of matches could refuse it
    uint32_t matches = 0;
    for (uint32_t i = 0; i < mVertexCount; ++i) {
        const uint32_t v = mVertexTable[i];
        matches += (v == a) + (v == b) + (v == c);
    }
    const uint32_t added = 3u - matches;
    return mVertexCount + added <= kMeshletMaxVertices && mTriangleCount + 1u <= kMeshletTriangles;
}

void MeshletBuilder::add_triangle(uint32_t a, uint32_t b, uint32_t c) {
    if (a == b || b == c || a == c) return;
    if (mTriangleCount >= kMeshletTriangles) return;  // callers check can_add_triangle first
    const uint32_t corners[3] = {a, b, c};
    for (uint32_t j = 0; j < 3; ++j) {
        uint32_t position = mVertexCount;
        for (uint32_t i = 0; i < mVertexCount; ++i) {
            if (mVertexTable[i] == corners[j]) {
                position = i;
                break;
            }
        }
        if (position == mVertexCount) {
            if (mVertexCount >= kMeshletMaxVertices) return;
            mVertexTable[mVertexCount++] = corners[j];
        }
        mLocalIndices[mTriangleCount * 3 + j] = static_cast<uint8_t>(position);
    }
    ++mTriangleCount;
}

uint32_t MeshletBuilder::flush(Vector<uint32_t>& out) const {
    const uint32_t base = out.size();
    if (base > 0xFFFFFFFFu - kMeshletIndices || !out.resize(base + kMeshletIndices)) return 0;
    uint32_t* block = out.data() + base;
    for (uint32_t k = 0; k < mTriangleCount; ++k) {
        for (uint32_t j = 0; j < 3; ++j) block[3 * k + j] = mVertexTable[mLocalIndices[3 * k + j]];
    }
    for (uint32_t e = mTriangleCount * 3; e < kMeshletIndices; ++e) block[e] = 0;
    return kMeshletTriangles;
}

bool SubmeshTopology::collect_triangles(const Vector<uint32_t>& indices, const SubMesh& subMesh) {
    // A range reaching past the index list is cut at the last whole triangle.
    const uint32_t available = indices.size() / 3;
    const uint32_t end = subMesh.endTriangle < available ? subMesh.endTriangle : available;
    uint32_t maxIndex = 0;
    for (uint32_t e = 3 * subMesh.firstTriangle; e < 3 * end; ++e) maxIndex = indices[e] > maxIndex ? indices[e] : maxIndex;
    if (subMesh.firstTriangle < end) {
        // An index of 0xFFFFFFFF would wrap the count to 0.
        if (maxIndex == 0xFFFFFFFFu || !mVertexLookup.resize(maxIndex + 1u)) return false;
        for (uint32_t& slot : mVertexLookup) slot = kNoTopologyVertex;
    }
    for (uint32_t t = subMesh.firstTriangle; t < end; ++t) {
        const uint32_t p = mTriangles.size();
        TopologyTriangle* triangle = mTriangles.emplace_back();
        if (!triangle) return false;
        triangle->triangleIndex = t;
        for (uint32_t j = 0; j < 3; ++j) {
            const uint32_t v = indices[3 * t + j];
            uint32_t position = mVertexLookup[v];
            if (position == kNoTopologyVertex) {
                position = mVertices.size();
                TopologyVertex* vertex = mVertices.emplace_back();
                if (!vertex) return false;
                vertex->vertexIndex = v;
                mVertexLookup[v] = position;
            }
            if (!mVertices[position].triangles.push_back(p)) return false;
            mTriangles[p].corners[j] = position;
        }
    }
    return true;
}

bool cluster_submesh_meshlets(SubmeshTopology& topology, Vector<uint32_t>& out, Allocator* scratch,
                              uint32_t& slotCount) {
    slotCount = 0;
    MeshletBuilder builder;
    // One flag per topology vertex: corners are positions in mVertices.
    Vector<uint8_t> expanded(scratch);
    if (!expanded.resize(topology.mVertices.size())) return false;
    for (uint8_t& flag : expanded) flag = 0;
    MeshletSlots slots(scratch);
    if (!slots.size_for(topology.mVertices.size())) return false;
    // First in, first out: entries before queueHead have been taken off.
    Vector<uint32_t> queue(scratch);
    uint32_t queueHead = 0;

    const uint32_t triangleCount = topology.mTriangles.size();
    for (uint32_t s = 0; s < triangleCount; ++s) {
        const uint32_t seed = topology.mTriangles[s].corners[0];
        if (expanded[seed]) continue;
        queue.clear();
        queueHead = 0;
        if (!queue.push_back(seed)) return false;
        while (queueHead < queue.size()) {
            const uint32_t t = queue[queueHead];
            if (expanded[t]) {
                // Expanding it again would find every triangle around it added.
                ++queueHead;
                continue;
            }
            // The list is not changed during the walk; only triangle flags are.
            const Vector<uint32_t>& around = topology.mVertices[t].triangles;
            for (uint32_t e = 0; e < around.size(); ++e) {
                TopologyTriangle& triangle = topology.mTriangles[around[e]];
                if (triangle.added == kTriangleAdded) continue;
                uint32_t v[3];
                for (uint32_t j = 0; j < 3; ++j) {
                    const uint32_t corner = triangle.corners[j];
                    v[j] = topology.mVertices[corner].vertexIndex;
                    if (!expanded[corner] && !queue.push_back(corner)) return false;
                }
                if (!builder.can_add_triangle(v[0], v[1], v[2])) {
                    const uint32_t flushed = builder.flush(out);
                    if (flushed == 0) return false;
                    slotCount += flushed;
                    queue.clear();
                    queueHead = 0;
                    if (!queue.push_back(t)) return false;
                    builder.reset();
                    ++slots.meshlet;
                }
                add_walk_triangle(builder, slots, triangle.corners, v);
                triangle.added = kTriangleAdded;
            }
            ++queueHead;
            expanded[t] = 1;
        }
    }
    if (!builder.is_empty()) {
        const uint32_t flushed = builder.flush(out);
        if (flushed == 0) return false;
        slotCount += flushed;
    }
    return true;
}

bool build_submesh_topology(const Vector<uint32_t>& indices, const SubMesh& subMesh, Vector<uint32_t>& out,
                            uint32_t& slots) {
    LinearAllocator* linear = memory_globals::thread_linear_allocator();
    LinearAllocatorScope scope(linear, false);
    // The vertex lookup is dense up to the largest index the range uses.
    const uint32_t available = indices.size() / 3;
    const uint32_t end = subMesh.endTriangle < available ? subMesh.endTriangle : available;
    uint64_t maxIndex = 0;
    for (uint32_t e = 3 * subMesh.firstTriangle; e < 3 * end; ++e) maxIndex = indices[e] > maxIndex ? indices[e] : maxIndex;
    Allocator* topologyAllocator = thread_scratch_if_fits(
        linear, static_cast<uint64_t>(subMesh.triangleCount) * kTopologyBytesPerTriangle + 4 * (maxIndex + 1));
    slots = 0;
    SubmeshTopology topology(topologyAllocator);
    // Sizes the range asks for; the checked appends below grow past them if need be.
    (void)topology.mTriangles.reserve(subMesh.triangleCount);
    (void)topology.mVertices.reserve(subMesh.triangleCount * 3u);
    if (!topology.collect_triangles(indices, subMesh)) return false;
    Allocator* walkAllocator =
        thread_scratch_if_fits(linear, static_cast<uint64_t>(topology.mVertices.size()) * kWalkBytesPerVertex);
    return cluster_submesh_meshlets(topology, out, walkAllocator, slots);
}

bool pack_mesh_meshlets(MeshAsset& mesh) {
    LinearAllocator* linear = memory_globals::thread_linear_allocator();
    LinearAllocatorScope scope(linear, false);
    Vector<uint32_t> output(memory_globals::system_allocator());
    Vector<SubMesh> ranges(thread_scratch_or_heap(linear));
    if (!ranges.resize(mesh.subMeshes.size())) return false;

    uint32_t total = 0;
    for (uint32_t i = 0; i < mesh.subMeshes.size(); ++i) {
        uint32_t count = 0;
        if (!build_submesh_topology(mesh.indices, mesh.subMeshes[i], output, count)) return false;
        ranges[i] = SubMesh{total, total + count, count};
        total += count;
    }

    // The mesh changes only once its new indices have room.
    if (!mesh.indices.resize(output.size())) return false;
    if (output.size()) std::memcpy(mesh.indices.data(), output.data(), output.size() * sizeof(uint32_t));
    for (uint32_t i = 0; i < mesh.subMeshes.size(); ++i) mesh.subMeshes[i] = ranges[i];
    return true;
}

}  // namespace qel

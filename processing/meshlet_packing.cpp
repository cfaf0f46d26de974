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
    explicit MeshletSlots(Allocator* allocator, uint32_t vertexRecords) : stamps(allocator), slots(allocator) {
        stamps.resize(vertexRecords);
        slots.resize(vertexRecords);
        for (uint32_t& stamp : stamps) stamp = 0;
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
    out.resize(base + kMeshletIndices);
    uint32_t* block = out.data() + base;
    for (uint32_t k = 0; k < mTriangleCount; ++k) {
        for (uint32_t j = 0; j < 3; ++j) block[3 * k + j] = mVertexTable[mLocalIndices[3 * k + j]];
    }
    for (uint32_t e = mTriangleCount * 3; e < kMeshletIndices; ++e) block[e] = 0;
    return kMeshletTriangles;
}

void SubmeshTopology::collect_triangles(const Vector<uint32_t>& indices, const SubMesh& subMesh) {
    // A range reaching past the index list is cut at the last whole triangle.
    const uint32_t available = indices.size() / 3;
    const uint32_t end = subMesh.endTriangle < available ? subMesh.endTriangle : available;
    uint32_t maxIndex = 0;
    for (uint32_t e = 3 * subMesh.firstTriangle; e < 3 * end; ++e) maxIndex = indices[e] > maxIndex ? indices[e] : maxIndex;
    if (subMesh.firstTriangle < end) {
        mVertexLookup.resize(maxIndex + 1u);
        for (uint32_t& slot : mVertexLookup) slot = kNoTopologyVertex;
    }
    for (uint32_t t = subMesh.firstTriangle; t < end; ++t) {
        const uint32_t p = mTriangles.size();
        TopologyTriangle& triangle = mTriangles.emplace_back();
        triangle.triangleIndex = t;
        for (uint32_t j = 0; j < 3; ++j) {
            const uint32_t v = indices[3 * t + j];
            uint32_t position = mVertexLookup[v];
            if (position == kNoTopologyVertex) {
                position = mVertices.size();
                TopologyVertex& vertex = mVertices.emplace_back();
                vertex.vertexIndex = v;
                mVertexLookup[v] = position;
            }
            mVertices[position].triangles.push_back(p);
            mTriangles[p].corners[j] = position;
        }
    }
}

uint32_t cluster_submesh_meshlets(SubmeshTopology& topology, Vector<uint32_t>& out, Allocator* scratch) {
    MeshletBuilder builder;
    // One flag per topology vertex: corners are positions in mVertices.
    Vector<uint8_t> expanded(scratch);
    expanded.resize(topology.mVertices.size());
    for (uint8_t& flag : expanded) flag = 0;
    MeshletSlots slots(scratch, topology.mVertices.size());
    // First in, first out: entries before queueHead have been taken off.
    Vector<uint32_t> queue(scratch);
    uint32_t queueHead = 0;
    uint32_t slotCount = 0;

    const uint32_t triangleCount = topology.mTriangles.size();
    for (uint32_t s = 0; s < triangleCount; ++s) {
        const uint32_t seed = topology.mTriangles[s].corners[0];
        if (expanded[seed]) continue;
        queue.resize(0);
        queueHead = 0;
        queue.push_back(seed);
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
                    if (!expanded[corner]) queue.push_back(corner);
                }
                if (!builder.can_add_triangle(v[0], v[1], v[2])) {
                    slotCount += builder.flush(out);
                    queue.resize(0);
                    queueHead = 0;
                    queue.push_back(t);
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
    if (!builder.is_empty()) slotCount += builder.flush(out);
    return slotCount;
}

uint32_t build_submesh_topology(const Vector<uint32_t>& indices, const SubMesh& subMesh, Vector<uint32_t>& out) {
    LinearAllocator* linear = memory_globals::thread_linear_allocator();
    LinearAllocatorScope scope(linear, false);
    // The vertex lookup is dense up to the largest index the range uses.
    const uint32_t available = indices.size() / 3;
    const uint32_t end = subMesh.endTriangle < available ? subMesh.endTriangle : available;
    uint64_t maxIndex = 0;
    for (uint32_t e = 3 * subMesh.firstTriangle; e < 3 * end; ++e) maxIndex = indices[e] > maxIndex ? indices[e] : maxIndex;
    Allocator* topologyAllocator = thread_scratch_if_fits(
        linear, static_cast<uint64_t>(subMesh.triangleCount) * kTopologyBytesPerTriangle + 4 * (maxIndex + 1));
    uint32_t slots = 0;
    {
        SubmeshTopology topology(topologyAllocator);
        topology.mTriangles.reserve(subMesh.triangleCount);
        topology.mVertices.reserve(subMesh.triangleCount * 3u);
        topology.collect_triangles(indices, subMesh);
        Allocator* walkAllocator =
            thread_scratch_if_fits(linear, static_cast<uint64_t>(topology.mVertices.size()) * kWalkBytesPerVertex);
        slots = cluster_submesh_meshlets(topology, out, walkAllocator);
    }
    return slots;
}

void pack_mesh_meshlets(MeshAsset& mesh) {
    LinearAllocator* linear = memory_globals::thread_linear_allocator();
    LinearAllocatorScope scope(linear, false);
    Vector<uint32_t> output(memory_globals::system_allocator());
    Vector<SubMesh> ranges(thread_scratch_or_heap(linear));
    ranges.resize(mesh.subMeshes.size());

    uint32_t total = 0;
    for (uint32_t i = 0; i < mesh.subMeshes.size(); ++i) {
        const uint32_t count = build_submesh_topology(mesh.indices, mesh.subMeshes[i], output);
        ranges[i] = SubMesh{total, total + count, count};
        total += count;
    }

    mesh.indices.resize(output.size());
    if (output.size()) std::memcpy(mesh.indices.data(), output.data(), output.size() * sizeof(uint32_t));
    for (uint32_t i = 0; i < mesh.subMeshes.size(); ++i) mesh.subMeshes[i] = ranges[i];
}

}  // namespace qel

// Smoothing and meshlet packing with each of their heap requests failed in turn.
// Every run either gives what an unfailed run gives or reports the failure with
// the mesh as it was; none reaches past a block (the containers log that as a
// failed assertion).
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "core/heap_faults.h"
#include "core/memory_globals.h"
#include "processing/mesh_smoothing.h"
#include "processing/meshlet_packing.h"
#include "support/recording_logger.h"

namespace qel {
namespace {

// Sub-mesh 0: a 4 x 4 grid of flat quads, each with vertices of its own, so
// that smoothing welds them. Sub-mesh 1: a strip of 70 triangles, two meshlets.
void build_mesh(MeshAsset& mesh) {
    const auto vertex = [&mesh](float x, float y, float z, float3 normal) {
        MeshVertex* v = mesh.vertices.emplace_back();
        ASSERT_NE(v, nullptr);
        v->position = float3(x, y, z);
        v->normal = normal;
        v->uv = float2(x, y);
    };
    const auto triangle = [&mesh](uint32_t a, uint32_t b, uint32_t c) {
        for (uint32_t i : {a, b, c}) ASSERT_TRUE(mesh.indices.push_back(i));
    };
    const float3 up(0, 0, 1);
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 4; ++x) {
            const uint32_t b = mesh.vertices.size();
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            vertex(fx, fy, 0, up);
            vertex(fx + 1, fy, 0, up);
            vertex(fx + 1, fy + 1, 0, up);
            vertex(fx, fy + 1, 0, up);
            triangle(b, b + 1, b + 2);
            triangle(b + 2, b + 3, b);
        }
    }
    const uint32_t strip = mesh.vertices.size();
    for (uint32_t k = 0; k < 72; ++k) vertex(static_cast<float>(k / 2), 10.0f + static_cast<float>(k % 2), 0, up);
    for (uint32_t t = 0; t < 70; ++t) triangle(strip + t, strip + t + 1, strip + t + 2);
    ASSERT_TRUE(mesh.subMeshes.push_back(SubMesh{0, 32, 32}));
    ASSERT_TRUE(mesh.subMeshes.push_back(SubMesh{32, 102, 70}));
}

// Every byte of the parts the two operations change.
struct MeshBytes {
    std::vector<uint8_t> vertices;
    std::vector<uint32_t> indices;
    std::vector<uint32_t> ranges;
    bool operator==(const MeshBytes&) const = default;
};

MeshBytes bytes_of(const MeshAsset& mesh) {
    MeshBytes out;
    const uint8_t* v = reinterpret_cast<const uint8_t*>(mesh.vertices.data());
    out.vertices.assign(v, v + mesh.vertices.size() * sizeof(MeshVertex));
    out.indices.assign(mesh.indices.begin(), mesh.indices.end());
    for (const SubMesh& s : mesh.subMeshes)
        out.ranges.insert(out.ranges.end(), {s.firstTriangle, s.endTriangle, s.triangleCount});
    return out;
}

enum class Operation { Smooth, Pack };
// Linear: scratch that fits comes from the thread's linear allocator. Heap: the
// operation runs on a thread that has not registered, so that all its scratch
// comes from the heap, as for meshes too large for the linear allocator.
enum class Scratch { Linear, Heap };

struct FaultCase {
    const char* name;
    Operation operation;
    Scratch scratch;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class MeshHeapFaults : public ::testing::TestWithParam<FaultCase> {
protected:
    // Runs the operation on a fresh mesh with the nth heap request from now
    // failing (0: none), and keeps the mesh before and after.
    bool run(uint64_t nth, MeshBytes& before, MeshBytes& after, uint64_t* requests = nullptr) {
        const FaultCase c = GetParam();
        MeshAsset mesh(memory_globals::system_allocator());
        build_mesh(mesh);
        before = bytes_of(mesh);
        bool done = false;
        // The count is kept per thread: the thread that operates arms it.
        const auto operate = [&] {
            heap_faults::fail_heap_allocation(nth);
            done = c.operation == Operation::Smooth ? smooth_mesh_normals(mesh) : pack_mesh_meshlets(mesh);
            if (requests) *requests = heap_faults::heap_allocation_count();
            heap_faults::reset();
        };
        if (c.scratch == Scratch::Heap) {
            std::thread(operate).join();
        } else {
            operate();
        }
        after = bytes_of(mesh);
        return done;
    }
};

TEST_P(MeshHeapFaults, EachFailedRequestLeavesTheMeshWholeOrDone) {
    test::ScopedRecordingLogger log;
    MeshBytes original, expected;
    uint64_t requests = 0;
    ASSERT_TRUE(run(0, original, expected, &requests));
    ASSERT_FALSE(expected == original);
    ASSERT_GT(requests, 0u);
    EXPECT_EQ(log->count_containing("Assertion failed"), 0u);

    uint32_t refused = 0;
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE(n);
        log->clear();
        MeshBytes before, after;
        if (run(n, before, after)) {
            EXPECT_TRUE(after == expected);
        } else {
            ++refused;
            EXPECT_TRUE(after == before) << "a refused run changed the mesh";
            EXPECT_GT(log->count_containing("Out of memory"), 0u);
        }
        EXPECT_EQ(log->count_containing("Assertion failed"), 0u);
    }
    EXPECT_GT(refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(Operations, MeshHeapFaults,
                         ::testing::Values(FaultCase{"SmoothLinearScratch", Operation::Smooth, Scratch::Linear},
                                           FaultCase{"SmoothHeapScratch", Operation::Smooth, Scratch::Heap},
                                           FaultCase{"PackLinearScratch", Operation::Pack, Scratch::Linear},
                                           FaultCase{"PackHeapScratch", Operation::Pack, Scratch::Heap}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qel

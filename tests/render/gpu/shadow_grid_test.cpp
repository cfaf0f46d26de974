// The light-space grid of the Forward mode's sun shadows on the software
// device: its lists against the cells the test works out from the scene's own
// triangles, and its frames against those of the ray queries it stands in for,
// with casters in coarse cells, cells listing more triangles than a ray
// tests, clipped casters, moves and a turning light.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "core/math/vector_math.h"
#include "processing/primitives.h"
#include "shaders/shared/gpu_shadow_grid.h"
#include "forward_frame_fixture.h"
#include "gpu/vulkan/vk_call_faults.h"

namespace qel::test {
namespace {

constexpr uint32_t kCounts = kShadowGridHeaderWords;
constexpr uint32_t kFirsts = kShadowGridHeaderWords + kShadowGridCellCount;

float unordered(uint32_t w) {
    const uint32_t bits = (w & 0x80000000u) ? (w & 0x7FFFFFFFu) : ~w;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

float as_float(uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// The third corner's last word: 1 for a triangle with an outline across the light.
bool has_outline(const float4& third) {
    uint32_t w;
    std::memcpy(&w, &third.w, 4);
    return w == 1u;
}

// The fine cell of one coordinate, as the programs round it.
uint32_t cell_of(float x, float origin, float scale) {
    const float at = std::max(std::floor((x - origin) * scale), 0.0f);
    return std::min(uint32_t(std::min(at, float(kShadowGridSide))), kShadowGridSide - 1u);
}

struct FrameDifference {
    uint32_t pixels = 0;  // differing by more than a thousandth of the brighter
    float largest = 0.0f;
};

FrameDifference difference(const Frame& a, const Frame& b) {
    FrameDifference d;
    for (size_t i = 0; i < a.color.size(); ++i) {
        const float3 p = a.color[i], q = b.color[i];
        const float delta = std::max({std::fabs(p.x - q.x), std::fabs(p.y - q.y), std::fabs(p.z - q.z)});
        const float scale = std::max({p.x, p.y, p.z, q.x, q.y, q.z, 1e-3f});
        d.largest = std::max(d.largest, delta / scale);
        if (delta > 1e-3f * scale) ++d.pixels;
    }
    return d;
}

class ShadowGridTest : public ForwardFrameTest {
protected:
    template <typename T>
    std::vector<T> read(GraphicsBuffer* buffer, uint64_t count) {
        GraphicsBuffer* host = readback(sizeof(T) * count);
        backend::reset_command_buffer(mCmd);
        backend::cmdb_copy_buffer(mCmd, buffer, 0, host, 0, sizeof(T) * count);
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(queue(), mCmd);
        backend::wait_command_queue(queue());
        std::vector<T> values(count);
        std::memcpy(values.data(), backend::map_buffer(host), sizeof(T) * count);
        backend::unmap_buffer(host);
        backend::destroy_graphics_buffer(host);
        return values;
    }
    std::vector<uint32_t> cells() { return read<uint32_t>(mForward.mShadowGrid.cells(), kFirsts + kShadowGridCellCount); }

    // A ground of two triangles (listed in coarse cells), a box and a sphere.
    void add_shapes() {
        const AssetRef grey = material("grey", float3(0.8f, 0.8f, 0.8f), 0.6f, 0.0f);
        add_mesh_entity(*mInstance, shape("ground", [](MeshAsset* m) { generate_plane_mesh(m, 8.0f, 8.0f); }, grey),
                        float3(0, 0, 0));
        add_mesh_entity(*mInstance, shape("box", [](MeshAsset* m) { generate_box_mesh(m, 1.0f); }, grey),
                        float3(-0.8f, 0.5f, 0.0f));
        mSphere = add_mesh_entity(*mInstance,
                                  shape("sphere", [](MeshAsset* m) { generate_sphere_mesh(m, 0.6f, 64); },
                                        material("red", float3(0.9f, 0.2f, 0.1f), 0.4f, 0.0f)),
                                  float3(1.0f, 0.6f, 0.3f));
    }
    void add_sun() {
        add_directional_light(normalize_float3(float3(0.6f, -1.0f, 0.5f)), 3.0f);
        mSun = mInstance->lights[mInstance->lights.size() - 1];
    }
    PinholeCamera look() { return build(float3(1.2f, 3.4f, 5.0f), float3(-1.2f, -3.0f, -5.0f), kSize, kSize); }
    // Moves and light changes reach the device as a frame's pre-render would send them.
    void send_changes() {
        ASSERT_TRUE(mScene.update(*mInstance, true));
        backend::reset_command_buffer(mCmd);
        mScene.upload_lights_and_materials(mCmd);
        mScene.upload_entities(mCmd);
        mScene.update_rtas(mCmd);
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(queue(), mCmd);
        backend::wait_command_queue(queue());
    }
    // The frame shaded through the grid as built, again through its sorted
    // lists, then by ray queries alone: with no room for a single entry the
    // grid names no light. Both grid frames must match the rays'.
    void render_both(ESampleCount samples, Frame& grid, Frame& rays, const char* name) {
        grid = render(kSize, kSize, samples, float3(0, 0, 0), 0, true);
        mGridWords = cells();
        EXPECT_EQ(mGridWords[kShadowGridLightWord], 0u) << "the grid did not serve the sun";
        EXPECT_EQ(mGridWords[kShadowGridSortedWord], 0u);
        const Frame sorted = render(kSize, kSize, samples, float3(0, 0, 0), 0, true);
        EXPECT_EQ(cells()[kShadowGridSortedWord], 1u) << "the second frame did not sort the lists";
        mForward.mShadowGrid.set_entry_limit(0);
        rays = render(kSize, kSize, samples, float3(0, 0, 0), 0, true);
        mForward.mShadowGrid.set_entry_limit(~0ull);
        expect_same(sorted, rays, (std::string(name) + "_sorted").c_str());
    }
    void expect_same(const Frame& grid, const Frame& rays, const char* name) {
        const FrameDifference d = difference(grid, rays);
        // Rays that graze a triangle's edge may land either side of it.
        EXPECT_LE(d.pixels, kSize * kSize / 2000) << name << ": largest relative difference " << d.largest;
        if (HasFailure()) {
            write_png_of(grid, (std::string(name) + "_grid").c_str());
            write_png_of(rays, (std::string(name) + "_rays").c_str());
        }
    }

    Frame frame_past_the_room();

    static constexpr uint32_t kSize = 192;
    std::vector<uint32_t> mGridWords;  // after the grid's frame
    MeshInstanceEntity* mSphere = nullptr;
    LightEntity* mSun = nullptr;
};

class ShadowGridSamplesTest : public ShadowGridTest, public ::testing::WithParamInterface<ESampleCount> {};

// Beside the shapes: a small finely cut ball, whose cells list more triangles
// than a ray tests (such rays take the ray query), and two clipped boxes, one
// cut away everywhere (it casts nothing) and one solid.
TEST_P(ShadowGridSamplesTest, FramesMatchTheRayQueries) {
    add_constant_environment(0.3125f);
    if (HasFatalFailure()) return;
    add_shapes();
    add_mesh_entity(*mInstance,
                    shape("ball", [](MeshAsset* m) { generate_sphere_mesh(m, 0.08f, 160); },
                          material("white", float3(0.9f, 0.9f, 0.9f), 0.5f, 0.0f)),
                    float3(0.0f, 1.3f, 1.0f));
    for (const auto& [name, alpha, x] : {std::tuple{"cut", 0.0f, -2.2f}, std::tuple{"solid", 1.0f, 2.3f}}) {
        MaterialAsset m;
        m.albedoColor = float4(0.3f, 0.7f, 0.3f, alpha);
        m.perceptualRoughness = 0.5f;
        m.clipping = EMaterialClipping::On;
        m.cutOff = 0.5f;
        add_mesh_entity(*mInstance,
                        shape(name, [](MeshAsset* mesh) { generate_box_mesh(mesh, 0.6f); }, mAssets->material(name, m)),
                        float3(x, 0.8f, 1.2f));
    }
    add_sun();
    look();

    Frame grid, rays;
    render_both(GetParam(), grid, rays, GetParam() == ESampleCount::One ? "grid_x1" : "grid_x4");
    // The first frame was shaded through a grid, and one whose cells hold
    // more triangles than a ray tests.
    EXPECT_EQ(mForward.mShadowGrid.builds(), 1u);
    EXPECT_EQ(cells()[kShadowGridLightWord], kShadowGridNoLight) << "the last frame took the ray queries";
    uint32_t most = 0;
    for (uint32_t c = 0; c < kShadowGridSide * kShadowGridSide; ++c) most = std::max(most, mGridWords[kCounts + c]);
    EXPECT_GT(most, kShadowGridRayLimit);
    expect_same(grid, rays, GetParam() == ESampleCount::One ? "grid_x1" : "grid_x4");
    write_png_of(grid, GetParam() == ESampleCount::One ? "shadow_grid_x1" : "shadow_grid_x4");
}

INSTANTIATE_TEST_SUITE_P(Samples, ShadowGridSamplesTest, ::testing::Values(ESampleCount::One, ESampleCount::Four),
                         [](const auto& info) { return info.param == ESampleCount::One ? "x1" : "x4"; });

// Every triangle with an outline across the light is listed in each cell of
// its bounds, fine or coarse by their size, and nowhere else, with the height
// of its highest corner, highest first; its corners are the scene's own,
// turned into the light's axes.
TEST_F(ShadowGridTest, ListsHoldEachTriangleInTheCellsOfItsBounds) {
    add_shapes();
    add_sun();
    look();
    render(64, 64, ESampleCount::One, float3(0, 0, 0), -1);
    render(64, 64, ESampleCount::One, float3(0, 0, 0), -1);  // reuses the grid, and sorts it
    ASSERT_EQ(mForward.mShadowGrid.builds(), 1u);

    const std::vector<uint32_t> words = cells();
    ASSERT_EQ(words[kShadowGridLightWord], 0u);
    EXPECT_EQ(words[kShadowGridSortedWord], 1u);
    auto axis = [&](uint32_t k) {
        const uint32_t at = kShadowGridAxesWord + 4 * k;
        return float3(as_float(words[at]), as_float(words[at + 1]), as_float(words[at + 2]));
    };
    const float3 u = axis(0), v = axis(1), h = axis(2);
    const float3 toLight = normalize_float3(float3(-0.6f, 1.0f, -0.5f));
    EXPECT_NEAR(dot_float3(h, toLight), 1.0f, 1e-6f);
    EXPECT_NEAR(dot_float3(u, h), 0.0f, 1e-6f);
    EXPECT_NEAR(dot_float3(v, h), 0.0f, 1e-6f);
    EXPECT_NEAR(dot_float3(u, v), 0.0f, 1e-6f);

    const uint32_t slots = mScene.instance_count() * kMeshletTriangleCount;
    const std::vector<float4> records = read<float4>(mForward.mShadowGrid.triangles(), 3ull * slots);
    // Two words an entry: the slot and the height of its highest corner.
    const std::vector<uint32_t> entries =
        read<uint32_t>(mForward.mShadowGrid.entries(), 2ull * words[kShadowGridEntriesWord]);

    // Corners against the scene's vertices; the bounds of the listed ones.
    float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    uint32_t listed = 0, wrongCorners = 0;
    for (uint32_t s = 0; s < slots; ++s) {
        const GpuInstance& instance = mScene.instances()[s / kMeshletTriangleCount];
        const GpuEntity& entity = mScene.entities()[instance.entityIndex];
        const uint32_t base = kMeshletWordCount * instance.meshletIndex + 3 * (s % kMeshletTriangleCount);
        for (uint32_t k = 0; k < 3; ++k) {
            const float3 p = mScene.vertices()[mScene.meshlet_words()[base + k]].position;
            const float4x4& m = entity.world;
            const float3 w(p.x * m.m[0][0] + p.y * m.m[1][0] + p.z * m.m[2][0] + m.m[3][0],
                           p.x * m.m[0][1] + p.y * m.m[1][1] + p.z * m.m[2][1] + m.m[3][1],
                           p.x * m.m[0][2] + p.y * m.m[1][2] + p.z * m.m[2][2] + m.m[3][2]);
            const float4& r = records[3 * s + k];
            const float3 expected(dot_float3(w, u), dot_float3(w, v), dot_float3(w, h));
            if (std::fabs(r.x - expected.x) > 1e-4f || std::fabs(r.y - expected.y) > 1e-4f ||
                std::fabs(r.z - expected.z) > 1e-4f)
                ++wrongCorners;
        }
        if (!has_outline(records[3 * s + 2])) continue;
        ++listed;
        for (uint32_t k = 0; k < 3; ++k) {
            lo[0] = std::min(lo[0], records[3 * s + k].x), hi[0] = std::max(hi[0], records[3 * s + k].x);
            lo[1] = std::min(lo[1], records[3 * s + k].y), hi[1] = std::max(hi[1], records[3 * s + k].y);
        }
    }
    EXPECT_EQ(wrongCorners, 0u);
    ASSERT_GT(listed, 1000u);
    for (uint32_t k = 0; k < 2; ++k) {
        EXPECT_EQ(unordered(words[kShadowGridBoundsWord + k]), lo[k]);
        EXPECT_EQ(unordered(words[kShadowGridBoundsWord + 2 + k]), hi[k]);
    }

    // The lists the test expects, from the records and the header's mapping.
    const float originU = as_float(words[kShadowGridMappingWord]), originV = as_float(words[kShadowGridMappingWord + 1]);
    const float scaleU = as_float(words[kShadowGridMappingWord + 2]), scaleV = as_float(words[kShadowGridMappingWord + 3]);
    EXPECT_EQ(originU, lo[0]);
    EXPECT_EQ(scaleV, float(kShadowGridSide) / (hi[1] - lo[1]));
    std::map<uint32_t, std::vector<uint32_t>> expected;
    uint32_t coarseTriangles = 0;
    for (uint32_t s = 0; s < slots; ++s) {
        const float4* r = &records[3 * s];
        if (!has_outline(r[2])) continue;
        const uint32_t x0 = cell_of(std::min({r[0].x, r[1].x, r[2].x}), originU, scaleU);
        const uint32_t x1 = cell_of(std::max({r[0].x, r[1].x, r[2].x}), originU, scaleU);
        const uint32_t y0 = cell_of(std::min({r[0].y, r[1].y, r[2].y}), originV, scaleV);
        const uint32_t y1 = cell_of(std::max({r[0].y, r[1].y, r[2].y}), originV, scaleV);
        const bool coarse = (x1 - x0 + 1) * (y1 - y0 + 1) > kShadowGridFineLimit;
        coarseTriangles += coarse ? 1 : 0;
        const uint32_t span = coarse ? kShadowGridCoarseSpan : 1;
        for (uint32_t y = y0 / span; y <= y1 / span; ++y)
            for (uint32_t x = x0 / span; x <= x1 / span; ++x)
                expected[coarse ? kShadowGridSide * kShadowGridSide + y * kShadowGridCoarseSide + x
                                : y * kShadowGridSide + x]
                    .push_back(s);
    }
    EXPECT_GE(coarseTriangles, 2u) << "the ground's two triangles";
    EXPECT_LT(coarseTriangles, listed);

    uint32_t wrongCells = 0, wrongTops = 0, unsorted = 0, total = 0;
    for (uint32_t c = 0; c < kShadowGridCellCount; ++c) {
        const uint32_t first = words[kFirsts + c], count = words[kCounts + c];
        total += count;
        ASSERT_LE(2 * (uint64_t(first) + count), entries.size());
        std::vector<uint32_t> got;
        for (uint32_t k = first; k < first + count; ++k) {
            const uint32_t s = entries[2 * k];
            ASSERT_LT(s, slots);
            const float top = as_float(entries[2 * k + 1]);
            if (top != std::max({records[3 * s].z, records[3 * s + 1].z, records[3 * s + 2].z})) ++wrongTops;
            if (k > first && top > as_float(entries[2 * k - 1])) ++unsorted;
            got.push_back(s);
        }
        std::sort(got.begin(), got.end());
        auto found = expected.find(c);
        const std::vector<uint32_t> none;
        if (got != (found == expected.end() ? none : found->second)) ++wrongCells;
    }
    EXPECT_EQ(wrongCells, 0u);
    EXPECT_EQ(wrongTops, 0u);
    EXPECT_EQ(unsorted, 0u) << "a cell's entries do not come highest first";
    EXPECT_EQ(total, words[kShadowGridEntriesWord]);
}

// The shapes under the sun, framed with room for only 100 entries: the
// lists do not fit and the frame is the ray queries'.
Frame ShadowGridTest::frame_past_the_room() {
    add_constant_environment(0.3125f);
    if (HasFatalFailure()) return {};
    add_shapes();
    add_sun();
    look();
    mForward.mShadowGrid.set_entry_limit(100);
    return render(kSize, kSize, ESampleCount::One, float3(0, 0, 0), 0, true);
}

// Lists that do not fit the room the grid has leave the frame to the ray
// queries; the next frame makes room for what they needed and builds again,
// and then the grid serves the sun.
TEST_F(ShadowGridTest, GrowsWhenTheListsDoNotFit) {
    const Frame rays = frame_past_the_room();
    if (HasFatalFailure()) return;
    EXPECT_EQ(mForward.mShadowGrid.builds(), 1u);
    EXPECT_EQ(mForward.mShadowGrid.entry_capacity(), 100u);
    std::vector<uint32_t> words = cells();
    EXPECT_EQ(words[kShadowGridLightWord], kShadowGridNoLight) << "lists past their room were used";
    EXPECT_GT(words[kShadowGridEntriesWord], 100u);

    mForward.mShadowGrid.set_entry_limit(~0ull);
    const Frame grid = render(kSize, kSize, ESampleCount::One, float3(0, 0, 0), 0, true);
    EXPECT_EQ(mForward.mShadowGrid.builds(), 2u);
    EXPECT_GE(mForward.mShadowGrid.entry_capacity(), uint64_t(words[kShadowGridEntriesWord]));
    words = cells();
    EXPECT_EQ(words[kShadowGridLightWord], 0u);
    expect_same(grid, rays, "grown");
}

// A total that cannot be read leaves unknown whether the lists fitted: the
// grid is built again with a line, and the next frame serves the sun as the
// ray queries do.
TEST_F(ShadowGridTest, ATotalThatCannotBeReadBuildsTheGridAgain) {
    const Frame rays = frame_past_the_room();
    if (HasFatalFailure()) return;
    const uint32_t builds = mForward.mShadowGrid.builds();
    mForward.mShadowGrid.set_entry_limit(~0ull);
    log().clear();
    // The total's is the first mapping of the grid's update.
    backend::reset_command_buffer(mCmd);
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 1);
    mForward.mShadowGrid.update(mScene, mCmd);
    vk_backend::reset_vulkan_call_faults();
    backend::close_command_buffer(mCmd);
    ASSERT_TRUE(backend::submit_command_buffer(queue(), mCmd));
    ASSERT_TRUE(backend::wait_command_queue(queue()));
    EXPECT_EQ(log().count_containing("The shadow grid's entry total could not be read; the grid is built again."), 1u);
    EXPECT_EQ(mForward.mShadowGrid.builds(), builds + 1);

    const Frame grid = render(kSize, kSize, ESampleCount::One, float3(0, 0, 0), 0, true);
    EXPECT_EQ(cells()[kShadowGridLightWord], 0u);
    expect_same(grid, rays, "built again after an unread total");
}

// The grid is built once for frames that change nothing, and again after a
// move or a turn of the light, whose shadows it then follows as the ray
// queries do; a sun without shadows leaves no grid.
TEST_F(ShadowGridTest, FollowsMovesAndTheLight) {
    add_constant_environment(0.3125f);
    if (HasFatalFailure()) return;
    add_shapes();
    add_sun();
    look();
    const Frame first = render(kSize, kSize, ESampleCount::One, float3(0, 0, 0), 0, true);
    render(kSize, kSize, ESampleCount::One, float3(0, 0, 0), 0, true);
    EXPECT_EQ(mForward.mShadowGrid.builds(), 1u);

    mSphere->position = float3(0.2f, 1.4f, 1.2f);
    send_changes();
    Frame grid, rays;
    render_both(ESampleCount::One, grid, rays, "moved");
    EXPECT_EQ(mForward.mShadowGrid.builds(), 2u);
    EXPECT_GT(difference(first, grid).pixels, 1000u) << "the sphere and its shadow moved";
    expect_same(grid, rays, "moved");

    const float3 turned = normalize_float3(float3(-0.8f, -1.0f, 0.2f));
    mSun->asset.data.directional.direction = turned;
    send_changes();
    render_both(ESampleCount::One, grid, rays, "turned");
    EXPECT_EQ(mForward.mShadowGrid.builds(), 3u);
    const uint32_t at = kShadowGridAxesWord + 8;
    EXPECT_NEAR(-turned.x, as_float(mGridWords[at]), 1e-6f);
    EXPECT_NEAR(-turned.y, as_float(mGridWords[at + 1]), 1e-6f);
    EXPECT_NEAR(-turned.z, as_float(mGridWords[at + 2]), 1e-6f);
    expect_same(grid, rays, "turned");

    mSun->asset.shadow = false;
    send_changes();
    render(kSize, kSize, ESampleCount::One, float3(0, 0, 0), 0, true);
    EXPECT_EQ(mForward.mShadowGrid.builds(), 3u);
    EXPECT_EQ(cells()[kShadowGridLightWord], kShadowGridNoLight);
}

}  // namespace
}  // namespace qel::test

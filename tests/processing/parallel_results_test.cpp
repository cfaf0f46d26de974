// Work split over threads gives the bytes of the same work on one thread: each
// job runs at a size its split cuts into several chunks, once with the thread
// count capped at 1 and once uncapped.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/memory_globals.h"
#include "core/parallel_for.h"
#include "processing/image_decoder.h"
#include "processing/mesh_asset.h"
#include "processing/primitives.h"
#include "processing/texture_helpers.h"
#include "processing/texture_mips.h"

namespace qel {
namespace {

// A fixed seed gives the same bytes on every call, so the capped and uncapped runs get identical
// input.
std::vector<uint8_t> random_bytes(uint64_t count, uint32_t seed) {
    std::vector<uint8_t> out(count);
    std::mt19937 rng(seed);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// A single-mip 2D texture filled with seeded random texels, w x h x bytes-per-texel bytes long.
void make_texture(TextureAsset& t, ETextureFormat format, uint32_t w, uint32_t h, uint32_t seed) {
    t.format = format;
    t.dimension = ETextureDimension::Tex2D;
    t.width = w;
    t.height = h;
    t.depthOrLayers = 1;
    t.mips = 1;
    const std::vector<uint8_t> bytes = random_bytes(uint64_t(w) * h * t.texture_bytes_per_texel(), seed);
    ASSERT_TRUE(t.bytes.resize(static_cast<uint32_t>(bytes.size())));
    std::memcpy(t.bytes.data(), bytes.data(), bytes.size());
}

std::vector<uint8_t> bytes_of(const TextureAsset& t) { return {t.bytes.data(), t.bytes.data() + t.bytes.size()}; }

// 700 x 389 has odd sizes, so mip levels round down unevenly.
std::vector<uint8_t> mips(ETextureFormat format) {
    TextureAsset t(memory_globals::system_allocator());
    make_texture(t, format, 700, 389, 5);
    EXPECT_TRUE(generate_rgba8_mips(t));
    return bytes_of(t);
}

// The two inputs have different sizes, 1021 x 300 and 333 x 517. Only ao and roughness are set in
// data.
std::vector<uint8_t> arm() {
    Allocator* a = memory_globals::system_allocator();
    TextureAsset ao(a), roughness(a), out(a);
    make_texture(ao, ETextureFormat::RGBA8, 1021, 300, 1);
    make_texture(roughness, ETextureFormat::RGBA8, 333, 517, 2);
    ArmCombinData data;
    data.ao = &ao;
    data.roughness = &roughness;
    EXPECT_EQ(combine_arm_textures(&data, &out), EAssetResult::Success);
    return bytes_of(out);
}

std::vector<uint8_t> cube_faces() {
    Allocator* a = memory_globals::system_allocator();
    TextureAsset source(a), out(a);
    make_texture(source, ETextureFormat::RGBA8_SRGB, 250, 125, 3);
    EXPECT_EQ(cubemap_longlat_to_face_array(source, out), EAssetResult::Success);
    return bytes_of(out);
}

// 600001 values drawn from plus or minus 70000. Some exceed the largest finite half (65504), so
// overflow handling is compared too. The odd length leaves a short final chunk.
std::vector<uint8_t> halves() {
    std::vector<float> in(600001);
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> value(-70000.0f, 70000.0f);
    for (float& v : in) v = value(rng);
    std::vector<uint16_t> out(in.size());
    convert_float_to_half_parallel(in.data(), out.data(), in.size());
    const uint8_t* b = reinterpret_cast<const uint8_t*>(out.data());
    return {b, b + out.size() * 2};
}

// The output is vertex bytes followed by indices at 4 bytes each, so a difference in either shows.
std::vector<uint8_t> capsule() {
    MeshAsset mesh(memory_globals::system_allocator());
    generate_capsule_mesh(&mesh, 0.7f, 3.0f, 1500);
    const uint8_t* v = reinterpret_cast<const uint8_t*>(mesh.vertices.data());
    const uint8_t* i = reinterpret_cast<const uint8_t*>(mesh.indices.data());
    std::vector<uint8_t> out(v, v + mesh.vertices.size() * sizeof(MeshVertex));
    out.insert(out.end(), i, i + mesh.indices.size() * 4);
    return out;
}

TEST(ParallelResults, EveryJobGivesTheBytesOfItsOneThreadRun) {
    struct Job {
        const char* name;
        std::vector<uint8_t> (*run)();
    };
    const Job jobs[] = {
        {"sRGB mips", [] { return mips(ETextureFormat::RGBA8_SRGB); }},
        {"linear mips", [] { return mips(ETextureFormat::RGBA8); }},
        {"ARM packing", arm},
        {"cube faces", cube_faces},
        {"float to half", halves},
        {"capsule", capsule},
    };
    // A limit of 1 runs the job on one thread. 0 lifts the cap. The split run must match the lone
    // run in size and in every byte.
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        set_parallel_thread_limit(1);
        const std::vector<uint8_t> alone = job.run();
        set_parallel_thread_limit(0);
        const std::vector<uint8_t> split = job.run();
        ASSERT_FALSE(alone.empty());
        ASSERT_EQ(split.size(), alone.size());
        EXPECT_EQ(std::memcmp(split.data(), alone.data(), alone.size()), 0);
    }
}

}  // namespace
}  // namespace qel

// Image-based-lighting preparation of a 1024 x 512 HDR environment on the
// software Vulkan device (lavapipe), beside the floor a user would otherwise
// write: the same GGX prefiltering (levels 1-6 of the 1024-wide radiance map,
// 64 / 128 / 256 samples per texel, lookups filtered by sample solid angle) as
// a plain OpenMP loop on the CPU over the same radiance map.
//   BM_IblPreparationGpu  convert + distribution + prefilter + harmonics
//   BM_PrefilterGpu       the prefilter job alone
//   BM_PrefilterCpu       the CPU loop
// Run from a RelWithDebInfo or Release build: build/benchmarks/ibl_benchmark
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/math/half.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "processing/texture_processor.h"

namespace {

using namespace qel;

constexpr float kPi = 3.14159265f;

struct V3 {
    float x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 normalize(V3 a) { return a * (1.0f / std::sqrt(dot(a, a))); }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// Maps a point of the unit square to a unit direction. The inner diamond |a| + |b| < 1 (sd > 0)
// gives y > 0 and the corners give y < 0; r grows away from the pole and phi is the angle around
// y. The centre (0.5, 0.5) gives sd = 1, r = 0, hence (0, 1, 0).
V3 octahedral_decode(float u, float v) {
    const float a = 2 * u - 1, b = 2 * v - 1;
    const float sd = 1 - (std::fabs(a) + std::fabs(b));
    const float r = 1 - std::fabs(sd);
    const float phi = (r == 0 ? 1 : (std::fabs(b) - std::fabs(a)) / r + 1) * kPi / 4;
    const float ring = r * std::sqrt(std::max(0.0f, 2 - r * r));
    return normalize({std::copysign(std::cos(phi) * ring, a), std::copysign(1 - r * r, sd),
                      std::copysign(std::sin(phi) * ring, b)});
}

// Inverse of octahedral_decode: r = sqrt(1 - |y|), r is split between a and b by the angle between
// x and z, and directions below the horizon fold out to the corners. (0, 1, 0) gives r = 0 and u =
// v = 0.5.
void octahedral_encode(V3 d, float& u, float& v) {
    const float ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
    const float r = std::sqrt(std::max(0.0f, 1 - ay));
    const float big = std::max(ax, az), small = std::min(ax, az);
    float phi = big == 0 ? 0 : std::atan(small / big) * (2 / kPi);
    if (ax < az) phi = 1 - phi;
    float b = phi * r, a = r - b;
    if (d.y < 0) {
        const float t = a;
        a = 1 - b;
        b = 1 - t;
    }
    u = std::copysign(a, d.x) * 0.5f + 0.5f;
    v = std::copysign(b, d.z) * 0.5f + 0.5f;
}

// A sky with a sun, 1024 x 512 RGBA32_Float long-lat.
TextureAsset make_sky() {
    TextureAsset t(memory_globals::system_allocator());
    t.format = ETextureFormat::RGBA32_Float;
    t.dimension = ETextureDimension::Tex2D;
    t.width = 1024;
    t.height = 512;
    t.depthOrLayers = 1;
    t.mips = 1;
    if (!t.bytes.resize(1024 * 512 * 16)) {
        std::fprintf(stderr, "ibl_benchmark: no memory for the sky's texels\n");
        return t;  // empty: the GPU jobs then fail and say so
    }
    float* p = reinterpret_cast<float*>(t.bytes.data());
    const V3 sun = normalize({0.3f, 0.8f, 0.52f});
    for (uint32_t y = 0; y < 512; ++y)
        for (uint32_t x = 0; x < 1024; ++x, p += 4) {
            // Longitude runs from -pi to pi across x and the polar angle from 0 to pi down y, so
            // row 0 looks nearly straight up (d.y = cos theta).
            const float phi = 2 * kPi * (x + 0.5f) / 1024 - kPi, theta = kPi * (y + 0.5f) / 512;
            const V3 d{std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
            const float angle = std::acos(std::clamp(dot(d, sun), -1.0f, 1.0f));
            // The sun is a Gaussian lobe of peak 40 around its direction; above the horizon the
            // sky brightens toward the zenith, and below it is a flat 0.2 grey.
            const float s = 40.0f * std::exp(-angle * angle / 0.004f), up = std::max(d.y, 0.0f);
            p[0] = (d.y < 0 ? 0.2f : 0.5f * (0.4f + 0.6f * up)) + s;
            p[1] = (d.y < 0 ? 0.2f : 0.7f * (0.4f + 0.6f * up)) + s;
            p[2] = (d.y < 0 ? 0.2f : 1.0f * (0.4f + 0.6f * up)) + s;
            p[3] = 1;
        }
    return t;
}

// Built once in main before any benchmark. It creates the device and processing singletons, then
// converts the sky into the radiance map and its table, so both prefilter benchmarks start from
// the same inputs. A failure is only printed.
struct Engine {
    VulkanDevice* device = nullptr;
    TextureAsset sky{memory_globals::system_allocator()};
    TextureAsset radiance{memory_globals::system_allocator()};
    Vector<uint8_t> table{memory_globals::system_allocator()};

    Engine() {
        GraphicsAPI::set_backend(EGraphicsBackend::Vulkan);
        device = backend::create_device(EDeviceSelection::Best, 0);
        Allocator* allocator = memory_globals::system_allocator();
        Singleton<ShaderLibrary>::create(allocator);
        Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
        Singleton<ShaderLibrary>::get()->load();
        Singleton<TextureProcessor>::create(allocator);
        Singleton<TextureProcessor>::get()->init(device, QEL_ASSETS_DIR);
        sky = make_sky();
        uint32_t level = 0;
        TextureProcessor& p = *Singleton<TextureProcessor>::get();
        if (!p.convert_environment_map(sky, radiance) || !p.generate_env_map_cdf(radiance, table, &level))
            std::fprintf(stderr, "ibl_benchmark: the GPU jobs failed\n");
    }
    // The singletons go before the device they were initialised with, and the backend is reset
    // last.
    ~Engine() {
        Singleton<TextureProcessor>::destroy();
        Singleton<ShaderLibrary>::destroy();
        if (device) backend::destroy_device(device);
        GraphicsAPI::reset_backend();
    }
};

Engine* gEngine = nullptr;

void BM_IblPreparationGpu(benchmark::State& state) {
    TextureProcessor& p = *Singleton<TextureProcessor>::get();
    for (auto _ : state) {
        TextureAsset radiance(memory_globals::system_allocator()), prefiltered(memory_globals::system_allocator());
        Vector<uint8_t> table(memory_globals::system_allocator()), sh(memory_globals::system_allocator());
        uint32_t level = 0;
        // The four jobs run in order and stop at the first failure, each using earlier outputs:
        // radiance from the sky, the table from radiance, then prefiltering and harmonics from
        // both.
        const bool ok = p.convert_environment_map(gEngine->sky, radiance) && p.generate_env_map_cdf(radiance, table, &level) &&
                        p.convolve_env_map(radiance, table, prefiltered) && p.project_env_map_sh(radiance, table, sh);
        if (!ok) state.SkipWithError("GPU job failed");
        benchmark::DoNotOptimize(sh.data());
    }
}

void BM_PrefilterGpu(benchmark::State& state) {
    TextureProcessor& p = *Singleton<TextureProcessor>::get();
    for (auto _ : state) {
        TextureAsset prefiltered(memory_globals::system_allocator());
        if (!p.convolve_env_map(gEngine->radiance, gEngine->table, prefiltered)) state.SkipWithError("GPU job failed");
        benchmark::DoNotOptimize(prefiltered.bytes.data());
    }
}

// The radiance chain as float RGB levels.
struct Levels {
    std::vector<std::vector<float>> rgb;
    std::vector<uint32_t> size;
};

// Reads the radiance chain into float RGB. Levels lie one after another; level i is square with
// side width >> i (at least 1). Each texel is 8 bytes whose first three 16-bit halves are R, G, B.
// For width 1024, level 2 is 256 x 256 and starts at texel 1024² + 512².
Levels float_levels(const TextureAsset& t) {
    Levels out;
    uint64_t texel = 0;
    for (uint32_t i = 0; i < t.mips; ++i) {
        const uint32_t s = std::max(1u, t.width >> i);
        std::vector<float> level(uint64_t(s) * s * 3);
        for (uint64_t k = 0; k < uint64_t(s) * s; ++k, ++texel)
            for (int c = 0; c < 3; ++c) {
                uint16_t h;
                std::memcpy(&h, t.bytes.data() + texel * 8 + c * 2, 2);
                level[k * 3 + c] = half_to_float(h);
            }
        out.rgb.push_back(std::move(level));
        out.size.push_back(s);
    }
    return out;
}

// Bilinear lookup in one level, with texel centres at half-integers and coordinates wrapping at
// the edges. For s = 4 and u = 0: x = -0.5, x0 = -1, fx = 0.5, so columns 3 and 0 are blended
// equally.
V3 bilinear(const Levels& levels, uint32_t level, float u, float v) {
    const uint32_t s = levels.size[level];
    const float x = u * s - 0.5f, y = v * s - 0.5f;
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const float fx = x - x0, fy = y - y0;
    V3 sum{0, 0, 0};
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
            const uint32_t px = static_cast<uint32_t>((x0 + i + int(s)) % int(s)), py = static_cast<uint32_t>((y0 + j + int(s)) % int(s));
            const float* c = &levels.rgb[level][(uint64_t(py) * s + px) * 3];
            const float w = (i ? fx : 1 - fx) * (j ? fy : 1 - fy);
            sum = sum + V3{c[0], c[1], c[2]} * w;
        }
    return sum;
}

void prefilter_cpu(const Levels& levels, std::vector<std::vector<float>>& out) {
    const uint32_t width = levels.size[0];
    // Solid angle of one top-level texel: the whole sphere spread evenly over width² texels.
    const float texelSolidAngle = 4 * kPi / (float(width) * width);
    const float maxLod = float(levels.size.size() - 1);
    // Slot 0 stays empty; levels 1 to 6 are written.
    out.assign(7, {});
    for (uint32_t level = 1; level < 7; ++level) {
        // Level 1 takes 64 samples, level 2 takes 128 and the rest take 256; for width 1024 the
        // sizes run from 512 down to 16.
        const uint32_t size = std::max(1u, width >> level), samples = level == 1 ? 64 : (level == 2 ? 128 : 256);
        // Roughness rises linearly with the level; at level 3 it is 0.5, alpha 0.25 and a2 0.0625.
        // The floor on alpha keeps a2 above zero.
        const float roughness = level / 6.0f, alpha = std::max(roughness * roughness, 1e-3f), a2 = alpha * alpha;
        out[level].assign(uint64_t(size) * size * 3, 0.0f);
#pragma omp parallel for schedule(dynamic, 4)
        for (int64_t y = 0; y < int64_t(size); ++y)
            for (uint32_t x = 0; x < size; ++x) {
                const V3 n = octahedral_decode((x + 0.5f) / size, (y + 0.5f) / size);
                // The helper axis avoids one nearly parallel to n, which would make the cross
                // product degenerate; t, b and n form the sampling frame.
                const V3 up = std::fabs(n.y) < 0.999f ? V3{0, 1, 0} : V3{1, 0, 0};
                const V3 t = normalize(cross(up, n)), b = cross(n, t);
                V3 sum{0, 0, 0};
                float weights = 0;
                for (uint32_t s = 0; s < samples; ++s) {
                    // Hammersley points, rotated per texel.
                    uint32_t bits = s;
                    // Reversing the 32 bits of the sample index (swap the halves, then groups of
                    // 1, 2, 4 and 8 bits) gives the radical-inverse coordinate.
                    bits = (bits << 16) | (bits >> 16);
                    bits = ((bits & 0x55555555u) << 1) | ((bits & 0xAAAAAAAAu) >> 1);
                    bits = ((bits & 0x33333333u) << 2) | ((bits & 0xCCCCCCCCu) >> 2);
                    bits = ((bits & 0x0F0F0F0Fu) << 4) | ((bits & 0xF0F0F0F0u) >> 4);
                    bits = ((bits & 0x00FF00FFu) << 8) | ((bits & 0xFF00FF00u) >> 8);
                    const float u1 = (s + 0.5f) / samples;
                    // The offset from x and y shifts the second coordinate, taken modulo 1, so
                    // neighbouring texels use different azimuths.
                    const float u2 = std::fmod(bits * 2.3283064e-10f + (x * 0.7548777f + y * 0.5698403f), 1.0f);
                    // GGX half-vector sampling: u1 = 0 gives cos theta = 1, and u1 near 1 tilts
                    // toward the horizon, faster for larger a2.
                    const float cosTheta = std::sqrt((1 - u1) / (1 + (a2 - 1) * u1));
                    const float sinTheta = std::sqrt(std::max(0.0f, 1 - cosTheta * cosTheta)), phi = 2 * kPi * u2;
                    const V3 h = t * (sinTheta * std::cos(phi)) + b * (sinTheta * std::sin(phi)) + n * cosTheta;
                    const float nh = dot(n, h);
                    // The light direction is n reflected about h, which takes the view direction
                    // to be the normal.
                    const V3 l = h * (2 * nh) + n * -1.0f;
                    const float nl = dot(n, l);
                    // Directions below the surface add nothing and are left out of the weights.
                    if (nl <= 0) continue;
                    // The pdf of l is the GGX D(h) times one quarter: with the view equal to the
                    // normal, n·h / (4 v·h) reduces to 1/4.
                    const float tt = nh * nh * (a2 - 1) + 1, pdf = a2 / (kPi * tt * tt) * 0.25f;
                    // The level comes from the ratio of the solid angle one sample stands for, 1 /
                    // (samples * pdf), to a top-level texel's: half its log2, less one, clamped to
                    // the chain. A sample covering 16 texels gives 0.5 * 4 - 1 = 1.
                    const float lod = std::clamp(0.5f * std::log2(1.0f / (samples * pdf * texelSolidAngle)) - 1.0f, 0.0f, maxLod);
                    float u, v;
                    octahedral_encode(l, u, v);
                    const uint32_t l0 = static_cast<uint32_t>(lod), l1 = std::min(l0 + 1, uint32_t(maxLod));
                    const float f = lod - l0;
                    // Linear blend between the two nearest levels; at the last level l1 equals l0.
                    const V3 c = bilinear(levels, l0, u, v) * (1 - f) + bilinear(levels, l1, u, v) * f;
                    sum = sum + c * nl;
                    weights += nl;
                }
                float* o = &out[level][(uint64_t(y) * size + x) * 3];
                // The result is the nl-weighted mean of the kept samples.
                o[0] = sum.x / weights, o[1] = sum.y / weights, o[2] = sum.z / weights;
            }
    }
}

void BM_PrefilterCpu(benchmark::State& state) {
    // Converted once outside the timed loop, so only the prefiltering is measured.
    const Levels levels = float_levels(gEngine->radiance);
    std::vector<std::vector<float>> out;
    for (auto _ : state) {
        prefilter_cpu(levels, out);
        benchmark::DoNotOptimize(out.data());
    }
}

// Three iterations each, timed by wall clock because the CPU loop runs on many threads.
BENCHMARK(BM_IblPreparationGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PrefilterGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PrefilterCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    qel::memory_globals::initialize(qel::SystemAllocatorType_Track);
    qel::memory_globals::register_thread();
    // The engine exists before any benchmark runs. It is deleted before the memory globals shut
    // down, because its textures and table use the system allocator.
    gEngine = new Engine();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete gEngine;
    qel::memory_globals::unregister_thread();
    qel::memory_globals::shutdown();
    return 0;
}

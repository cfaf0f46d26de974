// The texture processor's GPU jobs on the software device, checked against
// CPU references: analytic environments whose projections and lobe averages
// are known, and tables recomputed from the radiance level they were built from.
#include <functional>

#include "env_map_reference.h"
#include "gpu/vulkan/vk_backend.h"
#include "ibl_fixture.h"
#include "shaders/env_map_layout.h"

namespace qel::test {
namespace {

namespace ref = reference;
using Env = std::function<Rgb(ref::Dir)>;

// A long-lat RGBA32_Float image of the environment, sampled at texel centres.
TextureAsset longlat_image(uint32_t width, uint32_t height, const Env& env) {
    // RGBA32_Float with 16 bytes per texel and one level: the shape convert_environment_map
    // accepts as long-lat.
    TextureAsset t(memory_globals::system_allocator());
    t.format = ETextureFormat::RGBA32_Float;
    t.dimension = ETextureDimension::Tex2D;
    t.width = width;
    t.height = height;
    t.depthOrLayers = 1;
    t.mips = 1;
    // If the allocation fails, the test fails and the image comes back without texels.
    if (!t.bytes.resize(width * height * 16)) {
        ADD_FAILURE() << "no memory for a " << width << " x " << height << " image";
        return t;
    }
    float* texels = reinterpret_cast<float*>(t.bytes.data());
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // phi runs from -pi at the left edge to pi at the right, and theta from 0 at the top
            // to pi at the bottom. The top row therefore looks along +Y, since y = cos(theta).
            // With width 128, x = 0 gives phi = pi / 128 - pi, about -3.117.
            const double phi = 2 * ref::kPi * (x + 0.5) / width - ref::kPi;
            const double theta = ref::kPi * (y + 0.5) / height;
            const Rgb c = env({std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)});
            float* p = texels + 4 * (y * width + x);
            p[0] = float(c.r), p[1] = float(c.g), p[2] = float(c.b), p[3] = 1.0f;
        }
    return t;
}

// Each channel is linear in one axis (red in y, green in x, blue in z), so its spherical-harmonic
// projection and texel values are known exactly.
Rgb linear_env(ref::Dir d) { return {1.0 + 0.5 * d.y, 0.5 + 0.3 * d.x, 2.0 - 0.4 * d.z}; }

// Holds the outputs of the four jobs. level starts at 99 so a test can tell whether
// generate_env_map_cdf wrote it.
struct Prepared {
    TextureAsset radiance{memory_globals::system_allocator()};
    TextureAsset prefiltered{memory_globals::system_allocator()};
    Vector<uint8_t> table{memory_globals::system_allocator()};
    Vector<uint8_t> harmonics{memory_globals::system_allocator()};
    uint32_t level = 99;
};

class TextureProcessorTest : public IblTest {
protected:
    // The order matters: the CDF is built from the converted radiance, and both convolution and
    // projection take the radiance together with that table.
    void prepare(const TextureAsset& source, Prepared& out) {
        ASSERT_TRUE(processor().convert_environment_map(source, out.radiance));
        ASSERT_TRUE(processor().generate_env_map_cdf(out.radiance, out.table, &out.level));
        ASSERT_TRUE(processor().convolve_env_map(out.radiance, out.table, out.prefiltered));
        ASSERT_TRUE(processor().project_env_map_sh(out.radiance, out.table, out.harmonics));
    }
};

TEST_F(TextureProcessorTest, LongLatBecomesASevenLevelRadianceMapOfTheSource) {
    Prepared p;
    // A 128 x 64 long-lat source becomes a square 128 chain of seven levels, from 128 down to 2.
    prepare(longlat_image(128, 64, linear_env), p);
    EXPECT_EQ(p.radiance.format, ETextureFormat::RGBA16_Float);
    EXPECT_EQ(p.radiance.dimension, ETextureDimension::Tex2D);
    EXPECT_EQ(p.radiance.width, 128u);
    EXPECT_EQ(p.radiance.height, 128u);
    EXPECT_EQ(p.radiance.mips, 7u);
    EXPECT_EQ(p.radiance.bytes.size(), mip_chain_byte_size(128, 7));
    EXPECT_EQ(p.table.size(), 34960u);
    EXPECT_EQ(p.harmonics.size(), 54u);

    // Level 0: the source seen along each texel's direction (four sub-samples,
    // bilinear on a 128 x 64 grid: within 2%).
    for (uint32_t y = 0; y < 128; y += 3)
        for (uint32_t x = 0; x < 128; x += 5) {
            Rgb want;
            for (int s = 0; s < 4; ++s) {
                // Four sub-samples at the quarter points of the texel, (x + 0.25) and (x + 0.75)
                // over 128 on each axis, decoded through the octahedral map.
                const ref::Dir d = ref::octahedral_decode((x + 0.25 + 0.5 * (s & 1)) / 128, (y + 0.25 + 0.5 * (s >> 1)) / 128);
                const Rgb c = linear_env(d);
                want.r += c.r / 4, want.g += c.g / 4, want.b += c.b / 4;
            }
            const Rgb got = chain_texel(p.radiance, 0, x, y);
            ASSERT_NEAR(got.r, want.r, 0.02 * want.r) << x << "," << y;
            // Green gets an absolute bound because 0.5 + 0.3 x falls to 0.2, where a 2% relative
            // bound would be tighter than the source's bilinear error.
            ASSERT_NEAR(got.g, want.g, 0.02) << x << "," << y;
            ASSERT_NEAR(got.b, want.b, 0.02 * want.b) << x << "," << y;
        }
    // Levels 1-6: 2 x 2 box averages of the level above.
    for (uint32_t level = 1; level < 7; ++level) {
        const uint32_t size = 128 >> level;
        for (uint32_t y = 0; y < size; ++y)
            for (uint32_t x = 0; x < size; ++x) {
                double want = 0;
                // Each texel is checked against the mean of its 2 x 2 parents at (2x, 2y) through
                // (2x + 1, 2y + 1).
                for (int s = 0; s < 4; ++s) want += chain_texel(p.radiance, level - 1, 2 * x + (s & 1), 2 * y + (s >> 1)).b / 4;
                ASSERT_NEAR(chain_texel(p.radiance, level, x, y).b, want, 2e-3 * want) << level << ":" << x << "," << y;
            }
    }
}

TEST_F(TextureProcessorTest, ConstantEnvironmentGivesConstantMapsAndTheExactDcTerm) {
    const Rgb c{0.25, 0.5, 2.0};
    Prepared p;
    // A 64 x 32 source gives a 64-wide chain. Levels 0 to 6 are then 64 down to 1, clamped by the
    // max.
    prepare(longlat_image(64, 32, [&](ref::Dir) { return c; }), p);
    for (uint32_t level = 0; level < 7; ++level) {
        const uint32_t size = std::max(1u, 64u >> level);
        for (uint32_t y = 0; y < size; ++y)
            for (uint32_t x = 0; x < size; ++x) {
                const Rgb r = chain_texel(p.radiance, level, x, y), f = chain_texel(p.prefiltered, level, x, y);
                ASSERT_NEAR(r.b, c.b, 2e-3) << level;
                ASSERT_NEAR(f.r, c.r, 1e-3) << level << ":" << x << "," << y;
                ASSERT_NEAR(f.b, c.b, 4e-3) << level << ":" << x << "," << y;
            }
    }
    // A uniform distribution: every cell 1/128 of its row, every row 1/128.
    for (uint32_t i = 0; i < 128; ++i) {
        // table_half reads 2 bytes per index and table_float 4 per word, so doubling a word index
        // gives its half index. Under a uniform distribution, entry i of the marginal is (i + 1) /
        // 128.
        ASSERT_NEAR(table_half(p.table, 2 * env_map::kMarginalWord + i), (i + 1) / 128.0, 1e-3);
        // Row 77's conditional CDF starts at half index 77 * 128, because the rows are stored one
        // after another in row order.
        ASSERT_NEAR(table_half(p.table, 77 * 128 + i), (i + 1) / 128.0, 1e-3);
    }
    // c_0 = L sqrt(4 pi); the other eight vanish.
    const double dc = std::sqrt(4 * ref::kPi);
    EXPECT_NEAR(table_half(p.harmonics, 0), c.r * dc, 1e-3 * c.r * dc);
    EXPECT_NEAR(table_half(p.harmonics, 1), c.g * dc, 1e-3 * c.g * dc);
    EXPECT_NEAR(table_half(p.harmonics, 2), c.b * dc, 1e-3 * c.b * dc);
    // Halves 3 to 26 are the eight higher coefficients times three channels.
    for (uint32_t i = 3; i < 27; ++i) EXPECT_NEAR(table_half(p.harmonics, i), 0.0, 2e-3) << i;
}

TEST_F(TextureProcessorTest, HarmonicsMatchTheAnalyticProjection) {
    Prepared p;
    prepare(longlat_image(128, 64, linear_env), p);
    // f = a + b y + c x + e z: c_0 = a sqrt(4 pi); the band-1 terms are
    // -/+0.48860252 * slope * 4 pi / 3, times the cosine-lobe factor 2 / 3.
    const double dc = std::sqrt(4 * ref::kPi), band1 = 0.48860252 * 4 * ref::kPi / 3 * 2.0 / 3.0;
    double want[9][3] = {};
    want[0][0] = 1.0 * dc, want[0][1] = 0.5 * dc, want[0][2] = 2.0 * dc;
    want[1][0] = -0.5 * band1;  // B_1 = -0.4886 y
    want[3][1] = -0.3 * band1;  // B_3 = -0.4886 x
    want[2][2] = -0.4 * band1;  // B_2 = +0.4886 z
    for (uint32_t i = 0; i < 9; ++i)
        for (uint32_t c = 0; c < 3; ++c)
            EXPECT_NEAR(table_half(p.harmonics, 3 * i + c), want[i][c], 0.01) << "coefficient " << i << " channel " << c;
}

TEST_F(TextureProcessorTest, DistributionIsTheLuminanceTableOfTheLevel128Wide) {
    const ref::Dir sun{0.3, 0.8, 0.52};
    auto env = [&](ref::Dir d) {
        const double len = std::sqrt(sun.x * sun.x + sun.y * sun.y + sun.z * sun.z);
        const double cosSun = (d.x * sun.x + d.y * sun.y + d.z * sun.z) / len;
        // A sun 40 times brighter than the sky, whose falloff is Gaussian in the angle from the
        // sun direction. It makes the rows and cells very uneven.
        const double s = 40.0 * std::exp(-std::pow(std::acos(std::clamp(cosSun, -1.0, 1.0)), 2) / 0.01);
        return Rgb{0.3 + s, 0.4 + 0.3 * std::max(d.y, 0.0) + s, 0.6 + s};
    };
    TextureAsset radiance(memory_globals::system_allocator());
    // A 512 x 256 source gives a 512-wide chain. The table is built from level 2, the first level
    // that is 128 wide.
    ASSERT_TRUE(processor().convert_environment_map(longlat_image(512, 256, env), radiance));
    Vector<uint8_t> table(memory_globals::system_allocator());
    uint32_t level = 99;
    ASSERT_TRUE(processor().generate_env_map_cdf(radiance, table, &level));
    ASSERT_EQ(level, 2u);  // 512 >> 2 = 128

    std::vector<double> rows(128);
    double total = 0;
    for (uint32_t y = 0; y < 128; ++y) {
        std::vector<double> cells(128);
        for (uint32_t x = 0; x < 128; ++x) {
            const Rgb c = chain_texel(radiance, 2, x, y);
            cells[x] = ref::luminance(c.r, c.g, c.b);
            rows[y] += cells[x];
        }
        double run = 0;
        for (uint32_t x = 0; x < 128; ++x) {
            run += cells[x];
            // Each row's cumulative luminance is divided by the row total, so the row's last cell
            // reads 1.
            ASSERT_NEAR(table_half(table, y * 128 + x), run / rows[y], 1e-3) << x << "," << y;
        }
        // The unnormalised row sums are kept as floats from kRowWeightWord on, one per row.
        EXPECT_NEAR(table_float(table, env_map::kRowWeightWord + y), rows[y], 1e-4 * rows[y]);
        total += rows[y];
    }
    double run = 0;
    for (uint32_t y = 0; y < 128; ++y) {
        run += rows[y];
        // The marginal CDF over rows is normalised by the total of all rows.
        ASSERT_NEAR(table_half(table, 2 * env_map::kMarginalWord + y), run / total, 1e-3) << y;
    }
    EXPECT_NEAR(table_float(table, env_map::kTotalWeightWord), total, 1e-4 * total);
    // Every word from kZeroWord up to the table's end must be zero.
    for (uint32_t word = env_map::kZeroWord; word < env_map::kTableWords; ++word)
        ASSERT_EQ(table_float(table, word), 0.0f) << word;
}

TEST_F(TextureProcessorTest, PrefilteredLevelsAreGgxLobeAveragesOfTheRadiance) {
    // Red varies along the pole axis, green across the map's seams.
    auto env = [](ref::Dir d) { return Rgb{1.0 + 0.8 * d.y, 1.0 + 0.8 * d.x, 1.0}; };
    Prepared p;
    prepare(longlat_image(256, 128, env), p);
    // Level 0 is the radiance's, byte for byte.
    ASSERT_EQ(p.radiance.width, 256u);
    // At roughness 0, level 0 must equal the radiance: 256 * 256 texels of 8 bytes each.
    EXPECT_EQ(std::memcmp(p.prefiltered.bytes.data(), p.radiance.bytes.data(), 256 * 256 * 8), 0);
    for (uint32_t level : {1u, 3u, 6u}) {
        const uint32_t size = 256 >> level;
        // Level 3 gives roughness 0.5 and alpha 0.25; level 6 gives alpha 1.
        const double roughness = level / 6.0, alpha = roughness * roughness;
        // A grid of texels and the whole border, where the map folds.
        std::vector<std::pair<uint32_t, uint32_t>> texels;
        // The step is size / 4, so level 1 (128 wide) takes a 4 x 4 grid 32 apart, and level 6 (4
        // wide) takes every texel.
        for (uint32_t y = 0; y < size; y += std::max(1u, size / 4))
            for (uint32_t x = 0; x < size; x += std::max(1u, size / 4)) texels.push_back({x, y});
        // The top row and right column are sampled every size / 8, where neighbouring texels
        // decode to directions on the far side of the map.
        for (uint32_t i = 0; i < size; i += std::max(1u, size / 8)) {
            texels.push_back({i, 0});
            texels.push_back({size - 1, i});
        }
        for (auto [x, y] : texels) {
            const ref::Dir n = ref::octahedral_decode((x + 0.5) / size, (y + 0.5) / size);
            // The reference averages 256 directions of the lobe around the texel's normal, and 3%
            // covers the error of both estimates.
            const double red = ref::lobe_average(n, alpha, [&](ref::Dir l) { return env(l).r; }, 256);
            const double green = ref::lobe_average(n, alpha, [&](ref::Dir l) { return env(l).g; }, 256);
            const Rgb got = chain_texel(p.prefiltered, level, x, y);
            EXPECT_NEAR(got.r, red, 0.03 * red) << "level " << level << " texel " << x << "," << y;
            EXPECT_NEAR(got.g, green, 0.03 * green) << "level " << level << " texel " << x << "," << y;
        }
    }
}

TEST_F(TextureProcessorTest, CubeSourceGivesTheSameRadianceAsLongLat) {
    // Faces +X, -X, +Y, -Y, +Z, -Z with Vulkan's face orientation.
    const uint32_t n = 64;
    TextureAsset cube(memory_globals::system_allocator());
    cube.format = ETextureFormat::RGBA32_Float;
    cube.dimension = ETextureDimension::TexCube;
    cube.width = cube.height = n;
    cube.depthOrLayers = 6;
    cube.mips = 1;
    ASSERT_TRUE(cube.bytes.resize(n * n * 6 * 16));
    float* texels = reinterpret_cast<float*>(cube.bytes.data());
    for (uint32_t f = 0; f < 6; ++f)
        for (uint32_t y = 0; y < n; ++y)
            for (uint32_t x = 0; x < n; ++x) {
                // s and t are texel centres mapped into (-1, 1). Each face builds its unnormalised
                // direction from them in the table below.
                const double s = 2 * (x + 0.5) / n - 1, t = 2 * (y + 0.5) / n - 1;
                const ref::Dir faces[6] = {{1, -t, -s}, {-1, -t, s}, {s, 1, t}, {s, -1, -t}, {s, -t, 1}, {-s, -t, -1}};
                ref::Dir d = faces[f];
                const double len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
                const Rgb c = linear_env({d.x / len, d.y / len, d.z / len});
                // Faces are stacked one after another, each n rows of n texels.
                float* p = texels + 4 * ((f * n + y) * n + x);
                p[0] = float(c.r), p[1] = float(c.g), p[2] = float(c.b), p[3] = 1.0f;
            }
    TextureAsset fromCube(memory_globals::system_allocator()), fromLongLat(memory_globals::system_allocator());
    ASSERT_TRUE(processor().convert_environment_map(cube, fromCube));
    ASSERT_TRUE(processor().convert_environment_map(longlat_image(128, 64, linear_env), fromLongLat));
    // The cube's chain takes the face width, 64. The long-lat chain (128 wide) reaches 64 at level
    // 1.
    ASSERT_EQ(fromCube.width, n);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const Rgb a = chain_texel(fromCube, 0, x, y), b = chain_texel(fromLongLat, 1, x, y);
            ASSERT_NEAR(a.r, b.r, 0.02) << x << "," << y;
            ASSERT_NEAR(a.g, b.g, 0.02) << x << "," << y;
            ASSERT_NEAR(a.b, b.b, 0.03) << x << "," << y;
        }
}

TEST_F(TextureProcessorTest, RefusedInputsLeaveTheOutputUntouched) {
    TextureAsset good = longlat_image(16, 8, linear_env);
    struct Case {
        const char* what;
        std::function<void(TextureAsset&)> spoil;
    };
    const Case cases[] = {
        {"short texel bytes", [](TextureAsset& t) { t.bytes.shrink(t.bytes.size() - 16); }},
        {"unsupported format", [](TextureAsset& t) { t.format = ETextureFormat::R32_Float; }},
        {"cube with five layers", [](TextureAsset& t) { t.dimension = ETextureDimension::TexCube; t.depthOrLayers = 5; }},
        {"cube that is not square", [](TextureAsset& t) { t.dimension = ETextureDimension::TexCube; t.depthOrLayers = 6; }},
        {"cube with mips", [](TextureAsset& t) {
             // Square 16 x 16 faces, six layers and two levels, with bytes sized exactly for both.
             // The only thing refused is the mips.
             t.dimension = ETextureDimension::TexCube, t.height = 16, t.depthOrLayers = 6, t.mips = 2;
             ASSERT_TRUE(t.bytes.resize(16 * 16 * 16 * 6 + 8 * 8 * 16 * 6));
         }},
        {"3D image", [](TextureAsset& t) { t.dimension = ETextureDimension::Tex3D; }},
        {"zero width", [](TextureAsset& t) { t.width = 0; }},
        {"too wide", [](TextureAsset& t) { t.width = 16384; }},
    };
    for (const Case& c : cases) {
        TextureAsset source = good;
        c.spoil(source);
        TextureAsset radiance(memory_globals::system_allocator());
        EXPECT_FALSE(processor().convert_environment_map(source, radiance)) << c.what;
        // A refused call must leave the output's format at None and its bytes empty.
        EXPECT_EQ(radiance.format, ETextureFormat::None) << c.what;
        EXPECT_TRUE(radiance.bytes.empty()) << c.what;
    }

    // A 2D source with mips: its top level is what is read.
    TextureAsset withMips = good;
    withMips.mips = 2;
    // Adds the bytes of an 8 x 4 RGBA32 second level. The output must match the one-level source
    // byte for byte.
    ASSERT_TRUE(withMips.bytes.resize(good.bytes.size() + 8 * 4 * 16));
    TextureAsset radiance(memory_globals::system_allocator()), topOnly(memory_globals::system_allocator());
    ASSERT_TRUE(processor().convert_environment_map(withMips, topOnly));
    ASSERT_TRUE(processor().convert_environment_map(good, radiance));
    EXPECT_EQ(std::memcmp(topOnly.bytes.data(), radiance.bytes.data(), radiance.bytes.size()), 0);
    Vector<uint8_t> table(memory_globals::system_allocator()), sh(memory_globals::system_allocator());
    TextureAsset prefiltered(memory_globals::system_allocator());
    uint32_t level = 99;
    // Not a radiance map: the source itself.
    EXPECT_FALSE(processor().generate_env_map_cdf(good, table, &level));
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(level, 99u);
    // A 100-byte table is refused by both jobs that read one, and neither writes its output.
    ASSERT_TRUE(table.resize(100));  // a table of the wrong size
    EXPECT_FALSE(processor().convolve_env_map(radiance, table, prefiltered));
    EXPECT_FALSE(processor().project_env_map_sh(radiance, table, sh));
    EXPECT_TRUE(sh.empty());
    EXPECT_TRUE(prefiltered.bytes.empty());
}

bool same_bytes(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
    // Sizes are compared first, so memcmp only runs over a length both buffers have.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Each mapping of a job in turn (marking its readback, writing its staging,
// reading the result back) does not map: the job fails alone as the device's
// refusal, with one line, its output untouched; the next job gives what an
// unfailed one gave. The sweep ends at the first mapping past the job's last.
TEST_F(TextureProcessorTest, AJobWhoseBufferDoesNotMapFailsAloneAndTheNextIsUnfailed) {
    const TextureAsset source = longlat_image(16, 8, linear_env);
    Prepared want;
    // Reference outputs from an unfailed run, compared byte for byte below.
    prepare(source, want);
    struct Job {
        const char* name;
        std::function<bool(Prepared&)> run;
        std::function<const Vector<uint8_t>&(const Prepared&)> output;
    };
    const Job jobs[] = {
        {"convert_environment_map", [&](Prepared& p) { return processor().convert_environment_map(source, p.radiance); },
         [](const Prepared& p) -> const Vector<uint8_t>& { return p.radiance.bytes; }},
        {"generate_env_map_cdf",
         [&](Prepared& p) { return processor().generate_env_map_cdf(want.radiance, p.table, &p.level); },
         [](const Prepared& p) -> const Vector<uint8_t>& { return p.table; }},
        {"convolve_env_map",
         [&](Prepared& p) { return processor().convolve_env_map(want.radiance, want.table, p.prefiltered); },
         [](const Prepared& p) -> const Vector<uint8_t>& { return p.prefiltered.bytes; }},
        {"project_env_map_sh",
         [&](Prepared& p) { return processor().project_env_map_sh(want.radiance, want.table, p.harmonics); },
         [](const Prepared& p) -> const Vector<uint8_t>& { return p.harmonics; }},
    };
    for (const Job& job : jobs) {
        const Vector<uint8_t>& wanted = job.output(want);
        // nth counts the job's mappings from 1; 0 turns the failure off.
        for (uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(job.name) + ", mapping " + std::to_string(nth));
            // Stops the sweep if no mapping count up to 8 lets the job succeed.
            ASSERT_LE(nth, 8u) << "the job never ran unfailed";
            log().clear();
            Prepared failed;
            vk_backend::fail_device_mapping(nth);
            const bool ran = job.run(failed);
            // Turned off before anything is checked, so the next run and later tests map normally.
            vk_backend::fail_device_mapping(0);
            if (ran) {
                // Past the job's mappings: the readback's marking, a staging write and the read-back at least.
                EXPECT_FALSE(log().contains("Failed to map memory"));
                // A job that succeeds with the nth mapping failed has used at least three
                // mappings.
                EXPECT_GT(nth, 3u);
                EXPECT_TRUE(same_bytes(job.output(failed), wanted));
                break;
            }
            // The processor records that the device refused until a later job runs.
            EXPECT_TRUE(processor().device_refused());
            EXPECT_TRUE(job.output(failed).empty());
            // Only the CDF job writes level, so its failure must leave it at 99 as well.
            EXPECT_EQ(failed.level, 99u);
            const std::vector<std::string> lines = log().texts("TextureProcessor");
            ASSERT_EQ(lines.size(), 1u);
            // rfind(name, 0) == 0 tests that the single TextureProcessor line starts with the
            // job's name.
            EXPECT_EQ(lines[0].rfind(job.name, 0), 0u) << lines[0];

            Prepared next;
            // A fresh run right after a failure succeeds, clears the refused flag and gives the
            // reference bytes.
            ASSERT_TRUE(job.run(next));
            EXPECT_FALSE(processor().device_refused());
            EXPECT_TRUE(same_bytes(job.output(next), wanted));
        }
    }
}

TEST_F(TextureProcessorTest, JobsFailWithoutDeviceOrShaderLibrary) {
    const TextureAsset source = longlat_image(16, 8, linear_env);
    TextureAsset radiance(memory_globals::system_allocator());
    {
        // Without a device, the processor has no programs to run and refuses the job with the
        // logged reason.
        TextureProcessor idle(memory_globals::system_allocator());
        idle.init(nullptr, QEL_ASSETS_DIR);
        EXPECT_FALSE(idle.convert_environment_map(source, radiance));
        EXPECT_TRUE(log().contains("no device or no programs"));
        idle.shutdown();
    }
    // A processor started while no shader library exists has no programs.
    Singleton<ShaderLibrary>::destroy();
    log().clear();
    {
        TextureProcessor noPrograms(memory_globals::system_allocator());
        noPrograms.init(device(), QEL_ASSETS_DIR);
        EXPECT_TRUE(log().contains("Singleton not initialized."));
        EXPECT_FALSE(noPrograms.convert_environment_map(source, radiance));
        noPrograms.shutdown();
    }
    // The library is rebuilt from the assets directory so later tests and TearDown find it loaded.
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(memory_globals::system_allocator()));
    Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
    ASSERT_TRUE(Singleton<ShaderLibrary>::get()->load());
    // Neither failed conversion wrote to radiance.
    EXPECT_TRUE(radiance.bytes.empty());
}

}  // namespace
}  // namespace qel::test

// Global resources on the software device: the FGD bake against a CPU
// integration of the same GGX lobe, the blue-noise upload, the one-off texture
// upload and the pipeline release helpers.
#include <cmath>
#include <cstring>
#include <vector>

#include "core/math/half.h"
#include "core/memory_globals.h"
#include "gpu/shader_library.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu_test_fixture.h"
#include "processing/pipeline_release.h"
#include "processing/texture_asset.h"
#include "render/global_resources.h"

namespace qel::test {
namespace {

// Tests GlobalResources on the software device. The suite loads the ShaderLibrary from the assets
// directory once, on top of GpuTest's own setup. Each test gets a graphics command buffer, which
// is destroyed after the resources are released. read copies a buffer, or a texture's top mip,
// into a read-back buffer, waits for the queue and returns the bytes, so each test compares GPU
// contents with CPU data. The FGD test checks the baked table against ggx_albedo, a midpoint
// quadrature of the same lobe.
constexpr double kPi = 3.14159265358979323846;

// Directional albedo of a white GGX specular lobe (height-correlated Smith):
// the integral of D V (n.l) over the hemisphere, by quadrature in (cos theta, phi).
double ggx_albedo(double nv, double alpha) {
    const double a2 = alpha * alpha;
    // The view lies in the xz plane, with the normal along z.
    const double vx = std::sqrt(1 - nv * nv), vz = nv;
    // A 600 by 600 midpoint grid over cos theta of the light and phi.
    const int steps = 600;
    double sum = 0;
    for (int i = 0; i < steps; ++i) {
        const double nl = (i + 0.5) / steps;
        const double sl = std::sqrt(1 - nl * nl);
        for (int j = 0; j < steps; ++j) {
            const double phi = 2 * kPi * (j + 0.5) / steps;
            const double lx = sl * std::cos(phi), ly = sl * std::sin(phi), lz = nl;
            double hx = vx + lx, hy = ly, hz = vz + lz;
            const double len = std::sqrt(hx * hx + hy * hy + hz * hz);
            const double nh = hz / len;
            const double t = nh * nh * (a2 - 1) + 1;
            const double d = a2 / (kPi * t * t);
            // Height-correlated Smith visibility: V = 0.5 / (nl * sqrt(nv^2 (1 - a2) + a2) + nv *
            // sqrt(nl^2 (1 - a2) + a2)).
            const double gv = nl * std::sqrt(nv * nv * (1 - a2) + a2), gl = nv * std::sqrt(nl * nl * (1 - a2) + a2);
            const double v = 0.5 / (gv + gl);
            sum += d * v * nl;
        }
    }
    // Each cell spans 1/steps in cos theta and 2 pi/steps in phi, and their product is the solid
    // angle of the cell.
    return sum * (1.0 / steps) * (2 * kPi / steps);
}

class GlobalResourcesTest : public GpuTest {
protected:
    static void SetUpTestSuite() {
        GpuTest::SetUpTestSuite();
        ASSERT_TRUE(Singleton<ShaderLibrary>::create(memory_globals::system_allocator()));
        Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
        ASSERT_TRUE(Singleton<ShaderLibrary>::get()->load());
    }
    static void TearDownTestSuite() {
        Singleton<ShaderLibrary>::destroy();
        GpuTest::TearDownTestSuite();
    }
    void SetUp() override {
        GpuTest::SetUp();
        mCmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
    }
    void TearDown() override {
        // The resources are released while the command buffer and device still exist.
        mResources.release();
        backend::destroy_command_buffer(mCmd);
        GpuTest::TearDown();
    }

    // Bytes of a buffer or texture mip, copied through a read-back buffer.
    std::vector<uint8_t> read(uint64_t size, GraphicsBuffer* source, Texture* texture = nullptr) {
        GraphicsBuffer* readback = backend::create_graphics_buffer(device(), size, 4, EGraphicsBufferType::Readback,
                                                                   EGraphicsBufferFlags::None, "readback");
        // mCmd is reused by every read, so it is reset first.
        backend::reset_command_buffer(mCmd);
        if (texture) {
            backend::cmdb_copy_texture_to_buffer(mCmd, texture, 0, readback, 0);
        } else {
            backend::cmdb_buffer_barrier(mCmd, source);
            backend::cmdb_copy_buffer(mCmd, source, 0, readback, 0, size);
        }
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(queue(), mCmd);
        // The queue is waited on before mapping, so the copy has landed.
        backend::wait_command_queue(queue());
        std::vector<uint8_t> out(size);
        std::memcpy(out.data(), backend::map_buffer(readback), size);
        backend::unmap_buffer(readback);
        backend::destroy_graphics_buffer(readback);
        return out;
    }

    GlobalResources mResources{memory_globals::system_allocator()};
    CommandBuffer* mCmd = nullptr;
};

TEST_F(GlobalResourcesTest, FgdBakeHoldsTheSplitSumTermsOfTheGgxLobe) {
    mResources.startup(device(), QEL_ASSETS_DIR);
    ASSERT_TRUE(mResources.upload(queue(), mCmd));
    // 64 by 64 texels, each with two half-float terms, gives 4 bytes per texel.
    const std::vector<uint8_t> bytes = read(64 * 64 * 4, nullptr, mResources.mFGDTexture);
    auto term = [&](int x, int y, int c) {
        uint16_t h;
        // Byte offset ((y * 64 + x) * 2 + c) * 2. For example, x 1, y 0, c 1 gives (2 + 1) * 2 =
        // 6.
        std::memcpy(&h, bytes.data() + ((y * 64 + x) * 2 + c) * 2, 2);
        return double(half_to_float(h));
    };
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            ASSERT_GE(term(x, y, 0), 0.0);
            ASSERT_GE(term(x, y, 1), 0.0);
            ASSERT_LE(term(x, y, 0) + term(x, y, 1), 1.01) << x << "," << y;  // sampling noise at grazing views
        }
    // A smooth dielectric (F0 = 0.04) seen head-on reflects its F0.
    EXPECT_NEAR(0.04 * term(63, 0, 0) + term(63, 0, 1), 0.04, 0.002);
    EXPECT_GT(term(63, 0, 0), 0.98);
    // A rough metal (F0 = 1) reflects the lobe's directional albedo, which
    // single scattering keeps well below 1; grazing views lose more.
    for (int x : {63, 31, 8}) {
        // Texel centres: column 8 gives nv 0.133, and row 63 gives roughness 0.992, squared into
        // the GGX alpha. The tolerance is 2 percent of the expected value.
        const double nv = (x + 0.5) / 64, roughness = 63.5 / 64;
        const double want = ggx_albedo(nv, roughness * roughness);
        EXPECT_NEAR(term(x, 63, 0) + term(x, 63, 1), want, 0.02 * want) << "cos theta " << nv;
        EXPECT_LT(want, 0.9);
    }
}

TEST_F(GlobalResourcesTest, NoiseTablesReachTheGpu) {
    mResources.startup(device(), QEL_ASSETS_DIR);
    ASSERT_TRUE(mResources.upload(queue(), mCmd));
    const LDBNData& ldbn = mResources.mLdbn;
    const std::vector<uint8_t> rank1 = read(LDBNData::kRank1Bytes, ldbn.rank1_buffer());
    EXPECT_EQ(std::memcmp(rank1.data(), ldbn.mRank1.data(), LDBNData::kRank1Bytes), 0);
    const std::vector<uint8_t> offsets = read(LDBNData::kOffsetBytes, ldbn.offsets_buffer());
    EXPECT_EQ(std::memcmp(offsets.data(), ldbn.mOffsets.data(), LDBNData::kOffsetBytes), 0);
    const std::vector<uint8_t> keys = read(LDBNData::kKeyTableBytes, ldbn.scrambling_key_buffer(200));
    // Index 200 is expected to select the table 8 tables into the CPU key array.
    EXPECT_EQ(std::memcmp(keys.data(), ldbn.mScramblingKeys.data() + 8 * LDBNData::kKeysPerTable, keys.size()), 0);
}

TEST_F(GlobalResourcesTest, WithoutTheShaderLibraryNothingIsBaked) {
    // Without the library, startup logs the missing singleton, no bake pipeline is made and upload
    // fails.
    Singleton<ShaderLibrary>::destroy();
    log().clear();
    mResources.startup(device(), QEL_ASSETS_DIR);
    EXPECT_TRUE(log().contains("Singleton not initialized."));
    EXPECT_EQ(mResources.mFGDBake, nullptr);
    EXPECT_FALSE(mResources.upload(queue(), mCmd));
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(memory_globals::system_allocator()));
    Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
    ASSERT_TRUE(Singleton<ShaderLibrary>::get()->load());
    // With the library back, reloading recreates the bake pipeline, and releasing sets the handle
    // to null.
    mResources.reload_pipelines();
    EXPECT_NE(mResources.mFGDBake, nullptr);
    mResources.release_pipelines();
    EXPECT_EQ(mResources.mFGDBake, nullptr);
    release_compute_shader(&mResources.mFGDBake);  // a null handle stays null
    EXPECT_EQ(mResources.mFGDBake, nullptr);
}

TEST_F(GlobalResourcesTest, TextureUploadTakesAllMipsOrTheTopOne) {
    TextureAsset asset(memory_globals::system_allocator());
    asset.format = ETextureFormat::RGBA8;
    asset.dimension = ETextureDimension::Tex2D;
    asset.width = asset.height = 4;
    asset.depthOrLayers = 1;
    asset.mips = 3;
    // Three mips of RGBA8: (16 + 4 + 1) texels times 4 bytes, which is 84 bytes.
    ASSERT_TRUE(asset.bytes.resize((16 + 4 + 1) * 4));
    // A pattern of i * 7 wrapped to a byte, so each mip's bytes differ from the others.
    for (uint32_t i = 0; i < asset.bytes.size(); ++i) asset.bytes[i] = static_cast<uint8_t>(i * 7);
    GraphicsBuffer* staging = backend::create_graphics_buffer(device(), asset.bytes.size(), 4, EGraphicsBufferType::Upload,
                                                              EGraphicsBufferFlags::None, "staging");
    for (bool allMips : {true, false}) {
        Texture* texture = upload_texture_from_cpu(device(), queue(), mCmd, staging, asset, allMips);
        ASSERT_NE(texture, nullptr);
        // 64 bytes is the whole 4 by 4 top mip, which must match in both modes.
        const std::vector<uint8_t> top = read(64, nullptr, texture);
        EXPECT_EQ(std::memcmp(top.data(), asset.bytes.data(), 64), 0) << allMips;
        backend::destroy_texture(texture);
    }
    // Bytes that cannot be staged make no texture.
    const uint32_t textures = device()->liveTextures;
    log().clear();
    // Mapping memory fails during this upload, and the fault is cleared right after so the staging
    // buffer can be destroyed normally.
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 1);
    EXPECT_EQ(upload_texture_from_cpu(device(), queue(), mCmd, staging, asset, true), nullptr);
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 0);
    EXPECT_TRUE(log().contains("Vulkan API: Failed to map memory."));
    // The refused upload leaves no texture alive.
    EXPECT_EQ(device()->liveTextures, textures);
    backend::destroy_graphics_buffer(staging);
}

}  // namespace
}  // namespace qel::test

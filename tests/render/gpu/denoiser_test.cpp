// The denoiser on the software device, with OpenImageDenoise's CPU device
// filtering the shared buffer through its host mapping: the conversion into
// the shared buffer and back (programs 83 and 84) against the traced targets,
// a noisy low-sample frame brought closer to a high-sample one, memory the
// host does not see coherently (stood in for through the host-access seam),
// and the disabled denoiser where the library or a route is missing.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/math/half.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_types.h"
#include "processing/primitives.h"
#include "render/passes/denoiser.h"
#include "render/passes/denoiser_memory.h"
#include "reference_pt_fixture.h"

namespace qel::test {
namespace {

class DenoiserTest : public ReferencePTTest {
protected:
    static constexpr uint32_t kRenderWidth = 64, kRenderHeight = 48;

    void TearDown() override {
        vk_backend::reset_vulkan_call_faults();
        mDenoiser.release();
        ReferencePTTest::TearDown();
    }

    // A red Lambert sphere and a metal one on a grey ground under a constant
    // sky and a directional light.
    void build_scene(uint32_t width, uint32_t height) {
        add_constant_environment(0.3f);
        if (HasFatalFailure()) return;
        add_directional_light(normalize_float3(float3(-0.3f, -1.0f, 0.7f)), 2.0f);
        add_mesh_entity(*mInstance, shape("ground", [](MeshAsset* m) { generate_plane_mesh(m, 8.0f, 8.0f); },
                                          material("grey", float3(0.8f, 0.8f, 0.8f), 1.0f, 0.0f)),
                        float3(0, 0, 0));
        add_mesh_entity(*mInstance, shape("lambert", [](MeshAsset* m) { generate_sphere_mesh(m, 0.5f, 48); },
                                          material("red", float3(0.8f, 0.3f, 0.2f), 1.0f, 0.0f)),
                        float3(-0.7f, 0.5f, 0.0f));
        add_mesh_entity(*mInstance, shape("metal", [](MeshAsset* m) { generate_sphere_mesh(m, 0.5f, 48); },
                                          material("steel", float3(0.9f, 0.9f, 0.9f), 0.4f, 1.0f)),
                        float3(0.7f, 0.5f, 0.1f));
        build(float3(0.0f, 1.6f, 3.2f), float3(0.0f, -1.2f, -3.2f), width, height);
    }

    // The data buffer's bytes, read back.
    std::vector<uint16_t> read_data(uint64_t bytes) {
        GraphicsBuffer* copy = readback(bytes);
        backend::reset_command_buffer(mCmd);
        backend::cmdb_copy_buffer(mCmd, mDenoiser.data_buffer(), 0, copy, 0, bytes);
        submit();
        std::vector<uint16_t> halves(bytes / 2);
        std::memcpy(halves.data(), backend::map_buffer(copy), bytes);
        backend::unmap_buffer(copy);
        backend::destroy_graphics_buffer(copy);
        return halves;
    }

    Denoiser mDenoiser{memory_globals::system_allocator()};
};

// Entries of /proc/self/fd (the directory's own fd counts on every call alike).
size_t open_fds() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    size_t n = 0;
    while (readdir(dir)) ++n;
    closedir(dir);
    return n;
}

float3 half3(const std::vector<uint16_t>& h, size_t first) {
    return float3(half_to_float(h[first]), half_to_float(h[first + 1]), half_to_float(h[first + 2]));
}

// Mean absolute error over the pixels where the reference hit geometry: the
// sky pass draws the others.
double mean_error(const Frame& a, const TracedFrame& reference) {
    double sum = 0.0;
    uint32_t n = 0;
    for (size_t i = 0; i < a.color.size(); ++i) {
        if (reference.covered[i] < 1.0f) continue;
        const float3 d = a.color[i] - reference.color[i];
        sum += std::fabs(d.x) + std::fabs(d.y) + std::fabs(d.z);
        ++n;
    }
    return sum / (3.0 * std::max(n, 1u));
}

// Program 83 packs a view smaller than the render size as four tightly packed
// images at 0, s, 2s and 3s (s = w x h x 6 bytes): the colour as traced, the
// albedo and normal of G-buffer 0; where nothing was hit, the colour (the
// sky) clamped to [0, 1] as the albedo and a zero normal. Program 84 writes
// the fourth image back into the colour.
TEST_F(DenoiserTest, ConversionRoundTrip) {
    const uint32_t w = 40, h = 24;
    build_scene(w, h);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mDenoiser.init(device(), {kRenderWidth, kRenderHeight, nullptr}));
    ASSERT_TRUE(mDenoiser.is_enabled());
    EXPECT_GE(backend::get_buffer_allocation_size(mDenoiser.data_buffer()),
              uint64_t(kRenderWidth) * kRenderHeight * 24);
    Targets t = make_targets(w, h);
    record_trace(t, w, h, 4, 0, 0);
    const DenoiseArgs args{queue(), mCmd, w, h, t.colour, t.gbuffer};
    ASSERT_TRUE(mDenoiser.to_buffer(args));
    // The packing is made visible to the host, whose filter reads it after the wait.
    uint32_t hostBarriers = 0;
    for (const VkBufferMemoryBarrier2& b : mCmd->bufferBarriers) {
        if (b.buffer != mDenoiser.data_buffer()->buffer || !(b.dstAccessMask & VK_ACCESS_2_HOST_READ_BIT)) continue;
        ++hostBarriers;
        EXPECT_EQ(b.dstStageMask, VK_PIPELINE_STAGE_2_HOST_BIT);
        EXPECT_TRUE(b.srcStageMask & VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
        EXPECT_TRUE(b.srcAccessMask & (VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT));
    }
    EXPECT_EQ(hostBarriers, 1u);
    GraphicsBuffer* gbufferBytes = readback(uint64_t(w) * h * 8);
    backend::cmdb_copy_texture_to_buffer(mCmd, t.gbuffer, 0, gbufferBytes, 0);
    submit();
    const Frame traced = read_colour(t.colour, w, h);
    const size_t s = size_t(w) * h * 3;  // halves per image
    std::vector<uint16_t> data = read_data(4 * s * 2);
    const uint32_t* g = static_cast<const uint32_t*>(backend::map_buffer(gbufferBytes));
    uint32_t hits = 0, misses = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        const float3 c = half3(data, 3 * i), expected = traced.color[i];
        ASSERT_NEAR(c.x, expected.x, 2e-3f * (1.0f + expected.x)) << i;
        ASSERT_NEAR(c.z, expected.z, 2e-3f * (1.0f + expected.z)) << i;
        const uint2 word{g[2 * i], g[2 * i + 1]};
        const float3 albedo = half3(data, s + 3 * i), normal = half3(data, 2 * s + 3 * i);
        if (word.x == 0xFFFFFFFFu && word.y == 0xFFFFFFFFu) {
            // The sky's colour as the albedo, within [0, 1]; no normal.
            ++misses;
            ASSERT_GT(expected.y, 0.25f) << i;
            ASSERT_NEAR(albedo.y, std::min(expected.y, 1.0f), 2e-3f) << i;
            ASSERT_NEAR(albedo.z, std::min(expected.z, 1.0f), 2e-3f) << i;
            ASSERT_EQ(std::fabs(normal.x) + std::fabs(normal.y) + std::fabs(normal.z), 0.0f) << i;
        } else {
            ++hits;
            ASSERT_NEAR(albedo.x, gbuffer_albedo(word).x, 1e-3f);
            ASSERT_GT(dot_float3(normal, gbuffer_normal(word)), 0.999f);
        }
    }
    backend::unmap_buffer(gbufferBytes);
    backend::destroy_graphics_buffer(gbufferBytes);
    EXPECT_GT(hits, 100u);
    EXPECT_GT(misses, 20u);

    // Half the colour as the filter's output; 84 brings it back.
    std::vector<uint16_t> output(s);
    for (size_t i = 0; i < s; ++i) output[i] = float_to_half(half_to_float(data[i]) * 0.5f);
    GraphicsBuffer* upload = backend::create_graphics_buffer(device(), s * 2, 2, EGraphicsBufferType::Upload,
                                                             EGraphicsBufferFlags::None, "output image");
    backend::set_buffer_data(upload, output.data(), s * 2, 0);
    backend::reset_command_buffer(mCmd);
    backend::cmdb_copy_buffer(mCmd, upload, 0, mDenoiser.data_buffer(), 3 * s * 2, s * 2);
    ASSERT_TRUE(mDenoiser.to_texture(args));
    submit();
    backend::destroy_graphics_buffer(upload);
    const Frame back = read_colour(t.colour, w, h);
    for (size_t i = 0; i < size_t(w) * h; ++i)
        ASSERT_NEAR(back.color[i].y, 0.5f * traced.color[i].y, 0.02f * traced.color[i].y + 1e-4f) << i;

    // A view past the render size is refused, not written past the buffer.
    EXPECT_FALSE(mDenoiser.to_buffer({queue(), mCmd, kRenderWidth + 1, h, t.colour, t.gbuffer}));
    destroy(t);
}

// Four samples per pixel, denoised, come closer to 512 than they were.
TEST_F(DenoiserTest, NoisyFrameComesCloserToTheReference) {
    const uint32_t w = 48, h = 48;
    build_scene(w, h);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mDenoiser.init(device(), {kRenderWidth, kRenderHeight, nullptr}));
    const TracedFrame reference = render(w, h, 256, 0, 2);

    Targets t = make_targets(w, h);
    record_trace(t, w, h, 4, 0, 0);
    submit();
    const Frame noisy = read_colour(t.colour, w, h);
    backend::reset_command_buffer(mCmd);
    // Twice at one size: the filter's images are set once.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            record_trace(t, w, h, 4, 0, 0);
        }
        ASSERT_TRUE(mDenoiser.denoise({queue(), mCmd, w, h, t.colour, t.gbuffer}));
        submit();
        EXPECT_EQ(mDenoiser.image_width(), w);
        EXPECT_EQ(mDenoiser.image_height(), h);
    }
    const Frame denoised = read_colour(t.colour, w, h);
    destroy(t);

    const double before = mean_error(noisy, reference), after = mean_error(denoised, reference);
    std::printf("Mean error against 512 samples: 4 samples %.4f, denoised %.4f\n", before, after);
    EXPECT_LT(after, 0.7 * before);
    if (HasFailure()) {
        write_png_of(noisy, "noisy");
        write_png_of(denoised, "denoised");
        write_png_of(reference, "reference");
    }
}

// Memory the host does not see coherently, stood in for: the host's mapping
// is a copy of its own that only invalidate (device to host) and flush (host
// to device) bring in step with the buffer.
struct ShadowMemory {
    static inline GraphicsBuffer* buffer = nullptr;
    static inline void* device = nullptr;
    static inline std::vector<uint8_t> host;
    static inline uint32_t invalidates = 0, flushes = 0;
    static inline EMemoryProperty memory = EMemoryProperty::DeviceLocal | EMemoryProperty::HostVisible;

    static EMemoryProperty properties(GraphicsBuffer*) { return memory; }
    static void* map(GraphicsBuffer* b) {
        buffer = b;
        device = backend::map_buffer(b);
        host.assign(size_t(b->size), 0);
        return device ? host.data() : nullptr;
    }
    static void unmap(GraphicsBuffer* b) {
        backend::unmap_buffer(b);
        device = nullptr;
    }
    // The device layer's own call is made first, so that a failure of the
    // driver's reaches the denoiser as it would on such memory.
    static bool invalidate(GraphicsBuffer* b) {
        ++invalidates;
        if (!backend::invalidate_buffer(b)) return false;
        std::memcpy(host.data(), device, host.size());
        return true;
    }
    static bool flush(GraphicsBuffer* b) {
        ++flushes;
        if (!backend::flush_buffer(b)) return false;
        std::memcpy(device, host.data(), host.size());
        return true;
    }
    static DenoiserHostAccess access() {
        DenoiserHostAccess a;
        a.properties = &properties;
        a.map = &map;
        a.unmap = &unmap;
        a.invalidate = &invalidate;
        a.flush = &flush;
        return a;
    }
};

// On memory that is not coherent the filter sees the packing only through
// the invalidate before it, and program 84 its output only through the flush
// after it: the frame comes out as on coherent memory, one of each per view.
TEST_F(DenoiserTest, MemoryThatIsNotCoherentIsInvalidatedAndFlushed) {
    const uint32_t w = 32, h = 24;
    build_scene(w, h);
    if (HasFatalFailure()) return;
    Targets t = make_targets(w, h);
    auto denoised = [&](Denoiser& denoiser) {
        record_trace(t, w, h, 4, 0, 0);
        EXPECT_TRUE(denoiser.denoise({queue(), mCmd, w, h, t.colour, t.gbuffer}));
        submit();
        return read_colour(t.colour, w, h);
    };
    Frame coherent;
    {
        Denoiser reference(memory_globals::system_allocator());
        ASSERT_TRUE(reference.init(device(), {kRenderWidth, kRenderHeight, nullptr}));
        coherent = denoised(reference);
        reference.release();
    }
    ShadowMemory::invalidates = ShadowMemory::flushes = 0;
    const DenoiserHostAccess shadow = ShadowMemory::access();
    ASSERT_TRUE(mDenoiser.init(device(), {kRenderWidth, kRenderHeight, nullptr, &shadow}));
    const Frame synced = denoised(mDenoiser);
    mDenoiser.release();
    destroy(t);
    EXPECT_EQ(ShadowMemory::invalidates, 1u);
    EXPECT_EQ(ShadowMemory::flushes, 1u);

    double lit = 0.0, worst = 0.0;
    for (size_t i = 0; i < coherent.color.size(); ++i) {
        lit += coherent.color[i].x + coherent.color[i].y + coherent.color[i].z;
        const float3 d = synced.color[i] - coherent.color[i];
        worst = std::max(worst, double(std::fabs(d.x) + std::fabs(d.y) + std::fabs(d.z)));
    }
    EXPECT_GT(lit / coherent.color.size(), 0.05);
    EXPECT_LT(worst, 1e-3) << "the filter saw other data than the device wrote, or its output never came back";
}

// On memory that is not coherent, a driver that fails the invalidate before
// the filter or the flush after it fails the view with one line (the filter
// or program 84 would read stale data); the next view is denoised whole.
TEST_F(DenoiserTest, AFailedInvalidateOrFlushFailsTheViewAndTheNextIsDenoised) {
    const uint32_t w = 32, h = 24;
    build_scene(w, h);
    if (HasFatalFailure()) return;
    Targets t = make_targets(w, h);
    const DenoiserHostAccess shadow = ShadowMemory::access();
    ASSERT_TRUE(mDenoiser.init(device(), {kRenderWidth, kRenderHeight, nullptr, &shadow}));
    auto denoised = [&] {
        record_trace(t, w, h, 4, 0, 0);
        EXPECT_TRUE(mDenoiser.denoise({queue(), mCmd, w, h, t.colour, t.gbuffer}));
        submit();
        return read_colour(t.colour, w, h);
    };
    const Frame expected = denoised();

    struct Case {
        const char* name;
        vk_backend::EVkCall call;
        const char* line;
    };
    const Case cases[] = {
        {"invalidate", vk_backend::EVkCall::InvalidateMappedMemoryRanges,
         "The device's writes to the denoiser's buffer did not reach the host; not denoised."},
        {"flush", vk_backend::EVkCall::FlushMappedMemoryRanges,
         "The filter's output did not reach the device; not denoised."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log().clear();
        record_trace(t, w, h, 4, 0, 0);
        vk_backend::fail_vulkan_call(c.call, 1);
        EXPECT_FALSE(mDenoiser.denoise({queue(), mCmd, w, h, t.colour, t.gbuffer}));
        EXPECT_EQ(vk_backend::vulkan_call_count(c.call), 1u);
        vk_backend::fail_vulkan_call(c.call, 0);
        EXPECT_EQ(log().count(c.line), 1u);
        submit();  // the rest of the frame's recording still runs

        const Frame again = denoised();
        double worst = 0.0;
        for (size_t i = 0; i < expected.color.size(); ++i) {
            const float3 d = again.color[i] - expected.color[i];
            worst = std::max(worst, double(std::fabs(d.x) + std::fabs(d.y) + std::fabs(d.z)));
        }
        EXPECT_LT(worst, 1e-3) << "the view after the failure was not denoised as before";
    }
    mDenoiser.release();
    destroy(t);
}

// Where no route leads from the library to the buffer, the warning says why.
TEST_F(DenoiserTest, WithoutARoadTheWarningSaysWhy) {
    ShadowMemory::memory = EMemoryProperty::DeviceLocal;  // not host-visible
    const DenoiserHostAccess unmappable = ShadowMemory::access();
    EXPECT_FALSE(mDenoiser.init(device(), {kRenderWidth, kRenderHeight, nullptr, &unmappable}));
    ShadowMemory::memory = EMemoryProperty::DeviceLocal | EMemoryProperty::HostVisible;
    EXPECT_FALSE(mDenoiser.is_enabled());
    EXPECT_EQ(mDenoiser.data_buffer(), nullptr);
    EXPECT_EQ(log().count_containing("No route from OpenImageDenoise to the denoiser's buffer: the denoiser's buffer "
                                     "memory cannot be mapped by the host"),
              1u);
    EXPECT_FALSE(log().contains("Is OIDN installed"));
}

// Without the library the denoiser says so and stays disabled; its calls do nothing.
TEST_F(DenoiserTest, MissingLibraryDisablesDenoising) {
    EXPECT_FALSE(mDenoiser.init(device(), {kRenderWidth, kRenderHeight, "/nonexistent/libOpenImageDenoise.so.2"}));
    EXPECT_FALSE(mDenoiser.is_enabled());
    EXPECT_EQ(log().count_containing(
                  "Failed to create OIDN device. Denoising will be disabled. Is OIDN installed with the correct support?"),
              1u);
    EXPECT_EQ(mDenoiser.data_buffer(), nullptr);
    EXPECT_FALSE(mDenoiser.denoise({queue(), mCmd, 8, 8, nullptr, nullptr}));
}

// A render size without pixels is refused up front, with nothing made.
TEST_F(DenoiserTest, RenderSizeWithoutPixelsIsRefused) {
    struct Size {
        uint32_t width, height;
    };
    for (Size size : {Size{0, kRenderHeight}, Size{kRenderWidth, 0}, Size{0, 0}}) {
        EXPECT_FALSE(mDenoiser.init(device(), {size.width, size.height, nullptr})) << size.width << " x " << size.height;
        EXPECT_FALSE(mDenoiser.is_enabled());
        EXPECT_EQ(mDenoiser.data_buffer(), nullptr);
    }
    EXPECT_EQ(log().count_containing("has no pixels. Denoising will be disabled."), 3u);
    EXPECT_FALSE(log().contains("Vulkan API:"));
    // The same denoiser still comes up for a real size afterwards.
    EXPECT_TRUE(mDenoiser.init(device(), {kRenderWidth, kRenderHeight, nullptr}));
}

// A buffer the device could not make or the host could not map is no device
// without denoising: the denoiser says it was refused (its frames then fail
// rather than stay noisy) and comes up once the memory is there.
TEST_F(DenoiserTest, BuffersTheDeviceCannotMakeAreReportedAsRefused) {
    struct Case {
        uint64_t allocation, mapping;  // of the denoiser's init
        const char* message;
    };
    const Case cases[] = {
        {1, 0, "The device could not make the denoiser's buffer."},
        {2, 0, "The device could not make the denoiser's constants."},
        {5, 0, "The device could not make the denoiser's constants."},
        {0, 1, "The device could not map the denoiser's buffer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        log().clear();
        vk_backend::fail_device_allocation(c.allocation);
        vk_backend::fail_device_mapping(c.mapping);
        EXPECT_FALSE(mDenoiser.init(device(), {kRenderWidth, kRenderHeight, nullptr})) << c.allocation;
        vk_backend::fail_device_allocation(0);
        vk_backend::fail_device_mapping(0);
        EXPECT_TRUE(mDenoiser.device_refused()) << c.allocation;
        EXPECT_FALSE(mDenoiser.is_enabled()) << c.allocation;
        EXPECT_EQ(mDenoiser.data_buffer(), nullptr) << c.allocation;
        EXPECT_TRUE(log().has(c.message)) << c.allocation;
    }
    EXPECT_TRUE(mDenoiser.init(device(), {kRenderWidth, kRenderHeight, nullptr}));
    EXPECT_FALSE(mDenoiser.device_refused());
}

// The library's CPU device refuses memory shared by fd (a real refusal, not a
// stub): the fd exported for it is closed again, not left open.
TEST_F(DenoiserTest, RefusedFdShareClosesTheFd) {
    oidn::Api api;
    ASSERT_TRUE(oidn::load(api, nullptr));
    oidn::Device cpu = api.newDevice(oidn::kDeviceCpu);
    ASSERT_NE(cpu, nullptr);
    api.commitDevice(cpu);
    GraphicsBuffer* buffer = backend::create_graphics_buffer(device(), 4096, 4, EGraphicsBufferType::GPU,
                                                             EGraphicsBufferFlags::External, "shared");
    ASSERT_NE(buffer, nullptr);

    const size_t before = open_fds();
    EXPECT_EQ(share_buffer_by_fd(api, cpu, buffer), nullptr);
    EXPECT_EQ(open_fds(), before);
    const char* message = nullptr;
    EXPECT_NE(api.getDeviceError(cpu, &message), oidn::kErrorNone);
    EXPECT_NE(message, nullptr);

    backend::destroy_graphics_buffer(buffer);
    api.releaseDevice(cpu);
    oidn::unload(api);
}

}  // namespace
}  // namespace qel::test

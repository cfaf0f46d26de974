/*
 * Sets up a test fixture on top of LitSceneTest: it initialises the reference path-tracing pass
 * and a sky pass, traces views into per-view targets, and reads back the results, with helpers
 * that compute expected values. Each view follows the same order: record_trace resets the command
 * buffer and records the trace, submit blocks until the GPU finishes, and read_colour then records
 * and submits its own copy. render averages the colour of several views in doubles. On the last
 * view only, it appends the sky pass and the G-buffer, coverage and background copies to the same
 * command buffer before that view's submit.
 */
#pragma once
// The reference path tracer's pass over a lit scene (lit_scene_fixture.h):
// its targets, one traced view recorded, and the mean of several views read
// back with coverage, G-buffer 0 and the sky drawn against the traced depth.
#include <cmath>
#include <vector>

#include "core/math/vector_math.h"
#include "gpu/texture_types.h"
#include "render/passes/reference_pt_pass.h"
#include "render/passes/sky_pass.h"
#include "lit_scene_fixture.h"

namespace qel::test {

// Each vector added here holds width × height entries in the same pixel order as the inherited
// colour.
struct TracedFrame : Frame {
    std::vector<float> covered;     // red of the coverage target
    std::vector<uint2> gbuffer;     // G-buffer 0 words
    std::vector<float3> background; // the sky pass's output against the traced depth
};

// G-buffer 0 as shaders/gbuffer.glsl decodes it.
inline float3 gbuffer_albedo(uint2 g) { return float3(g.x & 255u, (g.x >> 8) & 255u, (g.x >> 16) & 255u) * (1.0f / 255.0f); }
// Octahedral decode: the low 12 bits of g.y hold x and the next 12 hold y, each mapped from
// 0..4095 to -1..1, so 2047 in both gives about (0, 0, 1).
inline float3 gbuffer_normal(uint2 g) {
    const float x = float(g.y & 4095u) / 4095.0f * 2.0f - 1.0f, y = float((g.y >> 12) & 4095u) / 4095.0f * 2.0f - 1.0f;
    float3 n(x, y, 1.0f - std::fabs(x) - std::fabs(y));
    // Folds the lower half back: x = y = 0.8 gives z = -0.6 and t = 0.6, so x and y become 0.2 and
    // the result normalises (0.2, 0.2, -0.6).
    const float t = std::max(-n.z, 0.0f);
    n.x += n.x >= 0.0f ? -t : t;
    n.y += n.y >= 0.0f ? -t : t;
    return normalize_float3(n);
}

// The directional albedo of the Forward shading's BSDF (Lambert weighted by
// 1 - F plus GGX with height-correlated Smith visibility) by quadrature.
inline double bsdf_albedo(double nv, double roughness, double albedo, double metalness) {
    const double kPi = 3.14159265358979;
    // The clamp keeps D finite for mirror surfaces: roughness 0 still gives a = 0.002.
    const double a = std::max(roughness * roughness, 2e-3), a2 = a * a;
    // Dielectrics reflect 4% at normal incidence, and metals take albedo as f0. With metalness 1
    // the diffuse term is zero.
    const double f0 = 0.04 * (1.0 - metalness) + albedo * metalness, diffuse = albedo * (1.0 - metalness);
    // The view lies in the x-z plane with nv as its cosine, so nv must be in [0, 1].
    const double vx = std::sqrt(1.0 - nv * nv), vz = nv;
    double sum = 0.0;
    // Midpoint rule, uniform in cos θ_l and in azimuth. Since dω = d(cos θ) dφ, each cell weighs
    // (1/rings)(2π/segments), which is applied at the end.
    const int rings = 256, segments = 256;
    for (int i = 0; i < rings; ++i) {
        const double nl = (i + 0.5) / rings, sl = std::sqrt(1.0 - nl * nl);
        for (int j = 0; j < segments; ++j) {
            const double phi = (j + 0.5) / segments * 2.0 * kPi;
            // The sum v + l is normalised below to give the half vector.
            double hx = vx + sl * std::cos(phi), hy = sl * std::sin(phi), hz = vz + nl;
            const double len = std::sqrt(hx * hx + hy * hy + hz * hz);
            hx /= len, hy /= len, hz /= len;
            const double vh = vx * hx + vz * hz;
            // Schlick's Fresnel on v·h.
            const double F = f0 + (1.0 - f0) * std::pow(1.0 - vh, 5.0);
            const double t = hz * hz * (a2 - 1.0) + 1.0;
            // GGX normal distribution.
            const double D = a2 / (kPi * t * t);
            // With these terms the visibility is 0.5 / (gv + gl), used in the specular term below.
            const double gv = nl * std::sqrt(nv * nv * (1.0 - a2) + a2), gl = nv * std::sqrt(nl * nl * (1.0 - a2) + a2);
            // The integrand is f·cos θ_l, where the diffuse term keeps only the energy the Fresnel
            // term does not reflect.
            sum += (F * D * 0.5 / (gv + gl) + (1.0 - F) * diffuse / kPi) * nl;
        }
    }
    return sum * (1.0 / rings) * (2.0 * kPi / segments);
}

class ReferencePTTest : public LitSceneTest {
protected:
    void SetUp() override {
        LitSceneTest::SetUp();
        // A fatal failure in the base setup stops this setup here, before anything touches the
        // device.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(mPass.init(device()));
        ASSERT_NE(mPass.mPipeline, nullptr);
        ASSERT_NE(mPass.mDepthWrite, nullptr);
        // These formats match the colour and depth targets that make_targets and render create.
        ASSERT_TRUE(mSky.init(device(), ETextureFormat::RG11B10_Float, ETextureFormat::D32_Float));
    }
    // Releases in the reverse order of SetUp, before the base fixture tears down.
    void TearDown() override {
        mSky.release();
        mPass.release();
        LitSceneTest::TearDown();
    }

    // The targets of one traced view.
    struct Targets {
        RenderTexture* colour = nullptr;
        RenderTexture* gbuffer = nullptr;
        RenderTexture* depth = nullptr;
        RenderTexture* coverage = nullptr;
    };
    // All targets are single-sample. The pass writes colour, G-buffer and coverage as UAVs. Their
    // sizes of 4, 8 and 2 bytes per pixel match the readback sizes in render.
    Targets make_targets(uint32_t width, uint32_t height) {
        Targets t;
        t.colour = make_target(width, height, ESampleCount::One, ETextureFlags::UAV, ETextureFormat::RG11B10_Float,
                               "colour");
        t.gbuffer =
            make_target(width, height, ESampleCount::One, ETextureFlags::UAV, ETextureFormat::RG32_UInt, "gbuffer 0");
        t.depth = make_target(width, height, ESampleCount::One, ETextureFlags::None, ETextureFormat::D32_Float, "depth");
        t.coverage = make_target(width, height, ESampleCount::One, ETextureFlags::UAV, ETextureFormat::RG8, "coverage");
        return t;
    }
    // The fields are reset to null afterwards.
    static void destroy(Targets& t) {
        for (RenderTexture* r : {t.colour, t.gbuffer, t.depth, t.coverage}) backend::destroy_render_texture(r);
        t = Targets{};
    }
    // Resets the command buffer and records one traced view of frame index
    // `frame`. The depth target starts at 1, the near plane no hit of these
    // scenes reaches, so the sky shows only where the pass wrote a miss (0):
    // a pixel the pass left unwritten hides it.
    void record_trace(const Targets& t, uint32_t width, uint32_t height, uint32_t spp, int32_t envMap,
                      uint32_t frame) {
        // The sample count goes both to the main camera and to the pass arguments below.
        gpu_camera::set_spp(mScene.cameras().get(kMainCamera), spp);
        const uint2 resolution{width, height};
        set_globals(width, height, envMap, frame);
        // Resetting discards earlier recordings, so extra commands for this view must be recorded
        // after this call and before submit, as render does.
        backend::reset_command_buffer(mCmd);
        backend::cmdb_upload_constant_buffer(mCmd, mGlobals.mGlobalConstants);
        mScene.cameras().upload_main_camera(mCmd);
        backend::cmdb_clear_depth(mCmd, t.depth, 1.0f);
        // EXPECT rather than ASSERT: a failed execute is recorded, but the test continues.
        EXPECT_TRUE(mPass.execute({&mScene, &mGlobals, &mPool, &resolution, spp, mCmd, t.colour, t.gbuffer, t.depth,
                                   t.coverage}));
    }
    // Blocks until the queue is idle, so read-back buffers can be mapped and the command buffer
    // reused.
    void submit() {
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(queue(), mCmd);
        backend::wait_command_queue(queue());
    }
    // The colour target, read back.
    Frame read_colour(RenderTexture* colour, uint32_t width, uint32_t height) {
        // RG11B10 takes 4 bytes per pixel. The width is widened to 64 bits so the product cannot
        // wrap.
        GraphicsBuffer* bytes = readback(uint64_t(width) * height * 4);
        // This reuses mCmd, so it must run only after the trace's submit.
        backend::reset_command_buffer(mCmd);
        backend::cmdb_copy_texture_to_buffer(mCmd, colour, 0, bytes, 0);
        submit();
        Frame frame;
        frame.width = width;
        frame.height = height;
        unpack_colour(bytes, frame);
        backend::destroy_graphics_buffer(bytes);
        return frame;
    }

    // The mean of `frames` views of spp samples each (frame indices 0, 1, ...),
    // with the last view's coverage, G-buffer 0 and sky against its depth.
    TracedFrame render(uint32_t width, uint32_t height, uint32_t spp, int32_t envMap, uint32_t frames = 1) {
        Targets t = make_targets(width, height);
        RenderTexture* background = make_target(width, height, ESampleCount::One, ETextureFlags::None,
                                                ETextureFormat::RG11B10_Float, "background");
        // Computed in 64 bits: 65536 × 65536 would wrap in 32.
        const uint64_t pixels = uint64_t(width) * height;
        GraphicsBuffer* gbufferBytes = readback(pixels * 8);
        GraphicsBuffer* coverageBytes = readback(pixels * 2);
        GraphicsBuffer* backgroundBytes = readback(pixels * 4);

        TracedFrame result;
        result.width = width;
        result.height = height;
        // Sums are kept in doubles so that many views add without float rounding. frames must be
        // at least 1.
        std::vector<double> sum(pixels * 3, 0.0);
        for (uint32_t f = 0; f < frames; ++f) {
            record_trace(t, width, height, spp, envMap, f);
            // Only the last view draws the sky against its own depth and queues the copies, in the
            // same submission as its trace.
            if (f + 1 == frames) {
                const float4 black(0.0f, 0.0f, 0.0f, 0.0f);
                // Cleared to black so that pixels where the sky does not draw read back as zero.
                backend::cmdb_clear_render_texture(mCmd, background, &black);
                mSky.execute({&mScene, &mGlobals, width, height, mCmd, background, t.depth});
                backend::cmdb_copy_texture_to_buffer(mCmd, t.gbuffer, 0, gbufferBytes, 0);
                backend::cmdb_copy_texture_to_buffer(mCmd, t.coverage, 0, coverageBytes, 0);
                backend::cmdb_copy_texture_to_buffer(mCmd, background, 0, backgroundBytes, 0);
            }
            submit();
            // Each view is read back and added before the next trace overwrites the targets.
            const Frame one = read_colour(t.colour, width, height);
            for (uint64_t i = 0; i < pixels; ++i)
                for (int c = 0; c < 3; ++c) sum[3 * i + c] += (&one.color[i].x)[c];
        }
        // Divides each channel by the number of views to give the mean.
        for (uint64_t i = 0; i < pixels; ++i)
            result.color.push_back(float3(float(sum[3 * i] / frames), float(sum[3 * i + 1] / frames),
                                          float(sum[3 * i + 2] / frames)));
        const uint32_t* g = static_cast<const uint32_t*>(backend::map_buffer(gbufferBytes));
        // Two 32-bit words per pixel, x then y, as gbuffer_normal expects.
        for (uint64_t i = 0; i < pixels; ++i) result.gbuffer.push_back(uint2{g[2 * i], g[2 * i + 1]});
        backend::unmap_buffer(gbufferBytes);
        const uint8_t* rg = static_cast<const uint8_t*>(backend::map_buffer(coverageBytes));
        // Only the red channel is kept, scaled so that 255 reads as 1.0.
        for (uint64_t i = 0; i < pixels; ++i) result.covered.push_back(rg[2 * i] / 255.0f);
        backend::unmap_buffer(coverageBytes);
        Frame sky;
        sky.width = width;
        sky.height = height;
        // Decoded the same way as the colour target, since both are RG11B10.
        unpack_colour(backgroundBytes, sky);
        result.background = sky.color;
        // Read-back buffers, the background target and the view targets are freed before
        // returning.
        for (GraphicsBuffer* b : {gbufferBytes, coverageBytes, backgroundBytes}) backend::destroy_graphics_buffer(b);
        backend::destroy_render_texture(background);
        destroy(t);
        return result;
    }

    // The pass is constructed with the system allocator.
    ReferencePTPass mPass{memory_globals::system_allocator()};
    SkyPass mSky;
};

}  // namespace qel::test

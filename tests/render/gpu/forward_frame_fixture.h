#pragma once
// One Forward view of a lit scene on the software device: globals, main
// camera, batch pass, forward pass (and, for the sky, the depth resolve and
// the sky pass), read back as linear colour.
#include <gtest/gtest.h>

#include "gpu/graphics_buffer_types.h"
#include "render/passes/batch_pass.h"
#include "render/passes/depth_resolve_pass.h"
#include "render/passes/forward_pass.h"
#include "render/passes/sky_pass.h"
#include "lit_scene_fixture.h"

namespace qel::test {

class ForwardFrameTest : public LitSceneTest {
protected:
    void SetUp() override {
        LitSceneTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(mBatch.init(device()));
        ASSERT_TRUE(mForward.init(device()));
        ASSERT_TRUE(mSky.init(device(), ETextureFormat::RG11B10_Float, ETextureFormat::D32_Float));
        ASSERT_TRUE(mDepthResolve.init(device()));
    }
    void TearDown() override {
        mDepthResolve.release();
        mSky.release();
        mForward.release();
        mBatch.release();
        LitSceneTest::TearDown();
    }

    // One view: globals, main camera, batch, forward (and resolve), read back.
    // The colour the pass leaves alone holds `clear`, or with `sky` the sky
    // pass fills it (at 4x behind the farthest sample of each pixel).
    Frame render(uint32_t width, uint32_t height, ESampleCount samples, float3 clear, int32_t envMap,
                 bool sky = false) {
        const bool msaa = samples != ESampleCount::One;
        const float4 clearColor(clear.x, clear.y, clear.z, 1.0f);
        // Single-sampled, the pass lights the colour target itself; multisampled,
        // it lights and resolves into `resolved` and writes the coverage.
        RenderTexture* color =
            msaa ? nullptr
                 : make_target(width, height, samples, ETextureFlags::UAV, ETextureFormat::RG11B10_Float, "colour");
        RenderTexture* depth = make_target(width, height, samples, ETextureFlags::None, ETextureFormat::D32_Float, "depth");
        RenderTexture* resolved =
            msaa ? make_target(width, height, ESampleCount::One, ETextureFlags::UAV, ETextureFormat::RG11B10_Float, "resolved")
                 : nullptr;
        RenderTexture* coverage =
            msaa ? make_target(width, height, ESampleCount::One, ETextureFlags::UAV, ETextureFormat::RG8, "coverage") : nullptr;

        set_globals(width, height, envMap);

        const uint32_t n = mScene.instance_count();
        TransientHandle arguments =
            mPool.acquire_buffer(64, 4, uint32_t(EGraphicsBufferFlags::Indirect), 0);
        TransientHandle indirection = mPool.acquire_buffer(BatchPass::indirection_bytes(n), 4, 0, 0);

        backend::reset_command_buffer(mCmd);
        backend::cmdb_upload_constant_buffer(mCmd, mGlobals.mGlobalConstants);
        mScene.cameras().upload_main_camera(mCmd);
        mBatch.execute({&mScene, &mGlobals, &mPool, mCmd, arguments.buffer(), indirection.buffer()});
        // The target keeps what the pass does not light.
        backend::cmdb_clear_render_texture(mCmd, msaa ? resolved : color, &clearColor);
        mForward.execute({&mScene, &mGlobals, width, height, mCmd, arguments.buffer(), indirection.buffer(),
                          msaa ? resolved : color, depth, &mPool, samples, coverage});
        RenderTexture* farthest = nullptr;
        if (sky && msaa) {
            farthest = make_target(width, height, ESampleCount::One, ETextureFlags::None, ETextureFormat::D32_Float,
                                   "farthest depth");
            mDepthResolve.execute(mCmd, width, height, depth, farthest);
        }
        if (sky) mSky.execute({&mScene, &mGlobals, width, height, mCmd, msaa ? resolved : color, msaa ? farthest : depth});

        RenderTexture* final = msaa ? resolved : color;
        GraphicsBuffer* colorBytes = readback(uint64_t(width) * height * 4);
        GraphicsBuffer* coverageBytes = msaa ? readback(uint64_t(width) * height * 2) : nullptr;
        backend::cmdb_copy_texture_to_buffer(mCmd, final, 0, colorBytes, 0);
        if (msaa) backend::cmdb_copy_texture_to_buffer(mCmd, coverage, 0, coverageBytes, 0);
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(queue(), mCmd);
        backend::wait_command_queue(queue());
        mPool.release(arguments);
        mPool.release(indirection);

        Frame frame;
        frame.width = width;
        frame.height = height;
        unpack_colour(colorBytes, frame);
        if (msaa) {
            const uint8_t* rg = static_cast<const uint8_t*>(backend::map_buffer(coverageBytes));
            for (uint32_t i = 0; i < width * height; ++i) frame.coverage.push_back(rg[2 * i]);
            backend::unmap_buffer(coverageBytes);
        }
        for (RenderTexture* t : {color, depth, resolved, coverage, farthest})
            if (t) backend::destroy_render_texture(t);
        backend::destroy_graphics_buffer(colorBytes);
        if (coverageBytes) backend::destroy_graphics_buffer(coverageBytes);
        return frame;
    }

    BatchPass mBatch{memory_globals::system_allocator()};
    ForwardPass mForward{memory_globals::system_allocator()};
    SkyPass mSky;
    DepthResolvePass mDepthResolve;
};

}  // namespace qel::test

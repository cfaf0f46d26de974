/*
 * Gives image-space pass tests a software device whose shader library is loaded once per suite,
 * and, per test, a string cache, an asset database that loads textures, one command buffer, a
 * 48-byte staged constant buffer and a transient pool. The helpers that make targets, textures,
 * buffers and samplers keep each object in a list, and TearDown destroys them all. fill,
 * set_globals and camera_buffer only record into the one command buffer; nothing runs until run
 * closes, submits, waits and resets it. read records its copy and calls run, so everything
 * recorded before it runs as well.
 */
#pragma once
// Image-space pass tests on the software device: the module's shader library
// and lookup textures, an asset database with the texture kind, a transient
// pool, the per-view constants and a camera buffer, and helpers to make,
// fill, read and save targets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "asset_db/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "gpu_test_fixture.h"
#include "processing/image_writer.h"
#include "processing/texture_loader.h"
#include "render/global_constants.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/gpu_records.h"
#include "render/transient_pool.h"

namespace qel::test {

class PostFixture : public GpuTest {
protected:
    // The slot value plain_camera writes for the look-up table, sampler and distortion table it
    // does not bind.
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    // Runs once before the suite's tests; the directory must be set before load, and a failed
    // assertion here returns before loading.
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
    // TearDown destroys these in reverse order; the command buffer is reset at once so that the
    // helpers can record into it.
    void SetUp() override {
        GpuTest::SetUp();
        Singleton<StringCache>::create(memory_globals::system_allocator());
        Singleton<AssetDB>::create(memory_globals::system_allocator());
        register_texture_loader(*Singleton<AssetDB>::get());
        mCmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
        backend::reset_command_buffer(mCmd);
        mGlobals = backend::create_constant_buffer(device(), 48, EConstantBufferType::Staged);
    }
    void TearDown() override {
        // The pool is shut down before the textures and buffers are destroyed.
        mPool.shutdown();
        for (Texture* t : mTextures) backend::destroy_texture(t);
        for (GraphicsBuffer* b : mBuffers) backend::destroy_graphics_buffer(b);
        for (Sampler* s : mSamplers) backend::destroy_sampler(s);
        backend::destroy_constant_buffer(mGlobals);
        backend::destroy_command_buffer(mCmd);
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
        GpuTest::TearDown();
    }

    // Must be called before a pass takes targets from mPool; the pool is sized to width x height.
    void start_pool(uint32_t width, uint32_t height) { mPool.init(device(), width, height); }

    // Cleared to opaque black, with one mip and one layer; the fixture owns the pointer until
    // TearDown.
    RenderTexture* render_target(uint32_t w, uint32_t h, ETextureFormat format, ETextureFlags flags = ETextureFlags::None,
                                 ESampleCount samples = ESampleCount::One) {
        const float4 clear(0.0f, 0.0f, 0.0f, 1.0f);
        RenderTexture* t = backend::create_render_texture(device(), ETextureDimension::Tex2D, w, h, 1, 1, samples, flags,
                                                          format, &clear, "test target");
        mTextures.push_back(t);
        return t;
    }
    Texture* texture(ETextureDimension dim, uint32_t w, uint32_t h, uint32_t d, ETextureFormat format) {
        const float4 clear(0.0f, 0.0f, 0.0f, 1.0f);
        Texture* t = backend::create_texture(device(), dim, w, h, d, 1, ETextureFlags::None, format, &clear, "test");
        mTextures.push_back(t);
        return t;
    }
    // The stride defaults to 4 bytes, one packed RG11B10 or RGBA8 texel.
    GraphicsBuffer* buffer(uint64_t size, EGraphicsBufferType type, uint32_t stride = 4) {
        GraphicsBuffer* b =
            backend::create_graphics_buffer(device(), size, stride, type, EGraphicsBufferFlags::None, "test");
        mBuffers.push_back(b);
        return b;
    }
    // With maxLod 0, sampling stays on the first mip.
    Sampler* linear_clamp_sampler() {
        SamplerDesc s;
        s.filter = ESamplerFilter::Linear;
        s.addressU = s.addressV = s.addressW = ESamplerAddressMode::Clamp;
        s.maxLod = 0;
        Sampler* sampler = backend::create_sampler(device(), &s);
        mSamplers.push_back(sampler);
        return sampler;
    }

    // Records the texels of a one-mip texture (a whole volume) through an upload buffer.
    void fill(Texture* t, const void* bytes, uint64_t size, ETextureDimension dimension = ETextureDimension::Tex2D) {
        // The staging buffer stays alive until TearDown, because the recorded upload only reads it
        // at the next run.
        GraphicsBuffer* staging = buffer(size, EGraphicsBufferType::Upload);
        backend::set_buffer_data(staging, bytes, size, 0);
        // A subresource is one slice deep; a whole texture is laid out by format.
        if (dimension == ETextureDimension::Tex3D) backend::cmdb_upload_texture(mCmd, staging, 0, t);
        else backend::cmdb_upload_texture_subresource(mCmd, staging, 0, t, 0, 0);
    }
    // The per-view constants for camera record `cameraIndex` of a w x h render.
    void set_globals(uint32_t cameraIndex, uint32_t w, uint32_t h, int32_t envMapIndex = -1) {
        // Fields not set here keep GlobalConstants' defaults; for example w = 24 gives
        // invRenderWidth = 1/24 ≈ 0.0417.
        GlobalConstants g;
        g.cameraIndex = cameraIndex;
        g.envMapIndex = envMapIndex;
        g.renderWidth = float(w);
        g.renderHeight = float(h);
        g.invRenderWidth = 1.0f / float(w);
        g.invRenderHeight = 1.0f / float(h);
        // The data goes into the staged buffer now, but it reaches the device only when the
        // recorded upload runs.
        backend::set_constant_buffer_data(mGlobals, &g, sizeof(g));
        backend::cmdb_upload_constant_buffer(mCmd, mGlobals);
    }
    GraphicsBuffer* camera_buffer(const std::vector<GpuCamera>& cameras) {
        // Two cameras of sizeof(GpuCamera) each need a buffer twice that size; the stride lets a
        // shader index the cameras as records.
        const uint64_t size = cameras.size() * sizeof(GpuCamera);
        GraphicsBuffer* gpu = buffer(size, EGraphicsBufferType::GPU, sizeof(GpuCamera));
        GraphicsBuffer* staging = buffer(size, EGraphicsBufferType::Upload, sizeof(GpuCamera));
        backend::set_buffer_data(staging, cameras.data(), size, 0);
        // Only recorded: the GPU buffer holds the cameras after the next run.
        backend::cmdb_copy_buffer(mCmd, staging, 0, gpu, 0, size);
        return gpu;
    }
    // A camera of w x h with plain sensor settings: no aperture (exposure is
    // 2^compensation alone), no lens effects, no tables.
    static GpuCamera plain_camera(uint32_t w, uint32_t h, uint32_t toneMapper, uint32_t antiAliasing) {
        // Value-initialised, so every setting not written below is zero; a white vignette tint
        // leaves the colour unchanged.
        GpuCamera c{};
        gpu_camera::set_resolution(c, uint2{w, h});
        gpu_camera::set_tone_mapper(c, toneMapper);
        gpu_camera::set_anti_aliasing(c, antiAliasing);
        gpu_camera::set_iso(c, 100.0f);
        gpu_camera::set_lut_slot(c, kNone);
        gpu_camera::set_sampler_slot(c, kNone);
        gpu_camera::set_distortion_lut_slot(c, kNone);
        gpu_camera::set_vignette_tint(c, float3(1.0f, 1.0f, 1.0f));
        return c;
    }

    // Closes, submits and waits; the command buffer records again after.
    void run() {
        // The buffer is closed before submitting; the wait makes the results readable, and the
        // reset lets recording start again.
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(queue(), mCmd);
        backend::wait_command_queue(queue());
        backend::reset_command_buffer(mCmd);
    }
    std::vector<uint8_t> read(Texture* t, uint64_t size) {
        // size must match the texture's bytes, for example 16 x 16 RGBA8 gives 1024; only mip 0 is
        // copied.
        GraphicsBuffer* readback = buffer(size, EGraphicsBufferType::Readback);
        backend::cmdb_copy_texture_to_buffer(mCmd, t, 0, readback, 0);
        run();
        std::vector<uint8_t> out(size);
        // If mapping fails, the returned bytes stay zero.
        if (const void* mapped = backend::map_buffer(readback)) std::memcpy(out.data(), mapped, size);
        backend::unmap_buffer(readback);
        return out;
    }

    // Writes an RGBA8 image for a person to look at when a test fails; the
    // directory is QEL_TEST_IMAGE_DIR or the system's temporary directory.
    static void save_png(const std::string& name, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
        const char* dir = std::getenv("QEL_TEST_IMAGE_DIR");
        // Without the variable, the image goes to the system's temporary directory; a path is
        // printed only when the write succeeds.
        const std::string base = dir ? std::string(dir) : std::filesystem::temp_directory_path().string();
        const std::string path = base + "/qel_" + name + ".png";
        if (write_png(path.c_str(), int32_t(w), int32_t(h), 4, rgba.data(), 0))
            std::printf("wrote %s\n", path.c_str());
    }

    // The single command buffer that every helper records into.
    CommandBuffer* mCmd = nullptr;
    ConstantBuffer* mGlobals = nullptr;
    // Targets the pass takes from the pool come back to it; shutting it down frees them.
    TransientPool mPool{memory_globals::system_allocator()};
    std::vector<Texture*> mTextures;
    std::vector<GraphicsBuffer*> mBuffers;
    std::vector<Sampler*> mSamplers;
};

}  // namespace qel::test

#pragma once
// A renderer on the shared test device with the module's shader library and
// noise tables, the string cache and an asset database; no scene.
#include <memory>

#include "asset_db/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "gpu_test_fixture.h"
#include "render/scene/camera_set.h"
#include "render/scene/gpu_camera.h"
#include "render/renderer.h"

namespace qel::test {

class RendererTest : public GpuTest {
protected:
    static void SetUpTestSuite() {
        GpuTest::SetUpTestSuite();
        Singleton<StringCache>::create(memory_globals::system_allocator());
        Singleton<AssetDB>::create(memory_globals::system_allocator());
        ASSERT_TRUE(Singleton<ShaderLibrary>::create(memory_globals::system_allocator()));
        Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
        ASSERT_TRUE(Singleton<ShaderLibrary>::get()->load());
    }
    static void TearDownTestSuite() {
        Singleton<ShaderLibrary>::destroy();
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
        GpuTest::TearDownTestSuite();
    }
    void TearDown() override {
        if (mRenderer && mRenderer->device()) mRenderer->shutdown();
        mRenderer.reset();
        GpuTest::TearDown();
    }

    // Made, not yet initialised: callbacks register first.
    Renderer& make_renderer() {
        mRenderer = std::make_unique<Renderer>(memory_globals::system_allocator());
        return *mRenderer;
    }
    bool init(uint32_t width, uint32_t height) {
        RendererDesc desc;
        desc.device = device();
        desc.width = width;
        desc.height = height;
        desc.colorFormat = ETextureFormat::RGBA8_SRGB;
        return mRenderer->init(desc, QEL_ASSETS_DIR);
    }
    // The main camera renders width x height.
    void set_main_resolution(uint32_t width, uint32_t height) {
        gpu_camera::set_resolution(mRenderer->get_main_camera(), uint2{width, height});
    }

    std::unique_ptr<Renderer> mRenderer;
};

}  // namespace qel::test

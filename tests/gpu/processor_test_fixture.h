#pragma once
// The device fixture plus, for the whole suite, the module's shader library
// from the build's assets directory and a started texture processor: what
// tests of image-based lighting and of lit frames both need.
#include <gtest/gtest.h>

#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gpu/shader_library.h"
#include "gpu_test_fixture.h"
#include "processing/texture_processor.h"

namespace qel::test {

class ProcessorTest : public GpuTest {
protected:
    static void SetUpTestSuite() {
        GpuTest::SetUpTestSuite();
        Allocator* allocator = memory_globals::system_allocator();
        ASSERT_TRUE(Singleton<ShaderLibrary>::create(allocator));
        Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
        ASSERT_TRUE(Singleton<ShaderLibrary>::get()->load());
        ASSERT_TRUE(Singleton<TextureProcessor>::create(allocator));
        Singleton<TextureProcessor>::get()->init(device(), QEL_ASSETS_DIR);
    }
    static void TearDownTestSuite() {
        Singleton<TextureProcessor>::destroy();
        Singleton<ShaderLibrary>::destroy();
        GpuTest::TearDownTestSuite();
    }
};

}  // namespace qel::test

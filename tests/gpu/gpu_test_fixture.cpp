#include "gpu_test_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "core/memory_globals.h"

namespace qel::test {

void CaptureLogger::on_line(const LoggedLine& line) {
    // The loader talks through the same messenger (API versions, missing
    // drivers); only the validation layer's own findings count.
    const bool debugLayer = line.tag == "VulkanDebugLayer";
    const bool validation = line.text.find("Validation") != std::string::npos || line.text.find("VUID") != std::string::npos;
    if (debugLayer && validation && line.level >= LOG_WARNING) ++validationMessages;
    if (line.level >= LOG_WARNING) std::printf("[%s][%s] %s\n", log_level_name(line.level), line.tag.c_str(), line.text.c_str());
}

namespace {

LoggedEngineScope* gEngine = nullptr;
VulkanDevice* gDevice = nullptr;

}  // namespace

void GpuTest::SetUpTestSuite() {
    gEngine = new LoggedEngineScope();
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    // Synchronization validation too: the software device runs commands in
    // order, so a missing barrier shows only as the layer's hazard report.
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 0);
    backend::enable_debug_layer();
    gDevice = backend::create_device(EDeviceSelection::Best, 0);
    ASSERT_NE(gDevice, nullptr);
}

void GpuTest::TearDownTestSuite() {
    if (gDevice) backend::destroy_device(gDevice);
    gDevice = nullptr;
    GraphicsAPI::reset_backend();
    const uint32_t validation = gEngine->logger.validationMessages;
    delete gEngine;
    gEngine = nullptr;
    EXPECT_EQ(validation, 0u) << "validation messages while the device was torn down";
}

void GpuTest::SetUp() {
    ASSERT_NE(gDevice, nullptr);
    log().clear();
}

void GpuTest::TearDown() { EXPECT_EQ(log().validationMessages, 0u) << "validation layer reported problems"; }

VulkanDevice* GpuTest::device() { return gDevice; }

CommandQueue* GpuTest::queue() { return backend::request_command_queue(gDevice, ECommandBufferType::Graphics, 0); }

CaptureLogger& GpuTest::log() { return gEngine->logger; }

}  // namespace qel::test

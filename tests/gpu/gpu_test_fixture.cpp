#include "gpu_test_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/memory_globals.h"

namespace qel::test {

void CaptureLogger::log(uint8_t level, const char* tag, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    lines.push_back(LogLine{level, tag ? tag : "", text});
    // The loader talks through the same messenger (API versions, missing
    // drivers); only the validation layer's own findings count.
    const bool debugLayer = tag && std::string(tag) == "VulkanDebugLayer";
    const std::string message(text);
    const bool validation = message.find("Validation") != std::string::npos || message.find("VUID") != std::string::npos;
    if (debugLayer && validation && level >= LOG_WARNING) ++validationMessages;
    if (level >= LOG_WARNING) std::printf("[%s][%s] %s\n", log_level_name(level), tag ? tag : "", text);
}

bool CaptureLogger::contains(const char* text) const { return count(text) > 0; }

uint32_t CaptureLogger::count(const char* text) const {
    uint32_t n = 0;
    for (const LogLine& line : lines)
        if (line.message.find(text) != std::string::npos) ++n;
    return n;
}

EngineScope::EngineScope() {
    log_globals::override_logger(&logger);
    memory_globals::initialize(SystemAllocatorType_Track);
    memory_globals::register_thread();
}

EngineScope::~EngineScope() {
    memory_globals::unregister_thread();
    EXPECT_TRUE(memory_globals::no_leaks()) << "engine memory leaked";
    memory_globals::shutdown();
    log_globals::reset_logger();
}

namespace {

EngineScope* gEngine = nullptr;
VulkanDevice* gDevice = nullptr;

}  // namespace

void GpuTest::SetUpTestSuite() {
    gEngine = new EngineScope();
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

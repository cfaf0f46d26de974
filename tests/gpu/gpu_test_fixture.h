#pragma once
// Shared fixture of the GPU tests. GpuTest brings up the memory globals, the
// Vulkan table and one device on the software driver with the validation
// layer (synchronization checks included), once per test suite; every test
// fails when the validation layer reported a warning or an error during it, and the suite fails when the
// device layer leaked engine memory.
#include <gtest/gtest.h>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "support/engine_scope.h"
#include "support/recording_logger.h"

namespace qel::test {

// Records every log line (and prints warnings and errors).
class CaptureLogger : public RecordingLogger {
public:
    // Validation-layer warnings and errors seen since the last clear (loader
    // messages through the same messenger do not count).
    uint32_t validationMessages = 0;
    void clear() {
        RecordingLogger::clear();
        validationMessages = 0;
    }

protected:
    void on_line(const LoggedLine& line) override;
};

// The engine scope (memory globals, registered thread, leak check at the end)
// with the capture logger installed for its lifetime.
class LoggedEngineScope {
public:
    CaptureLogger logger;

private:
    EngineScope mEngine{&logger};
};

class GpuTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static VulkanDevice* device();
    static CommandQueue* queue();
    static CaptureLogger& log();
};

}  // namespace qel::test

#pragma once
// Shared fixture of the GPU tests. GpuTest brings up the memory globals, the
// Vulkan table and one device on the software driver with the validation
// layer (synchronization checks included), once per test suite; every test
// fails when the validation layer reported a warning or an error during it, and the suite fails when the
// device layer leaked engine memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "gpu/graphics_api.h"

namespace qel::test {

struct LogLine {
    uint8_t level;
    std::string tag;
    std::string message;
};

// Captures every log line (and prints warnings and errors).
class CaptureLogger : public Logger {
public:
    void log(uint8_t level, const char* tag, const char* format, ...) override __attribute__((format(printf, 4, 5)));

    std::vector<LogLine> lines;
    // Validation-layer warnings and errors seen since the last clear (loader
    // messages through the same messenger do not count).
    uint32_t validationMessages = 0;
    void clear() {
        lines.clear();
        validationMessages = 0;
    }
    bool contains(const char* text) const;
    uint32_t count(const char* text) const;
};

// Installs the capture logger, initialises the memory globals and registers
// the thread; undoes it all (with a leak check) at the end of the scope.
class EngineScope {
public:
    EngineScope();
    ~EngineScope();
    CaptureLogger logger;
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

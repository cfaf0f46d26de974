#pragma once
// Rendering GPU tests: the device fixture, the rendering tests' shader library
// (tests/render/shaders) and buffer helpers.
#include "library_program_test.h"

namespace qel::test {

// Slots of tests/render/shaders/manifest.txt.
enum RenderTestProgram : uint32_t {
    kRecordEcho = 0,
    kConvention = 1,
    kSceneRayQuery = 2,
    kRecordEchoFields = 12,
};

class RenderProgramTest : public LibraryProgramTest {
protected:
    static void SetUpTestSuite() { load_library(QEL_RENDER_TEST_SHADER_DIR); }
};

}  // namespace qel::test

#pragma once
// GPU tests that run our own programs from the test shader library
// (tests/gpu/shaders, packed at build time).
#include "library_program_test.h"

namespace qel::test {

// Slots of tests/gpu/shaders/manifest.txt.
enum TestProgram : uint32_t {
    kWriteBuffer = 0,
    kCombine = 1,
    kBindlessSample = 2,
    kRayQuery = 3,
    kTraceRaygen = 4,
    kTraceMiss = 5,
    kTraceHit = 6,
    kTriangleVertex = 7,
    kTriangleFragment = 8,
};

class ProgramTest : public LibraryProgramTest {
protected:
    static void SetUpTestSuite() { load_library(QEL_TEST_SHADER_DIR); }
};

}  // namespace qel::test

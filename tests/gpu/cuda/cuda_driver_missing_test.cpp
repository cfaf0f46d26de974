// Without a CUDA driver library the first CUDA call ends the process with
// status 1 after saying why; asked first, the loader only answers. Runs without our host driver on the search path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "gpu/cuda/cuda_driver.h"
#include "gpu/cuda/cuda_interop.h"
#include "stderr_logger.h"

namespace qel::test {
namespace {

bool cuda_driver_installed() {
    void* real = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (real) dlclose(real);
    return real != nullptr;
}

// The first CUDA call of the process, with its log on stderr.
void first_cuda_call(const char* preload) {
    StderrLogger logger;
    log_globals::override_logger(&logger);
    if (preload && !dlopen(preload, RTLD_NOW | RTLD_GLOBAL)) std::_Exit(3);
    backend::init_cuda();
    std::_Exit(0);
}

TEST(CudaDriverMissing, NoLibraryEndsTheProcessWithStatusOne) {
    if (cuda_driver_installed()) GTEST_SKIP() << "a CUDA driver is installed on this machine";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_cuda_call(nullptr), ::testing::ExitedWithCode(1),
                "\\[QEL\\]\\[ASSERT_FAILURE\\] CUDA API: Failed to load CUDA driver library \\(libcuda\\.so\\.1\\)\\.");
}

// What the Python modules ask before they start: the same report, and the
// process goes on with the answer.
void load_and_answer(const char* preload) {
    StderrLogger logger;
    log_globals::override_logger(&logger);
    if (preload && !dlopen(preload, RTLD_NOW | RTLD_GLOBAL)) std::_Exit(3);
    const bool first = CudaDriverLoader::load();
    const bool second = CudaDriverLoader::load();  // answered again, reported once
    std::_Exit(!first && !second ? 0 : 1);
}

TEST(CudaDriverMissing, LoadReportsAMissingDriverAndReturns) {
    if (cuda_driver_installed()) GTEST_SKIP() << "a CUDA driver is installed on this machine";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(load_and_answer(nullptr), ::testing::ExitedWithCode(0),
                "CUDA API: Failed to load CUDA driver library \\(libcuda\\.so\\.1\\)\\.");
    EXPECT_EXIT(load_and_answer(QEL_PARTIAL_CUDA_LIBRARY), ::testing::ExitedWithCode(0),
                "CUDA API: Failed to load CUDA driver symbol: cuCtxPushCurrent_v2");
}

// A library of that name without the entry points is refused at the first one missing.
TEST(CudaDriverMissing, MissingEntryPointEndsTheProcessWithStatusOne) {
    if (cuda_driver_installed()) GTEST_SKIP() << "a CUDA driver is installed on this machine";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_cuda_call(QEL_PARTIAL_CUDA_LIBRARY), ::testing::ExitedWithCode(1),
                "CUDA API: Failed to load CUDA driver symbol: cuCtxPushCurrent_v2");
}

}  // namespace
}  // namespace qel::test

// Without a CUDA driver library the first CUDA call ends the process with
// status 1 after saying why. Runs without our host driver on the search path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "core/log.h"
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

// A library of that name without the entry points is refused at the first one missing.
TEST(CudaDriverMissing, MissingEntryPointEndsTheProcessWithStatusOne) {
    if (cuda_driver_installed()) GTEST_SKIP() << "a CUDA driver is installed on this machine";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_cuda_call(QEL_PARTIAL_CUDA_LIBRARY), ::testing::ExitedWithCode(1),
                "CUDA API: Failed to load CUDA driver symbol: cuCtxPushCurrent_v2");
}

}  // namespace
}  // namespace qel::test

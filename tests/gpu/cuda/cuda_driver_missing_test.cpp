// Without a CUDA driver library the first CUDA call ends the process with
// status 1 after saying why. Runs without our host driver on the search path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "gpu/cuda/cuda_interop.h"

namespace qel::test {
namespace {

class StderrLogger : public Logger {
public:
    void log(uint8_t, const char* tag, const char* format, ...) override __attribute__((format(printf, 4, 5))) {
        va_list args;
        va_start(args, format);
        std::fprintf(stderr, "[%s] ", tag);
        std::vfprintf(stderr, format, args);
        std::fputc('\n', stderr);
        va_end(args);
    }
};

TEST(CudaDriverMissing, FirstCallEndsTheProcessWithStatusOne) {
    if (void* real = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL)) {
        dlclose(real);
        GTEST_SKIP() << "a CUDA driver is installed on this machine";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StderrLogger logger;
            log_globals::override_logger(&logger);
            backend::init_cuda();
        },
        ::testing::ExitedWithCode(1),
        "\\[QEL\\]\\[ASSERT_FAILURE\\] CUDA API: Failed to load CUDA driver library \\(libcuda\\.so\\.1\\)\\.");
}

}  // namespace
}  // namespace qel::test

#pragma once
// Captures what the code under test prints on stdout, between the two calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qel::test {

inline void begin_stdout_capture() {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
}
inline std::string end_stdout_capture() {
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace qel::test

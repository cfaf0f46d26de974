#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/os.h"
#include "core/track_allocator.h"
#include "support/recording_logger.h"

namespace qel {
namespace {

// Every recorded line as "level|tag|text", one a line.
std::string joined(const test::RecordingLogger& logger) {
    // Used only as the streamed message for failing expectations, so a failure shows every
    // captured line.
    std::string out;
    for (const test::LoggedLine& line : logger.lines)
        out += std::to_string(line.level) + "|" + line.tag + "|" + line.text + "\n";
    return out;
}

TEST(Os, ModuleDirectoryIsWhereTheProgramLives) {
    TrackAllocator allocator;
    {
        String dir(&allocator);
        ASSERT_TRUE(get_module_directory(dir));
        char exe[4096] = {};
        // readlink does not write a terminating NUL, so the buffer is zero-filled and one byte is
        // held back to keep it a valid C string.
        ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
        std::string expected(exe);
        // Cutting at the last slash leaves the executable's directory, e.g. "/a/b/prog" becomes
        // "/a/b".
        expected.resize(expected.rfind('/'));
        // realpath resolves symlinks and relative parts, so the comparison works whatever form
        // get_module_directory returns.
        char* resolved = ::realpath(dir.c_str(), nullptr);
        ASSERT_NE(resolved, nullptr) << dir.c_str();
        EXPECT_EQ(std::string(resolved), expected);
        std::free(resolved);
        EXPECT_TRUE(is_directory(dir.c_str()));
    }
    // Zero live allocations shows that the String returned all of its memory when it left the
    // scope.
    EXPECT_EQ(allocator.live_allocations(), 0u);
}

TEST(Os, ClockAndMemory) {
    const int64_t a = clock_now_ns();
    ::usleep(2000);
    const int64_t b = clock_now_ns();
    // The sleep lasts at least 2 ms, so the difference must be at least 2,000,000 ns; the 2 s
    // upper bound is only loose slack.
    EXPECT_GE(b - a, 2000000);
    EXPECT_LT(b - a, 2000000000);

    const uint64_t rss = get_process_memory_usage();
    EXPECT_GT(rss, 0u);
    // Touching 32 MiB shows up in the working set.
    const size_t size = 32u << 20;
    char* block = static_cast<char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    // Writing every byte forces the pages to become resident; malloc alone might leave them
    // unmapped, and half the size is allowed as slack.
    std::memset(block, 1, size);
    EXPECT_GE(get_process_memory_usage(), rss + size / 2);
    std::free(block);
}

TEST(Os, RandomSource) {
    uint64_t a[4] = {}, b[4] = {};
    ASSERT_TRUE(read_os_random(a, sizeof(a)));
    ASSERT_TRUE(read_os_random(b, sizeof(b)));
    // Two 32-byte reads that came out identical would mean the source is not producing fresh
    // bytes.
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

TEST(Os, LibrariesByName) {
    void* libm = load_library("libm.so.6");
    ASSERT_NE(libm, nullptr);
    using CosFn = double (*)(double);
    auto cos_fn = reinterpret_cast<CosFn>(find_library_symbol(libm, "cos"));
    ASSERT_NE(cos_fn, nullptr);
    EXPECT_DOUBLE_EQ(cos_fn(0.0), 1.0);
    EXPECT_EQ(find_library_symbol(libm, "no_such_symbol_qel"), nullptr);
    unload_library(libm);

    EXPECT_EQ(load_library("libqel_no_such_library.so"), nullptr);
    EXPECT_EQ(find_loaded_library("libqel_no_such_library.so"), nullptr);
    // Looking up an already loaded library still yields a handle, which is then released like one
    // from load_library.
    void* libc = find_loaded_library("libc.so.6");  // always in the process
    EXPECT_NE(libc, nullptr);
    unload_library(libc);
    EXPECT_EQ(find_library_symbol(nullptr, "cos"), nullptr);
}

// noinline together with the empty asm memory barrier keeps this function as a real frame of its
// own, which is why at least 3 frames are expected.
__attribute__((noinline)) uint16_t capture_here(uint64_t* frames, uint16_t n) {
    const uint16_t got = capture_stack_trace(frames, n);
    asm volatile("" ::: "memory");  // keep this frame
    return got;
}

TEST(Os, CallStacks) {
    uint64_t frames[16] = {};
    const uint16_t got = capture_here(frames, 16);
    ASSERT_GE(got, 3u);
    EXPECT_LE(got, 16u);
    for (uint16_t i = 0; i < got; ++i) EXPECT_NE(frames[i], 0u);
    uint64_t two[2] = {};
    // n caps the count: asking for 2 frames returns exactly 2 even though more are available.
    EXPECT_EQ(capture_here(two, 2), 2u);
    EXPECT_EQ(capture_stack_trace(nullptr, 16), 0u);
    EXPECT_EQ(capture_stack_trace(two, 0), 0u);

    test::RecordingLogger capture;
    Logger* previous = log_globals::get_logger();
    // The capture logger is swapped in only around print_callstack and restored before any
    // expectation runs, so test output is not swallowed.
    log_globals::override_logger(&capture);
    // The zero in slot 2 ends the list, so frames[2] after it is never printed; in the recorded
    // lines, 8 is the level that LOG_ERROR produces.
    uint64_t listed[4] = {frames[0], frames[1], 0, frames[2]};
    print_callstack(listed, 4, LOG_ERROR);
    log_globals::override_logger(previous);
    const std::string lines = joined(capture);
    EXPECT_EQ(capture.size(), 2u) << lines;  // stops at the first 0
    EXPECT_NE(lines.find("8|Callstack|[0] 0x"), std::string::npos) << lines;
    EXPECT_NE(lines.find("8|Callstack|[1] 0x"), std::string::npos) << lines;
}

}  // namespace
}  // namespace qel

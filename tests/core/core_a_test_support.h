/*
 * Records what code under test prints so tests can assert on it. RecordingLogger formats each line
 * that passes its level mask and stores level, tag and text in a mutex-guarded vector.
 * ScopedRecordingLogger installs its own member as the global logger when constructed and resets
 * the global logger when destroyed, so a test sees only the lines logged during its scope. The
 * stdout pair flushes the C buffer before starting and before ending a capture, so buffered output
 * lands on the intended side.
 */
#pragma once
// Test helpers of the core foundation tests: a Logger that records every line it
// is given (installed with log_globals::override_logger) and a stdout capture.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace qel_core_a_test {

struct LoggedLine {
    uint8_t level;
    std::string tag;
    std::string text;
};

class RecordingLogger : public qel::Logger {
public:
    // A mask of 0xFF has every level bit set, so by default no line is filtered out.
    RecordingLogger() { set_level_mask(0xFF); }
    void log(uint8_t level, const char* tag, const char* format, ...) override
        __attribute__((format(printf, 4, 5))) {
        // The level is tested as a bit against the mask, and a line is dropped before any
        // formatting is done.
        if ((level & get_level_mask()) == 0) return;
        char buffer[2048];
        va_list args;
        va_start(args, format);
        // vsnprintf truncates text longer than 2047 bytes and always NUL-terminates, so the stored
        // text is bounded.
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(mLinesMutex);
        // A null tag is stored as an empty string, because building a std::string from a null
        // pointer is undefined.
        lines.push_back({level, tag ? tag : "", buffer});
    }
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mLinesMutex);
        size_t n = 0;
        // Only whole-text equality is counted, so a line that merely contains the text does not
        // match.
        for (auto& l : lines) n += (l.text == text);
        return n;
    }
    bool has(const std::string& text) { return count(text) > 0; }
    size_t size() {
        std::lock_guard<std::mutex> lock(mLinesMutex);
        return lines.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mLinesMutex);
        lines.clear();
    }
    std::vector<LoggedLine> lines;

private:
    std::mutex mLinesMutex;
};

// Installs a RecordingLogger for the scope's lifetime.
class ScopedRecordingLogger {
public:
    ScopedRecordingLogger() { qel::log_globals::override_logger(&logger); }
    ~ScopedRecordingLogger() { qel::log_globals::reset_logger(); }
    RecordingLogger* operator->() { return &logger; }
    RecordingLogger logger;
};

// Flushing first keeps output buffered before the capture began out of the captured text.
inline void begin_stdout_capture() {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
}
// Flushing again pulls in output still held in the C buffer before gtest collects it.
inline std::string end_stdout_capture() {
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace qel_core_a_test

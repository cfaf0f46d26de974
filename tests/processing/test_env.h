#pragma once
// Shared helpers of the processing tests: a logger that records lines, and
// fixture builders.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"

namespace qel::test {

class RecordingLogger : public Logger {
public:
    void log(uint8_t level, const char* tag, const char* format, ...) override {
        char buffer[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
        lines.push_back(Line{level, tag ? tag : "", buffer});
    }
    bool contains(const std::string& text) const {
        for (const Line& line : lines)
            if (line.message.find(text) != std::string::npos) return true;
        return false;
    }
    struct Line {
        uint8_t level;
        std::string tag;
        std::string message;
    };
    std::vector<Line> lines;
};

// Routes the process logger into a RecordingLogger for the life of the object.
class LogCapture {
public:
    LogCapture() { log_globals::override_logger(&logger); }
    ~LogCapture() { log_globals::reset_logger(); }
    bool contains(const std::string& text) const { return logger.contains(text); }
    size_t count() const { return logger.lines.size(); }
    RecordingLogger logger;
};

}  // namespace qel::test

#pragma once
// A Logger that keeps every line it lets through (level, tag and text), for
// tests that look at what the code under test logged. Thread-safe: lines may
// arrive from any thread. ScopedRecordingLogger installs one with
// log_globals::override_logger for the life of the object.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace qel::test {

struct LoggedLine {
    uint8_t level;
    std::string tag;
    std::string text;
};

class RecordingLogger : public Logger {
public:
    static constexpr uint8_t kAllLevels = 0xFF;

    // Lines whose level is not in `mask` are dropped, as a real logger would.
    explicit RecordingLogger(uint8_t mask = kAllLevels) { set_level_mask(mask); }

    void log(uint8_t level, const char* tag, const char* format, ...) override __attribute__((format(printf, 4, 5))) {
        if ((level & get_level_mask()) == 0) return;
        char buffer[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(mMutex);
        lines.push_back({level, tag ? tag : "", buffer});
        on_line(lines.back());
    }

    // Lines whose text is exactly `text`.
    size_t count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t n = 0;
        for (const LoggedLine& line : lines) n += (line.text == text);
        return n;
    }
    bool has(const std::string& text) const { return count(text) > 0; }

    // Lines whose text holds `part` somewhere.
    size_t count_containing(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t n = 0;
        for (const LoggedLine& line : lines) n += (line.text.find(part) != std::string::npos);
        return n;
    }
    bool contains(const std::string& part) const { return count_containing(part) > 0; }

    // The texts of the lines with this tag, in order.
    std::vector<std::string> texts(const std::string& tag) const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> out;
        for (const LoggedLine& line : lines) {
            if (line.tag == tag) out.push_back(line.text);
        }
        return out;
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return lines.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        lines.clear();
    }

    std::vector<LoggedLine> lines;

protected:
    // Called with every recorded line, under the lock.
    virtual void on_line(const LoggedLine&) {}

    mutable std::mutex mMutex;
};

// Installs a RecordingLogger for the scope's lifetime.
class ScopedRecordingLogger {
public:
    explicit ScopedRecordingLogger(uint8_t mask = RecordingLogger::kAllLevels) : logger(mask) {
        log_globals::override_logger(&logger);
    }
    ~ScopedRecordingLogger() { log_globals::reset_logger(); }
    ScopedRecordingLogger(const ScopedRecordingLogger&) = delete;
    ScopedRecordingLogger& operator=(const ScopedRecordingLogger&) = delete;
    RecordingLogger* operator->() { return &logger; }
    const RecordingLogger* operator->() const { return &logger; }
    RecordingLogger logger;
};

}  // namespace qel::test

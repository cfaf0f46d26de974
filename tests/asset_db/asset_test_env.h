#pragma once
// Shared set-up of the asset database tests: each test runs between a fresh
// memory-globals start (tracking allocator, registered thread, string cache) and
// a leak check, and can record the log lines it causes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace asset_test {

struct LoggedLine {
    uint8_t level;
    std::string tag;
    std::string text;
};

// Keeps the lines its mask lets through, so a test sees what the mask hides too.
class RecordingLogger : public qel::Logger {
public:
    RecordingLogger() { set_level_mask(qel::LOG_WARNING | qel::LOG_ERROR); }
    void log(uint8_t level, const char* tag, const char* format, ...) override
        __attribute__((format(printf, 4, 5))) {
        if ((level & get_level_mask()) == 0) return;
        char buffer[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
        lines.push_back({level, tag ? tag : "", buffer});
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : lines) n += (l.text == text);
        return n;
    }
    std::vector<std::string> texts(const std::string& tag) const {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (l.tag == tag) out.push_back(l.text);
        }
        return out;
    }
    std::vector<LoggedLine> lines;
};

class AssetTest : public ::testing::Test {
protected:
    void SetUp() override {
        qel::log_globals::override_logger(&log);
        qel::memory_globals::initialize(qel::SystemAllocatorType_Track);
        qel::memory_globals::register_thread();
        qel::Singleton<qel::StringCache>::create(qel::memory_globals::system_allocator());
    }
    void TearDown() override {
        qel::Singleton<qel::StringCache>::destroy();
        qel::memory_globals::unregister_thread();
        EXPECT_TRUE(qel::memory_globals::no_leaks());
        qel::memory_globals::shutdown();
        qel::log_globals::reset_logger();
    }
    qel::Allocator* allocator() { return qel::memory_globals::system_allocator(); }

    RecordingLogger log;
};

// A file of the hand-written test data beside these sources.
inline std::string data_path(const char* name) {
    std::string dir = __FILE__;
    dir.resize(dir.rfind('/'));
    return dir + "/data/" + name;
}

inline std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_all(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qel_asset_db_XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made ? made : "";
    }
    ~TempDir() {
        if (!path.empty()) {
            const std::string cmd = "rm -rf '" + path + "'";
            (void)std::system(cmd.c_str());
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

}  // namespace asset_test

#pragma once
// Shared set-up of the asset database tests: each test runs between a fresh
// memory-globals start (tracking allocator, registered thread, string cache) and
// a leak check, and can record the log lines it causes.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/log.h"
#include "core/memory_globals.h"
#include "support/engine_scope.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace asset_test {

using qel::test::LoggedLine;
using qel::test::RecordingLogger;

// Records warnings and errors (a test may widen the mask); the engine scope
// runs from SetUp to TearDown.
class AssetTest : public ::testing::Test {
protected:
    void SetUp() override { mEngine.emplace(&log, qel::test::EngineScope::Strings::WithCache); }
    void TearDown() override { mEngine.reset(); }
    qel::Allocator* allocator() { return qel::memory_globals::system_allocator(); }

    RecordingLogger log{qel::LOG_WARNING | qel::LOG_ERROR};

private:
    std::optional<qel::test::EngineScope> mEngine;
};

// A file of the hand-written test data beside these sources.
inline std::string data_path(const char* name) {
#ifdef QEL_ASSET_DB_TEST_DATA
    // Absolute: __FILE__ may be relative to the build directory (compiler
    // caches rewrite it), and ctest runs the tests from another directory.
    return std::string(QEL_ASSET_DB_TEST_DATA "/") + name;
#else
    std::string dir = __FILE__;
    dir.resize(dir.rfind('/'));
    return dir + "/data/" + name;
#endif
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
class TempDir : public qel::test::TempDir {
public:
    TempDir() : qel::test::TempDir("qel_asset_db") {}
};

}  // namespace asset_test

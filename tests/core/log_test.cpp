// Log line format, level masks, the assertion channel, logger override.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/log.h"
#include "core/vector.h"
#include "core/system_allocator.h"
#include "support/recording_logger.h"
#include "support/stdout_capture.h"

using namespace qel;
using namespace qel::test;

// Only the single-bit values 1, 2, 4 and 8 have names. Zero, combinations such as 3 or 12, and
// bits above 8 such as 16 all give UNKNOWN.
TEST(Log, LevelNames) {
    struct Case { uint8_t level; const char* name; };
    const Case cases[] = {{1, "VERBOSE"}, {2, "INFO"}, {4, "WARNING"}, {8, "ERROR"}, {0, "UNKNOWN"},
                          {3, "UNKNOWN"}, {12, "UNKNOWN"}, {16, "UNKNOWN"}, {255, "UNKNOWN"}};
    for (const Case& c : cases) EXPECT_STREQ(log_level_name(c.level), c.name) << int(c.level);
}

// The operators keep their result a one-byte ELogLevel: WARNING (4) | ERROR (8) is 0x0C, and
// masking that with INFO (2) leaves 0.
TEST(Log, LevelBitOperatorsStayEightBit) {
    const ELogLevel both = ELogLevel::WARNING | ELogLevel::ERROR;
    static_assert(sizeof(both) == 1);
    EXPECT_EQ(static_cast<uint8_t>(both), 0x0C);
    EXPECT_EQ(both & ELogLevel::ERROR, ELogLevel::ERROR);
    EXPECT_EQ(static_cast<uint8_t>(both & ELogLevel::INFO), 0u);
    EXPECT_EQ(static_cast<uint8_t>(ELogLevel::VERBOSE | ELogLevel::INFO), LOG_VERBOSE | LOG_INFO);
}

namespace {
// Overrides log with a no-op, so a plain Logger subclass can be built and its inherited mask
// handling checked without output.
struct SilentLogger : Logger {
    void log(uint8_t, const char*, const char*, ...) override {}
};
}  // namespace

// Both the console and a bare subclass start at 0x0C. set_level_mask replaces the mask instead of
// adding to it, so 0x03 reads back as 0x03.
TEST(Log, DefaultMaskIsWarningsAndErrors) {
    ConsoleLogger console;
    EXPECT_EQ(console.get_level_mask(), 0x0C);
    SilentLogger base;
    EXPECT_EQ(base.get_level_mask(), 0x0C);
    base.set_level_mask(0x03);
    EXPECT_EQ(base.get_level_mask(), 0x03);
}

// A call prints when level AND mask is nonzero, as "[NAME][tag] text\n". Level 0x0C against mask
// 0x0C passes under the name UNKNOWN, and so does 0x03 against 0xFF. Level 0, or a level sharing
// no bit with the mask such as 0x10, prints nothing.
TEST(Log, ConsoleLineFormatAndMasks) {
    struct Case {
        uint8_t mask;
        uint8_t level;
        const char* tag;
        const char* expected;  // whole stdout output for log(level, tag, "value %d", 42)
    };
    // The assertion tag renders as [QEL][ASSERT_FAILURE] because the tag text itself holds the
    // inner "][", as the null-override test shows.
    const Case cases[] = {
        {0x0C, LOG_VERBOSE, "ASSETDB", ""},
        {0x0C, LOG_INFO, "ASSETDB", ""},
        {0x0C, LOG_WARNING, "ASSETDB", "[WARNING][ASSETDB] value 42\n"},
        {0x0C, LOG_ERROR, "GPUBridge", "[ERROR][GPUBridge] value 42\n"},
        {0x0C, 0x0C, "T", "[UNKNOWN][T] value 42\n"},  // several bits pass when any matches
        {0x0C, 0x03, "T", ""},
        {0x0C, 0x10, "T", ""},
        {0x0C, 0x00, "T", ""},
        {0x01, LOG_VERBOSE, "CUDA API", "[VERBOSE][CUDA API] value 42\n"},
        {0x02, LOG_INFO, "Rendering Server", "[INFO][Rendering Server] value 42\n"},
        {0x02, LOG_ERROR, "T", ""},
        {0x00, LOG_ERROR, "T", ""},
        {0xFF, 0x03, "T", "[UNKNOWN][T] value 42\n"},
        {0x0C, LOG_ERROR, kAssertTag, "[ERROR][QEL][ASSERT_FAILURE] value 42\n"},
    };
    for (const Case& c : cases) {
        ConsoleLogger console;
        console.set_level_mask(c.mask);
        begin_stdout_capture();
        console.log(c.level, c.tag, "value %d", 42);
        EXPECT_EQ(end_stdout_capture(), c.expected) << "mask " << int(c.mask) << " level " << int(c.level);
    }
}

TEST(Log, AssertionLinesThroughTheBuiltInLogger) {
    // The installed logger and its mask are process-wide. The test installs the console and saves
    // the mask, then restores the mask before comparing, so a failed expectation cannot leave it
    // changed for later tests.
    log_globals::reset_logger();
    const uint8_t saved = log_globals::get_level_mask();
    log_globals::set_level_mask(0x0C);
    unsigned i = 5, mSize = 3;
    begin_stdout_capture();
    // Here 5 < 3 is false, so the line quotes the condition's source text after "Assertion failed:
    // ".
    QEL_ASSERT(i < mSize);
    QEL_ASSERT(i > mSize);  // holds: prints nothing
    // QEL_ASSERT_MSG has no condition and always reports, formatting printf-style arguments into
    // the line.
    QEL_ASSERT_MSG("Memory Globals: Memory globals not initialized.");
    QEL_ASSERT_MSG("CUDA: missing entry point %s", "cuInit");
    const std::string out = end_stdout_capture();
    log_globals::set_level_mask(saved);
    EXPECT_EQ(out,
              "[ERROR][QEL][ASSERT_FAILURE] Assertion failed: i < mSize\n"
              "[ERROR][QEL][ASSERT_FAILURE] Memory Globals: Memory globals not initialized.\n"
              "[ERROR][QEL][ASSERT_FAILURE] CUDA: missing entry point cuInit\n");
}

// The expected line quotes "i < mSize", which shows that indexing checks its bound through
// QEL_ASSERT. Index 2 of a three-element vector passes, while index 3 reports exactly once.
TEST(Log, VectorBoundCheckPrintsOneLineAndGoesOn) {
    log_globals::reset_logger();
    SystemAllocator heap;
    Vector<int> v(&heap, 3);
    begin_stdout_capture();
    int& ref = v[3 - 1];  // in range: nothing
    (void)ref;
    (void)v[3];  // out of range: one assertion line, execution goes on
    const std::string out = end_stdout_capture();
    EXPECT_EQ(out, "[ERROR][QEL][ASSERT_FAILURE] Assertion failed: i < mSize\n");
}

TEST(Log, LogMacrosRouteLevelAndTag) {
    ScopedRecordingLogger rec;
    QEL_LOG_VERBOSE("a", "v%d", 1);
    QEL_LOG_INFO("b", "i%d", 2);
    QEL_LOG_WARNING("c", "w%d", 3);
    QEL_LOG_ERROR("d", "e%d", 4);
    ASSERT_EQ(rec->lines.size(), 4u);
    // The four macros map to the level bits VERBOSE 1, INFO 2, WARNING 4 and ERROR 8.
    const uint8_t levels[] = {1, 2, 4, 8};
    const char* tags[] = {"a", "b", "c", "d"};
    const char* texts[] = {"v1", "i2", "w3", "e4"};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(rec->lines[k].level, levels[k]);
        EXPECT_EQ(rec->lines[k].tag, tags[k]);
        EXPECT_EQ(rec->lines[k].text, texts[k]);
    }
}

// A null override is refused. The current logger stays installed and itself receives one ERROR
// line under the assertion tag, whose raw text is "QEL][ASSERT_FAILURE".
TEST(Log, OverrideWithNullKeepsCurrentAndReports) {
    ScopedRecordingLogger rec;
    log_globals::override_logger(nullptr);
    EXPECT_EQ(log_globals::get_logger(), &rec.logger);
    ASSERT_EQ(rec->lines.size(), 1u);
    EXPECT_EQ(rec->lines[0].level, LOG_ERROR);
    EXPECT_EQ(rec->lines[0].tag, "QEL][ASSERT_FAILURE");
    EXPECT_EQ(rec->lines[0].text, "log_globals::override_logger cannot take a null logger.");
}

// Assertions report at ERROR through the same mask, so a mask of 0 silences them as well as
// ordinary errors.
TEST(Log, MaskZeroSilencesEvenAssertions) {
    log_globals::reset_logger();
    const uint8_t saved = log_globals::get_level_mask();
    log_globals::set_level_mask(0);
    EXPECT_EQ(log_globals::get_level_mask(), 0);
    begin_stdout_capture();
    QEL_ASSERT(1 == 2);
    QEL_LOG_ERROR("T", "x");
    const std::string out = end_stdout_capture();
    log_globals::set_level_mask(saved);
    EXPECT_EQ(out, "");
}

// log_globals::set_level_mask acts on whichever logger is installed, so the console's 0x0E, set
// beforehand, survives the override. After reset, INFO passes again through the console's own
// mask.
TEST(Log, ResetAfterOverrideBringsBackConsoleWithItsOwnMask) {
    log_globals::reset_logger();
    Logger* builtIn = log_globals::get_logger();
    const uint8_t saved = builtIn->get_level_mask();
    builtIn->set_level_mask(0x0E);  // INFO | WARNING | ERROR
    {
        RecordingLogger rec;
        log_globals::override_logger(&rec);
        EXPECT_EQ(log_globals::get_logger(), &rec);
        log_globals::set_level_mask(0x01);  // changes the recording logger, not the console
        EXPECT_EQ(rec.get_level_mask(), 0x01);
        // Reset happens inside the block, before rec is destroyed, so the installed logger never
        // refers to a destroyed object.
        log_globals::reset_logger();
    }
    EXPECT_EQ(log_globals::get_logger(), builtIn);
    EXPECT_EQ(log_globals::get_level_mask(), 0x0E);
    begin_stdout_capture();
    QEL_LOG_INFO("ASSETDB", "report");
    const std::string out = end_stdout_capture();
    builtIn->set_level_mask(saved);
    EXPECT_EQ(out, "[INFO][ASSETDB] report\n");
}

// The return value is the count of characters written, 4 for "x=12", and no prefix or newline is
// added.
TEST(Log, ConsolePrintfAddsNothing) {
    begin_stdout_capture();
    const int n = console_printf("%s=%d", "x", 12);
    const std::string out = end_stdout_capture();
    EXPECT_EQ(n, 4);
    EXPECT_EQ(out, "x=12");
}

// Two threads write 400 lines each through one console. Every captured line must start with
// exactly one thread's prefix and contain none of the other thread's words, so any interleaving
// inside a line fails the test.
TEST(Log, ConcurrentLinesStayWhole) {
    ConsoleLogger console;
    constexpr int kLines = 400;
    begin_stdout_capture();
    std::thread a([&] {
        for (int i = 0; i < kLines; ++i) console.log(LOG_WARNING, "ThreadA", "alpha alpha alpha %d", i);
    });
    std::thread b([&] {
        for (int i = 0; i < kLines; ++i) console.log(LOG_ERROR, "ThreadB", "beta beta beta %d", i);
    });
    a.join();
    b.join();
    const std::string out = end_stdout_capture();
    size_t start = 0, countA = 0, countB = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        // A final line with no newline fails here rather than being silently skipped.
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(start, end - start);
        if (line.rfind("[WARNING][ThreadA] alpha alpha alpha ", 0) == 0) {
            ++countA;
            EXPECT_EQ(line.find("beta"), std::string::npos) << line;
        } else if (line.rfind("[ERROR][ThreadB] beta beta beta ", 0) == 0) {
            ++countB;
            EXPECT_EQ(line.find("alpha"), std::string::npos) << line;
        } else {
            ADD_FAILURE() << "mixed line: " << line;
        }
        start = end + 1;
    }
    EXPECT_EQ(countA, size_t(kLines));
    EXPECT_EQ(countB, size_t(kLines));
}

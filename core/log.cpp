// The process logger, the console logger and the assertion channel.
#include "core/log.h"

#include <atomic>
#include <cstdio>

namespace qel {

namespace {

// The built-in logger: constant-initialised, so it is current before any
// dynamic initialiser of any translation unit runs, and needs no allocator.
constinit ConsoleLogger gConsoleLogger;
// Read without the mutex (a plain load); atomic only to keep the read race-free.
constinit std::atomic<Logger*> gCurrentLogger{&gConsoleLogger};
constinit std::mutex gLogGlobalsMutex;

}  // namespace

const char* log_level_name(uint8_t level) {
    switch (level) {
        case LOG_VERBOSE: return "VERBOSE";
        case LOG_INFO: return "INFO";
        case LOG_WARNING: return "WARNING";
        case LOG_ERROR: return "ERROR";
        default: return "UNKNOWN";
    }
}

int console_vprintf(const char* format, va_list args) { return std::vfprintf(stdout, format, args); }

int console_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vfprintf(stdout, format, args);
    va_end(args);
    return n;
}

void ConsoleLogger::log(uint8_t level, const char* tag, const char* format, ...) {
    if (static_cast<uint8_t>(level & mMask) == 0) return;
    std::lock_guard<std::mutex> lock(mMutex);
    std::fprintf(stdout, "[%s][%s] ", log_level_name(level), tag ? tag : "");
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputs("\n", stdout);
}

namespace log_globals {

Logger* get_logger() { return gCurrentLogger.load(std::memory_order_acquire); }

void override_logger(Logger* logger) {
    std::lock_guard<std::mutex> lock(gLogGlobalsMutex);
    if (!logger) {
        get_logger()->log(LOG_ERROR, kAssertTag, "log_globals::override_logger cannot take a null logger.");
        return;
    }
    gCurrentLogger.store(logger, std::memory_order_release);
}

void reset_logger() {
    std::lock_guard<std::mutex> lock(gLogGlobalsMutex);
    gCurrentLogger.store(&gConsoleLogger, std::memory_order_release);
}

uint8_t get_level_mask() { return get_logger()->get_level_mask(); }

void set_level_mask(uint8_t mask) {
    std::lock_guard<std::mutex> lock(gLogGlobalsMutex);
    get_logger()->set_level_mask(mask);
}

}  // namespace log_globals

}  // namespace qel

#pragma once
// The engine as a fuzz target needs it: memory globals on the tracking
// allocator, the calling thread registered and the string cache, started once
// per process and never stopped (libFuzzer runs inputs until it exits). Log
// lines are formatted, so format strings are exercised, and then dropped.
#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace qel::fuzz {

class SilentLogger : public Logger {
public:
    SilentLogger() { set_level_mask(0xFF); }
    void log(uint8_t, const char*, const char* format, ...) override __attribute__((format(printf, 4, 5))) {
        char buffer[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
    }
};

// Call at the top of LLVMFuzzerTestOneInput; only the first call does work.
inline void start_engine_once() {
    static bool started = [] {
        static SilentLogger logger;
        log_globals::override_logger(&logger);
        memory_globals::initialize(SystemAllocatorType_Track);
        memory_globals::register_thread();
        Singleton<StringCache>::create(memory_globals::system_allocator());
        return true;
    }();
    (void)started;
}

}  // namespace qel::fuzz

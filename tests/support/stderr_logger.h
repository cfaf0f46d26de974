#pragma once
// Logs every line to stderr as "[LEVEL][tag] text", so that a program that
// writes its result to stdout keeps stdout for that alone.
#include <cstdarg>
#include <cstdio>

#include "core/log.h"

namespace qel::test {

class StderrLogger : public Logger {
public:
    void log(uint8_t level, const char* tag, const char* format, ...) override __attribute__((format(printf, 4, 5))) {
        std::fprintf(stderr, "[%s][%s] ", log_level_name(level), tag ? tag : "");
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fputc('\n', stderr);
    }
};

}  // namespace qel::test

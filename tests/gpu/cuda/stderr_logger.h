#pragma once
// Logs to stderr, where a death test looks for the expected lines.
#include <cstdarg>
#include <cstdio>

#include "core/log.h"

namespace qel::test {

class StderrLogger : public Logger {
public:
    void log(uint8_t, const char* tag, const char* format, ...) override __attribute__((format(printf, 4, 5))) {
        va_list args;
        va_start(args, format);
        std::fprintf(stderr, "[%s] ", tag);
        std::vfprintf(stderr, format, args);
        std::fputc('\n', stderr);
        va_end(args);
    }
};

}  // namespace qel::test

// Call-stack capture with execinfo (glibc).
#include "core/callstack.h"

#include <cstdlib>

#include "core/log.h"

#if defined(__linux__) || defined(__APPLE__)
#include <execinfo.h>
#define QEL_HAVE_EXECINFO 1
#endif

namespace qel {

// Addresses pass through a 256-entry array on the stack, so at most 256 are stored even when count
// is larger; each pointer is widened to uint64_t. noinline keeps this routine a frame of its own.
__attribute__((noinline)) uint16_t callstack_capture(uint64_t* frames, uint16_t count) {
    if (!frames || count == 0) return 0;
#ifdef QEL_HAVE_EXECINFO
    void* raw[256];
    const int want = count < 256 ? count : 256;
    const int got = backtrace(raw, want);
    for (int i = 0; i < got; ++i) frames[i] = reinterpret_cast<uint64_t>(raw[i]);
    return static_cast<uint16_t>(got < 0 ? 0 : got);
#else
    return 0;
#endif
}

void callstack_log(const uint64_t* frames, uint16_t count, uint8_t level) {
    if (!frames || count == 0) return;
#ifdef QEL_HAVE_EXECINFO
    void* raw[256];
    const int n = count < 256 ? count : 256;
    for (int i = 0; i < n; ++i) raw[i] = reinterpret_cast<void*>(frames[i]);
    // backtrace_symbols returns one malloc'd block holding all the texts, released by the single
    // free below; when it returns null, each line gets an empty symbol text.
    char** symbols = backtrace_symbols(raw, n);
    for (int i = 0; i < n; ++i)
        QEL_LOG(level, "Callstack", "  #%d 0x%016llx %s", i, static_cast<unsigned long long>(frames[i]),
                symbols ? symbols[i] : "");
    std::free(symbols);
#else
    for (int i = 0; i < count; ++i)
        QEL_LOG(level, "Callstack", "  #%d 0x%016llx", i, static_cast<unsigned long long>(frames[i]));
#endif
}

}  // namespace qel

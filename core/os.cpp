/*
 * Linux implementations of the os.h services, built on dladdr and dlopen, /proc/self/statm, the
 * monotonic clock, getrandom and backtrace. Functions taking a name or a handle return null, or do
 * nothing, for null input instead of calling the system. print_callstack resolves the addresses
 * that capture_stack_trace stores and demangles C++ symbols.
 */
#include "core/os.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace qel {

bool get_module_directory(String& out) {
    Dl_info info{};
    // dladdr on this function's own address names the file of the module holding it, not
    // necessarily the executable.
    if (dladdr(reinterpret_cast<void*>(&get_module_directory), &info) != 0 && info.dli_fname &&
        info.dli_fname[0] != '\0') {
        const char* name = info.dli_fname;
        const char* slash = std::strrchr(name, '/');
        if (slash) {
            const uint32_t length = static_cast<uint32_t>(slash - name);
            // A name such as "/lib.so" sits in the root; its directory comes back empty rather
            // than "/".
            if (length == 0) return out.assign("");
            char* end = out.resize(length);
            if (!end) return false;
            // resize returns a pointer to the end of the new length, so the directory is copied to
            // end - length; e.g. "/opt/app/lib.so" gives length 8 and "/opt/app".
            std::memcpy(end - length, name, length);
            return true;
        }
    }
    return out.assign(".");
}

uint64_t get_process_memory_usage() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long total = 0, resident = 0;
    // statm lists sizes in pages: the first is the total program size, the second the resident
    // set, which is converted to bytes.
    const int read = std::fscanf(f, "%llu %llu", &total, &resident);
    std::fclose(f);
    if (read != 2) return 0;
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? resident * static_cast<uint64_t>(page) : 0;
}

int64_t clock_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled to nanoseconds in 64 bits; only differences between readings are
    // meaningful, since the monotonic clock's zero is not a calendar time.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

bool read_os_random(void* buffer, uint64_t size) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            // getrandom may return fewer bytes than asked, or fail with EINTR when a signal
            // arrives; the loop retries until size reaches 0.
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        size -= static_cast<uint64_t>(got);
    }
    return true;
}

void* load_library(const char* name) { return name ? dlopen(name, RTLD_NOW | RTLD_LOCAL) : nullptr; }

void* find_loaded_library(const char* name) {
    return name ? dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) : nullptr;
}

void* find_library_symbol(void* library, const char* symbol) {
    return library && symbol ? dlsym(library, symbol) : nullptr;
}

void unload_library(void* library) {
    if (library) dlclose(library);
}

// Kept out of line so that its own frame is a real frame in the trace; at most 256 frames are
// taken, whatever count is.
__attribute__((noinline)) uint16_t capture_stack_trace(uint64_t* frames, uint16_t count) {
    if (!frames || count == 0) return 0;
    void* raw[256];
    const int want = count < 256 ? count : 256;
    const int got = backtrace(raw, want);
    for (int i = 0; i < got; ++i) frames[i] = reinterpret_cast<uint64_t>(raw[i]);
    return static_cast<uint16_t>(got < 0 ? 0 : got);
}

void print_callstack(const uint64_t* frames, uint16_t count, uint8_t level) {
    if (!frames) return;
    for (uint16_t i = 0; i < count && frames[i] != 0; ++i) {
        void* address = reinterpret_cast<void*>(frames[i]);
        Dl_info info{};
        const char* name = "<unknown>";
        char* demangled = nullptr;
        if (dladdr(address, &info) != 0 && info.dli_sname) {
            int status = 0;
            demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            // Falls back to the raw symbol when demangling fails, e.g. for a C name; a frame that
            // dladdr cannot place logs "<unknown>".
            name = status == 0 && demangled ? demangled : info.dli_sname;
        }
        // No line tables are read here, so the short form without file and line.
        QEL_LOG(level, "Callstack", "[%zu] %p : %s", static_cast<size_t>(i), address, name);
        // __cxa_demangle allocates with malloc, so the buffer is freed on each iteration; free on
        // null does nothing.
        std::free(demangled);
    }
}

}  // namespace qel

/*
 * Helpers on path and URI text that take raw C strings and share no state. They extract a
 * lower-cased extension onto the caller's allocator, read modification times in nanoseconds
 * through stat, parse strict fixed-width hexadecimal fields, test for the "internal:" prefix and
 * decode base64 into a Vector.
 */
#include "asset_db/path_utils.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace qel {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every character must be a hex digit: strtoull alone would also take blanks, a
// sign or a "0x" prefix.
bool all_hex(const char* text, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (!is_hex_digit(text[i])) return false;
    }
    return true;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Works on the text after the last / or \. "dir/Model.GLTF" gives ".gltf", "a.tar.gz" gives ".gz",
// "file." gives "." and ".bashrc" gives nothing, because the backward search stops before index 0.
String get_lowercase_extension(const char* path, Allocator* allocator) {
    String out(allocator);
    if (!path) return out;
    // POSIX paths: no root names or stream names; either slash ends a directory.
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (is_separator(*p)) name = p + 1;
    }
    const size_t n = std::strlen(name);
    if (n <= 1 || (n == 2 && name[0] == '.' && name[1] == '.')) return out;
    const char* dot = nullptr;
    if (name[n - 1] == '.') {
        dot = name + n - 1;
    } else {
        for (size_t i = n - 1; i > 0; --i) {
            if (name[i] == '.') {
                dot = name + i;
                break;
            }
        }
    }
    if (!dot) return out;
    const uint32_t length = static_cast<uint32_t>(name + n - dot);
    // resize hands back the end of the text, and the characters start `length` bytes before it.
    char* end = out.resize(length);
    if (!end) {
        QEL_LOG_ERROR("PathUtils", "Out of memory while reading the extension of %s.", path);
        return out;
    }
    char* chars = end - length;
    for (uint32_t i = 0; i < length; ++i) {
        const char c = dot[i];
        chars[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// An empty path, a null path or a failed stat gives 0. Otherwise the value is seconds times 10^9
// plus nanoseconds.
uint64_t get_file_write_time(const char* path) {
    if (!path || !*path) return 0;
    struct stat st;
    if (::stat(path, &st) != 0) return 0;
    const uint64_t t = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                       static_cast<uint64_t>(st.st_mtim.tv_nsec);
    return t != 0 ? t : 1;  // 0 is reserved for "no source"
}

namespace {

// Exactly the first `digits` characters (at most 16) as hexadecimal, else 0.
uint64_t parse_hex_digits(const char* text, uint64_t length, uint32_t digits) {
    // The digit check comes before strtoull, and at most 16 hex digits always fit, so the value
    // cannot overflow. Any text after the field is ignored: "0000002aXYZ" read with 8 digits gives
    // 42. An all-zero field also gives 0.
    if (!text || length < digits || !all_hex(text, digits)) return 0;
    char buffer[17];
    std::memcpy(buffer, text, digits);
    buffer[digits] = '\0';
    char* end = nullptr;
    const unsigned long long v = std::strtoull(buffer, &end, 16);
    return end == buffer + digits ? static_cast<uint64_t>(v) : 0;
}

}  // namespace

uint64_t parse_hex_u64(const char* text, uint64_t length) { return parse_hex_digits(text, length, 16); }

uint32_t parse_hex_u32(const char* text, uint64_t length) {
    return static_cast<uint32_t>(parse_hex_digits(text, length, 8));
}

// Compares exactly 9 bytes, the length of "internal:".
bool is_internal_uri(const char* uri) {
    return uri && std::strncmp(uri, "internal:", kInternalUriPrefixLength) == 0;
}

// Each character adds 6 bits, and only the low 24 bits are kept. Once 8 or more are pending, the
// top 8 become a byte. For "TWE=" this gives 0x4D and 0x61, then it stops at '='. The 2 leftover
// bits are dropped. out is cleared first, so it holds only this call's bytes.
bool base64_decode(const char* text, uint64_t length, Vector<uint8_t>& out) {
    out.clear();
    if (!text) return true;
    uint32_t bits = 0;
    uint32_t count = 0;
    for (uint64_t i = 0; i < length; ++i) {
        const int v = base64_value(text[i]);
        if (v < 0) break;
        bits = ((bits << 6) | static_cast<uint32_t>(v)) & 0xFFFFFFu;
        count += 6;
        if (count >= 8) {
            count -= 8;
            if (!out.push_back(static_cast<uint8_t>((bits >> count) & 0xFFu))) return false;
        }
    }
    return true;
}

}  // namespace qel

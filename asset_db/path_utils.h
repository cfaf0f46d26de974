#pragma once
// Small helpers on URIs and file paths: extensions, source time stamps, fixed-width
// hexadecimal fields, the "internal:" prefix and base64.
#include <cstdint>

#include "core/string.h"
#include "core/vector.h"

namespace qel {

// The extension of the final component with its dot, lower-cased (A-Z only);
// empty when there is none, or when it could not be stored (logged). The String
// is made on the given allocator.
String get_lowercase_extension(const char* path, Allocator* allocator);

// Last-write time in nanoseconds, following links; 0 when the path does not exist.
uint64_t get_file_write_time(const char* path);

// Exactly the first 16 (8) characters as hexadecimal; 0 when shorter or not all hex.
uint64_t parse_hex_u64(const char* text, uint64_t length);
uint32_t parse_hex_u32(const char* text, uint64_t length);

// True when uri begins with "internal:" (case-sensitive).
bool is_internal_uri(const char* uri);
inline constexpr uint32_t kInternalUriPrefixLength = 9;

// Standard alphabet; stops at the first character outside it (padding included).
// False when `out` could not grow: it then holds only the first bytes.
[[nodiscard]] bool base64_decode(const char* text, uint64_t length, Vector<uint8_t>& out);

}  // namespace qel

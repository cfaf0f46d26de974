#pragma once
// Whole-file reads and writes, file-system tests, directory listing, lexical
// path handling and the stored form of strings inside engine files. Paths are
// POSIX paths: '/' is the separator and a leading '/' makes a path absolute.
#include <cstdint>

#include "core/allocator.h"
#include "core/string.h"
#include "core/vector.h"

namespace qel {

enum class EFileResult : int32_t {
    Success = 0,
    OpenFailed = 1,
    OutOfMemory = 2,
    EmptyFile = 3,
    ReadWriteFailed = 4,
};

// A whole file in memory. A block from read_file belongs to the caller, who
// frees `data` through the allocator that was passed in.
struct FileBlock {
    uint64_t size = 0;
    void* data = nullptr;
};

// Reads the whole file into one block (alignment 8) from `allocator`. On any
// failure nothing stays allocated and `block` is unchanged.
EFileResult read_file(const char* path, FileBlock& block, Allocator* allocator);

// These return true on failure; on failure the vector is left as it was.
bool read_file_to_vector(const char* path, Vector<uint8_t>& out, bool add_nul);
bool read_binary_file(const char* path, Vector<uint8_t>& out);
// The bytes end with an added NUL.
bool read_text_file(const char* path, Vector<uint8_t>& out);

// Creates or truncates the file.
EFileResult write_file(const char* path, const FileBlock& block);
EFileResult write_vector_to_file(const char* path, const Vector<uint8_t>& bytes);

bool path_exists(const char* path);
bool is_directory(const char* path);
bool is_regular_file(const char* path);

// False only for a path that begins with '/'; true for null and empty paths.
bool is_relative_path(const char* path);
// '/' and '\\' (for cutting paths that came from other systems).
bool is_path_separator(char c);
bool is_ascii_letter(char c);

// Appends "<directory>/<name>" for each regular file directly in `directory`
// whose extension (with its dot, e.g. ".json") equals `extension` exactly; all
// regular files when `extension` is null. True when the listing succeeded
// (false too when `out` could not grow: it then holds the names listed so far).
bool list_files_with_extension(const char* directory, Vector<String>& out, const char* extension);

// Replaces the path by its lexical normal form, without touching the file
// system: single '/' separators, no "." elements, "x/.." pairs folded, ".."
// right after the root dropped; an emptied path becomes ".".
void normalize_path(String& path);

// When normalised `path` lies strictly below normalised `base` (whole elements
// only), the length of normalised `base`, so that the rest of the path starts
// at its separator; otherwise, and when the copies cannot be had, 0xFFFFFFFF.
uint32_t relative_path_prefix(const char* base, const char* path);

// Stored string: a little-endian 32-bit length and that many bytes. False, with
// `out` as it was, when it could not grow.
[[nodiscard]] bool serialize_string(Vector<uint8_t>& out, const String& s);
uint32_t serialized_string_size(const String& s);
// Reads one stored string at `cursor` and advances the cursor past it. Returns
// false, with cursor and `s` unchanged, when the stored string would run past
// `end`, and with cursor unchanged when `s` could not grow.
bool deserialize_string(const uint8_t*& cursor, const uint8_t* end, String& s);
// Appends `count` bytes; a count past the 32-bit element limit is reported on
// the assertion channel and nothing is appended. False when nothing was appended.
[[nodiscard]] bool append_bytes(Vector<uint8_t>& out, uint64_t count, const void* source);

}  // namespace qel

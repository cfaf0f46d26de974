/*
 * Gives whole-file I/O, stat-based file tests, directory listing, lexical path normalisation and a
 * length-prefixed string format. Reads share open_for_reading, which yields a descriptor and the
 * size, and read_exact, which loops until every byte arrives. read_file puts the bytes in a block
 * from the caller's allocator, while read_file_to_vector fills a scratch Vector and swaps its
 * fields into the target only on success. Both writers go through write_bytes. normalize_path
 * rewrites a String in place through normalize_chars, relative_path_prefix compares two normalised
 * copies, and serialize_string and deserialize_string share a 4-byte little-endian length prefix.
 */
#include "core/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/system_allocator.h"

namespace qel {

namespace {

// Opens a file for reading and gives its 64-bit size; -1 when it cannot be
// opened (a directory counts as not openable).
int open_for_reading(const char* path, uint64_t& size) {
    if (!path) return -1;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // A directory opens fine with O_RDONLY, so fstat is what rejects it; the descriptor is closed
    // before the -1.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Reads exactly `size` bytes; a short read (file shrank, I/O error) is a failure.
bool read_exact(int fd, void* buffer, uint64_t size) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        // Requests are capped at 1 GiB each; read may deliver less, so the loop repeats, retries
        // on EINTR and treats end of file (0) before size bytes as failure.
        const size_t chunk = size > (1ull << 30) ? (1ull << 30) : static_cast<size_t>(size);
        const ssize_t got = ::read(fd, out, chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        out += got;
        size -= static_cast<uint64_t>(got);
    }
    return true;
}

EFileResult write_bytes(const char* path, const void* data, uint64_t size) {
    if (!path) return EFileResult::OpenFailed;
    FILE* f = std::fopen(path, "wb");
    if (!f) return EFileResult::OpenFailed;
    bool ok = true;
    if (size > 0) ok = std::fwrite(data, 1, size, f) == size;
    // Buffered bytes that cannot be flushed are a failed write too.
    ok = ok && std::fflush(f) == 0 && !std::ferror(f);
    std::fclose(f);
    return ok ? EFileResult::Success : EFileResult::ReadWriteFailed;
}

// Lexical normal form of `p[0, length)`, written in place; returns the new
// length. The output never runs ahead of the input, so one buffer serves both.
uint32_t normalize_chars(char* p, uint32_t length) {
    if (length == 0) return 0;
    const bool root = p[0] == '/';
    const uint32_t base = root ? 1u : 0u;
    uint32_t r = base, w = base;
    uint32_t count = 0;     // elements written
    uint32_t dot_dots = 0;  // leading ".." elements (only ever at the front)
    bool trailing = false;  // the path ends in a directory separator
    // Example: "/a/./b/../c/" writes a, skips ".", writes /b, folds it on "..", writes /c, and the
    // trailing separator then gives "/a/c/".
    while (r < length) {
        while (r < length && p[r] == '/') ++r;
        if (r >= length) break;
        const uint32_t start = r;
        while (r < length && p[r] != '/') ++r;
        const uint32_t n = r - start;
        if (n == 1 && p[start] == '.') {
            trailing = true;
            continue;
        }
        if (n == 2 && p[start] == '.' && p[start + 1] == '.') {
            if (count > dot_dots) {
                // Fold "x/..": drop the last element written.
                uint32_t cut = w;
                while (cut > base && p[cut - 1] != '/') --cut;
                // w = cut - 1 also removes the separator before the dropped element; dropping the
                // first element returns w to base.
                w = cut > base ? cut - 1 : base;
                --count;
                trailing = true;
                continue;
            }
            // The root has no parent, so ".." directly below it is discarded.
            if (root) {
                trailing = true;
                continue;
            }
            // A relative path keeps this ".." as a leading element, which later folding never
            // removes because it needs count to exceed dot_dots.
            ++dot_dots;
        }
        if (count > 0) p[w++] = '/';
        std::memmove(p + w, p + start, n);
        w += n;
        ++count;
        // A separator after this element makes trailing true; "." and folded ".." set it too, so
        // "a/." ends as "a/".
        trailing = r < length;
    }
    // A separator is appended only after a real element: "../" stays "..", while a lone "/" or
    // "/.." stays "/" because w is already 1.
    if (trailing && count > dot_dots) p[w++] = '/';
    if (w == 0) p[w++] = '.';
    return w;
}

}  // namespace

EFileResult read_file(const char* path, FileBlock& block, Allocator* allocator) {
    uint64_t size = 0;
    const int fd = open_for_reading(path, size);
    if (fd < 0) return EFileResult::OpenFailed;
    EFileResult result = EFileResult::Success;
    void* data = nullptr;
    if (size == 0) {
        result = EFileResult::EmptyFile;
    } else if (!allocator || !(data = allocator->allocate(size, 8))) {
        result = EFileResult::OutOfMemory;
    } else if (!read_exact(fd, data, size)) {
        allocator->deallocate(data);
        result = EFileResult::ReadWriteFailed;
    } else {
        block.size = size;
        block.data = data;
    }
    ::close(fd);
    return result;
}

bool read_file_to_vector(const char* path, Vector<uint8_t>& out, bool add_nul) {
    uint64_t size = 0;
    const int fd = open_for_reading(path, size);
    // The return value is true for failure, so a file that cannot be opened returns true.
    if (fd < 0) return true;
    const uint64_t total = size + (add_nul ? 1u : 0u);
    bool failed = total > 0xFFFFFFFFull;  // element counts are 32-bit
    if (!failed) {
        // Read into a fresh list so that a failure leaves `out` as it was.
        Vector<uint8_t> bytes(out.mAllocator);
        if (total > 0) {
            // read_exact fills only the file's bytes; the optional NUL goes at index size
            // afterwards. An empty file without NUL skips all of this and still replaces out with
            // an empty list.
            failed = !bytes.set_capacity(static_cast<uint32_t>(total)) || !read_exact(fd, bytes.mData, size);
        }
        if (!failed) {
            if (add_nul) bytes.mData[size] = 0;
            bytes.mSize = static_cast<uint32_t>(total);  // every byte was written above
            std::swap(out.mSize, bytes.mSize);
            std::swap(out.mCapacity, bytes.mCapacity);
            std::swap(out.mData, bytes.mData);
        }
    }
    ::close(fd);
    return failed;
}

bool read_binary_file(const char* path, Vector<uint8_t>& out) { return read_file_to_vector(path, out, false); }

bool read_text_file(const char* path, Vector<uint8_t>& out) { return read_file_to_vector(path, out, true); }

EFileResult write_file(const char* path, const FileBlock& block) {
    // A null block with a nonzero size is refused before fopen, so no existing file is truncated.
    if (block.size > 0 && !block.data) return EFileResult::ReadWriteFailed;
    return write_bytes(path, block.data, block.size);
}

EFileResult write_vector_to_file(const char* path, const Vector<uint8_t>& bytes) {
    return write_bytes(path, bytes.mData, bytes.mSize);
}

bool path_exists(const char* path) {
    struct stat st {};
    return path && ::stat(path, &st) == 0;
}

bool is_directory(const char* path) {
    struct stat st {};
    return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const char* path) {
    struct stat st {};
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_relative_path(const char* path) { return !path || path[0] != '/'; }

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool list_files_with_extension(const char* directory, Vector<String>& out, const char* extension) {
    if (!is_directory(directory)) return false;
    DIR* dir = ::opendir(directory);
    if (!dir) return false;
    const size_t dir_length = std::strlen(directory);
    const bool has_slash = dir_length > 0 && directory[dir_length - 1] == '/';
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on error; clearing errno first is what tells
        // the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (extension) {
            const char* dot = std::strrchr(name, '.');
            // strrchr finds the last dot, so "a.tar.gz" has the extension ".gz" and a name without
            // a dot never matches.
            if (!dot || std::strcmp(dot, extension) != 0) continue;
        }
        // Symbolic links count by what they point to.
        bool regular = entry->d_type == DT_REG;
        // Some file systems report DT_UNKNOWN; fstatat without AT_SYMLINK_NOFOLLOW follows a link,
        // so its target decides.
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st {};
            regular = ::fstatat(::dirfd(dir), name, &st, 0) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular) continue;
        const size_t name_length = std::strlen(name);
        const size_t length = dir_length + (has_slash ? 0 : 1) + name_length;
        String* path = out.emplace_back();
        // resize gives the position just past the last character (null on failure), hence p = end
        // - length; e.g. "assets" and "x.json" need 6 + 1 + 6 = 13 characters.
        char* end = path ? path->resize(static_cast<uint32_t>(length)) : nullptr;
        if (!end) {
            if (path) out.shrink(out.size() - 1u);
            QEL_LOG_ERROR("FileUtils", "Out of memory while listing %s.", directory);
            ok = false;
            break;
        }
        char* p = end - length;
        std::memcpy(p, directory, dir_length);
        if (!has_slash) p[dir_length] = '/';
        std::memcpy(p + length - name_length, name, name_length);
    }
    ::closedir(dir);
    return ok;
}

void normalize_path(String& path) {
    const uint32_t length = path.length();
    if (length == 0) return;
    // The normal form is never longer: shrinking cannot fail.
    const uint32_t normal = normalize_chars(path.mChars.mData, length);
    // mChars keeps one element past the text for the NUL, hence normal + 1.
    path.mChars.shrink(normal + 1u);
    path.mChars.mData[normal] = '\0';
}

uint32_t relative_path_prefix(const char* base, const char* path) {
    // Scratch copies on the plain heap: callers need not have registered a thread.
    SystemAllocator heap;
    String b(&heap, base), p(&heap, path);
    // A copy that could not be had would compare as the empty path: refuse instead.
    if ((base && base[0] && b.empty()) || (path && path[0] && p.empty())) {
        QEL_LOG_ERROR("FileUtils", "Out of memory while comparing the path %s with %s.", path ? path : "",
                      base ? base : "");
        return 0xFFFFFFFFu;
    }
    normalize_path(b);
    normalize_path(p);
    const uint32_t nb = b.length(), np = p.length();
    // np <= nb also rejects a path equal to the base, since it must lie strictly below. Example:
    // base "/data" and path "/data/x" give nb = 5 with p[5] == '/', so 5 is returned.
    if (np <= nb || std::memcmp(b.c_str(), p.c_str(), nb) != 0) return 0xFFFFFFFFu;
    // The match must end at an element boundary: "/data" is no prefix of "/database".
    if (nb > 0 && b.c_str()[nb - 1] != '/' && p.c_str()[nb] != '/') return 0xFFFFFFFFu;
    return nb;
}

bool append_bytes(Vector<uint8_t>& out, uint64_t count, const void* source) {
    if (count == 0) return true;
    const uint32_t at = out.mSize;
    // Written as count > max - at so that at + count is never computed past 32 bits.
    if (count > 0xFFFFFFFFull - at) {  // element counts are 32-bit
        QEL_ASSERT(count <= 0xFFFFFFFFull - at);
        return false;
    }
    if (!out.resize(static_cast<uint32_t>(at + count))) return false;
    std::memcpy(out.mData + at, source, count);
    return true;
}

bool serialize_string(Vector<uint8_t>& out, const String& s) {
    const uint32_t n = s.length();
    const uint8_t length[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    const uint32_t at = out.size();
    if (append_bytes(out, 4, length) && append_bytes(out, n, s.c_str())) return true;
    // The first append may succeed before the second fails, so out is cut back to its old size.
    out.shrink(at);  // no half-written string
    return false;
}

uint32_t serialized_string_size(const String& s) { return 4u + s.length(); }

bool deserialize_string(const uint8_t*& cursor, const uint8_t* end, String& s) {
    if (!cursor || !end || end < cursor || end - cursor < 4) return false;
    const uint32_t n = uint32_t(cursor[0]) | uint32_t(cursor[1]) << 8 | uint32_t(cursor[2]) << 16 |
                       uint32_t(cursor[3]) << 24;
    // The payload left after the 4-byte length is compared in 64 bits; with 10 bytes left and n =
    // 7, 6 < 7 fails.
    if (static_cast<uint64_t>(end - cursor - 4) < n) return false;
    char* terminator = s.resize(n);
    if (!terminator) return false;
    std::memcpy(terminator - n, cursor + 4, n);
    cursor += 4 + n;
    return true;
}

}  // namespace qel

#include "asset_db/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/string.h"

namespace qel {

namespace {

bool write_all(int fd, const void* data, uint64_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const size_t chunk = size > (1u << 30) ? (1u << 30) : static_cast<size_t>(size);
        const ssize_t n = ::write(fd, p, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

// Creates a fresh temporary file beside `path`. New files get 0666 less the
// process umask, as the target itself would; `temp` receives the name used.
int create_temp_file(const char* path, String& temp) {
    static std::atomic<uint32_t> counter{0};
    char suffix[64];
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::snprintf(suffix, sizeof(suffix), ".tmp.%ld.%u", static_cast<long>(::getpid()),
                      counter.fetch_add(1, std::memory_order_relaxed));
        temp.assign(path);
        temp.append(suffix);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The file a path names once every symbolic link at its end is followed; a
// dangling link names the file it would create. False (errno set) on a loop.
bool resolve_links(const char* path, String& out) {
    out.assign(path);
    char target[PATH_MAX];
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (::lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        const ssize_t n = ::readlink(out.c_str(), target, sizeof(target) - 1);
        if (n < 0) return false;
        target[n] = '\0';
        if (target[0] == '/') {
            out.assign(target);
            continue;
        }
        // A relative link is relative to the directory holding it.
        const char* slash = std::strrchr(out.c_str(), '/');
        if (!slash) {
            out.assign(target);
            continue;
        }
        const uint32_t keep = static_cast<uint32_t>(slash - out.c_str()) + 1;
        out.resize(keep);
        out.append(target);
    }
    errno = ELOOP;
    return false;
}

// Writes into the file itself: what a FIFO, a device, or a file whose
// directory takes no new names needs.
bool write_in_place(const char* path, const void* data, uint64_t size, bool truncate, int& error) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC | (truncate ? O_CREAT | O_TRUNC : 0), 0666);
    if (fd < 0) {
        error = errno;
        return false;
    }
    bool ok = write_all(fd, data, size);
    error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    return ok;
}

// Errors of making the temporary file that leave the target itself writable.
bool no_room_beside(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG;
}

}  // namespace

bool write_file_atomically(const char* path, const void* data, uint64_t size, const char* tag) {
    if (path == nullptr || path[0] == '\0') {
        QEL_LOG_ERROR(tag, "Cannot write a file without a path.");
        return false;
    }
    if (data == nullptr && size != 0) {
        QEL_LOG_ERROR(tag, "Cannot write %s: no data.", path);
        return false;
    }
    LinearAllocatorScope scope;
    Allocator* scratch = scope.allocator() ? static_cast<Allocator*>(scope.allocator())
                                           : memory_globals::system_allocator();
    if (!scratch) {
        QEL_LOG_ERROR(tag, "Cannot write %s: no memory for the temporary path.", path);
        return false;
    }
    const auto fail = [&](int error) {
        QEL_LOG_ERROR(tag, "Cannot write %s: %s.", path, std::strerror(error));
        errno = error;
        return false;
    };
    struct stat st;
    const bool exists = ::stat(path, &st) == 0;
    int error = 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A FIFO or a device takes the bytes as they come; replacing it would
        // lose it. Opened by the given path: links such as /dev/stdout name a
        // pipe by no path of its own.
        if (!write_in_place(path, data, size, false, error)) return fail(error);
        return true;
    }
    String target(scratch);
    if (!resolve_links(path, target)) return fail(errno);
    const char* targetPath = target.c_str();

    String temp(scratch);
    const int fd = create_temp_file(targetPath, temp);
    if (fd < 0) {
        error = errno;
        if (exists && no_room_beside(error)) {
            if (!write_in_place(targetPath, data, size, true, error)) return fail(error);
            return true;
        }
        return fail(error);
    }
    const char* tempPath = temp.c_str();
    bool ok = write_all(fd, data, size);
    error = ok ? 0 : errno;
    // Replacing a file keeps its permissions.
    if (ok && exists && ::fchmod(fd, st.st_mode & 07777) != 0) {
        ok = false;
        error = errno;
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(tempPath, targetPath) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(tempPath);
        return fail(error);
    }
    return true;
}

}  // namespace qel

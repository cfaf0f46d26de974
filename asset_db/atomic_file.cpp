#include "asset_db/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The mode a newly created file would get, or the existing target's own mode.
mode_t target_mode(const char* path) {
    struct stat st;
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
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
    String temp(scratch, path);
    temp.append(".tmp.XXXXXX");
    char* tempPath = temp.mChars.mData;

    const int fd = ::mkstemp(tempPath);
    if (fd < 0) {
        QEL_LOG_ERROR(tag, "Cannot write %s: %s.", path, std::strerror(errno));
        return false;
    }
    bool ok = write_all(fd, data, size);
    int error = ok ? 0 : errno;
    if (ok && ::fchmod(fd, target_mode(path)) != 0) {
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
    if (ok && ::rename(tempPath, path) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(tempPath);
        QEL_LOG_ERROR(tag, "Cannot write %s: %s.", path, std::strerror(error));
    }
    return ok;
}

}  // namespace qel

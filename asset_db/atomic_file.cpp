#include "asset_db/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
    String temp(scratch);
    const int fd = create_temp_file(path, temp);
    if (fd < 0) {
        QEL_LOG_ERROR(tag, "Cannot write %s: %s.", path, std::strerror(errno));
        return false;
    }
    const char* tempPath = temp.c_str();
    bool ok = write_all(fd, data, size);
    int error = ok ? 0 : errno;
    // Replacing a file keeps its permissions.
    struct stat st;
    if (ok && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, st.st_mode & 07777) != 0) {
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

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
        if (!temp.assign(path) || !temp.append(suffix)) {
            errno = ENOMEM;
            return -1;
        }
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The file a path names once every symbolic link at its end is followed; a
// dangling link names the file it would create. False (errno set) on a loop or
// when the name could not be stored (ENOMEM).
bool resolve_links(const char* path, String& out) {
    const auto no_memory = [] {
        errno = ENOMEM;
        return false;
    };
    if (!out.assign(path)) return no_memory();
    char target[PATH_MAX];
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (::lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        const ssize_t n = ::readlink(out.c_str(), target, sizeof(target) - 1);
        if (n < 0) return false;
        target[n] = '\0';
        if (target[0] == '/') {
            if (!out.assign(target)) return no_memory();
            continue;
        }
        // A relative link is relative to the directory holding it.
        const char* slash = std::strrchr(out.c_str(), '/');
        if (!slash) {
            if (!out.assign(target)) return no_memory();
            continue;
        }
        const uint32_t keep = static_cast<uint32_t>(slash - out.c_str()) + 1;
        if (!out.resize(keep) || !out.append(target)) return no_memory();
    }
    errno = ELOOP;
    return false;
}

// Errors of making the temporary file that leave the target itself writable.
bool no_room_beside(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG;
}

// A copy of `text` on the process allocator.
char* copy_text(const char* text) {
    Allocator* allocator = memory_globals::system_allocator();
    const size_t length = std::strlen(text);
    char* copy = allocator ? static_cast<char*>(allocator->allocate(length + 1, 1)) : nullptr;
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

void free_text(char*& text) {
    if (text) memory_globals::system_allocator()->deallocate(text);
    text = nullptr;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(const char* path, const char* tag) : mPath(path ? path : ""), mTag(tag) {}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

bool AtomicFileWriter::fail(int error) {
    QEL_LOG_ERROR(mTag, "Cannot write %s: %s.", mPath, std::strerror(error));
    abandon();
    errno = error;
    return false;
}

bool AtomicFileWriter::begin() {
    abandon();
    if (mPath[0] == '\0') {
        QEL_LOG_ERROR(mTag, "Cannot write a file without a path.");
        errno = ENOENT;
        return false;
    }
    struct stat st;
    mExists = ::stat(mPath, &st) == 0;
    mPermissions = mExists ? (st.st_mode & 07777) : 0;
    if (mExists && !S_ISREG(st.st_mode)) {
        // A FIFO or a device takes the bytes as they come; replacing it would
        // lose it. Opened by the given path at commit: links such as
        // /dev/stdout name a pipe by no path of its own.
        mMode = Mode::Device;
        return true;
    }
    {
        LinearAllocatorScope scope;
        Allocator* scratch = scope.allocator() ? static_cast<Allocator*>(scope.allocator())
                                               : memory_globals::system_allocator();
        if (!scratch) return fail(ENOMEM);
        String target(scratch);
        if (!resolve_links(mPath, target)) return fail(errno);
        mTarget = copy_text(target.c_str());
        String temp(scratch);
        mFd = create_temp_file(target.c_str(), temp);
        const int error = errno;
        if (mFd >= 0) mTemp = copy_text(temp.c_str());
        if (!mTarget || (mFd >= 0 && !mTemp)) return fail(ENOMEM);
        if (mFd < 0) {
            if (!mExists || !no_room_beside(error)) return fail(error);
            // No temporary file can be made beside it: the file itself is
            // truncated and written at commit.
            mMode = Mode::InPlace;
            return true;
        }
    }
    mMode = Mode::Temporary;
    return true;
}

bool AtomicFileWriter::write(const void* data, uint64_t size) {
    if (size == 0) return mMode != Mode::Closed;
    switch (mMode) {
        case Mode::Closed: errno = EBADF; return false;
        case Mode::Temporary:
            if (!write_all(mFd, data, size)) return fail(errno);
            return true;
        case Mode::Device:
        case Mode::InPlace: break;
    }
    if (mHeldCapacity - mHeldSize < size) {
        uint64_t capacity = mHeldCapacity ? mHeldCapacity : (1u << 20);
        while (capacity - mHeldSize < size) capacity += capacity / 2;
        Allocator* allocator = memory_globals::system_allocator();
        void* block = mHeld ? allocator->reallocate(mHeld, capacity, 8) : allocator->allocate(capacity, 8);
        if (!block) return fail(ENOMEM);
        mHeld = static_cast<char*>(block);
        mHeldCapacity = capacity;
    }
    std::memcpy(mHeld + mHeldSize, data, size);
    mHeldSize += size;
    return true;
}

bool AtomicFileWriter::commit(const void* tail, uint64_t tailSize) {
    if (tail == nullptr && tailSize != 0) {
        QEL_LOG_ERROR(mTag, "Cannot write %s: no data.", mPath);
        abandon();
        errno = EINVAL;
        return false;
    }
    int error = 0;
    switch (mMode) {
        case Mode::Closed: errno = EBADF; return false;
        case Mode::Device:
        case Mode::InPlace: {
            const int fd = ::open(mMode == Mode::Device ? mPath : mTarget,
                                  O_WRONLY | O_CLOEXEC | (mMode == Mode::InPlace ? O_TRUNC : 0));
            if (fd < 0) return fail(errno);
            bool ok = write_all(fd, mHeld, mHeldSize) && write_all(fd, tail, tailSize);
            error = ok ? 0 : errno;
            if (::close(fd) != 0 && ok) {
                ok = false;
                error = errno;
            }
            if (!ok) return fail(error);
            abandon();
            return true;
        }
        case Mode::Temporary: break;
    }
    bool ok = write_all(mFd, tail, tailSize);
    error = ok ? 0 : errno;
    // Replacing a file keeps its permissions.
    if (ok && mExists && ::fchmod(mFd, mPermissions) != 0) {
        ok = false;
        error = errno;
    }
    if (ok && ::fsync(mFd) != 0) {
        ok = false;
        error = errno;
    }
    if (::close(mFd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    mFd = -1;
    if (ok && ::rename(mTemp, mTarget) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) return fail(error);
    free_text(mTemp);  // renamed: nothing to remove
    abandon();
    return true;
}

void AtomicFileWriter::abandon() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    if (mTemp) ::unlink(mTemp);
    free_text(mTemp);
    free_text(mTarget);
    if (mHeld) memory_globals::system_allocator()->deallocate(mHeld);
    mHeld = nullptr;
    mHeldSize = mHeldCapacity = 0;
    mMode = Mode::Closed;
}

bool write_file_atomically(const char* path, const void* data, uint64_t size, const char* tag) {
    if (path != nullptr && path[0] != '\0' && data == nullptr && size != 0) {
        QEL_LOG_ERROR(tag, "Cannot write %s: no data.", path);
        return false;
    }
    AtomicFileWriter file(path, tag);
    return file.begin() && file.commit(data, size);
}

}  // namespace qel

#pragma once
// Whole-file writes that never leave a partial regular file behind: the bytes
// go to a temporary file beside the target, which is renamed over it only once
// they are all written. A symbolic link is followed first, so the link stays
// and its target gets the bytes; anything that is not a regular file (a FIFO,
// a device) is written straight into; where no temporary file can be made
// beside the target (a writable file in a read-only directory) the file itself
// is truncated and written.
#include <cstdint>

namespace qel {

// A whole-file write in parts, for texts made as they are written. begin()
// decides where the bytes go (as write_file_atomically does), write() passes
// them on, commit() finishes; abandon() (or destruction before commit) leaves
// the target as it was. Into a temporary file the bytes go as they come; for a
// FIFO, a device or a file truncated in place they are held until commit, so
// an abandoned write touches none of them. Failures log under `tag` and keep
// errno.
class AtomicFileWriter {
public:
    AtomicFileWriter(const char* path, const char* tag);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    bool begin();
    bool write(const void* data, uint64_t size);
    // Writes what is held, then `tail`, and puts the file in place.
    bool commit(const void* tail = nullptr, uint64_t tailSize = 0);
    void abandon();

private:
    enum class Mode { Closed, Temporary, Device, InPlace };
    bool fail(int error);

    const char* mPath;
    const char* mTag;
    Mode mMode = Mode::Closed;
    int mFd = -1;
    bool mExists = false;
    uint32_t mPermissions = 0;
    char* mTarget = nullptr;  // the real file, links followed
    char* mTemp = nullptr;
    char* mHeld = nullptr;
    uint64_t mHeldSize = 0;
    uint64_t mHeldCapacity = 0;
};

// Writes `size` bytes of `data` into the file at `path` (created when missing).
// On failure an error naming the path is logged under `tag` with errno kept
// for the caller; a regular file replaced through a temporary file is then
// untouched and the temporary file is removed.
bool write_file_atomically(const char* path, const void* data, uint64_t size, const char* tag);

}  // namespace qel

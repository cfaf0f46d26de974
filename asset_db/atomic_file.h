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

// Writes `size` bytes of `data` into the file at `path` (created when missing).
// On failure an error naming the path is logged under `tag` with errno kept
// for the caller; a regular file replaced through a temporary file is then
// untouched and the temporary file is removed.
bool write_file_atomically(const char* path, const void* data, uint64_t size, const char* tag);

}  // namespace qel

#pragma once
// Whole-file writes that never leave a partial file behind: the bytes go to a
// temporary file beside the target, which is renamed over it only once they
// are all written.
#include <cstdint>

namespace qel {

// Replaces (or creates) the file at `path` with `size` bytes of `data`. On failure
// the old file, if any, is untouched, the temporary file is removed, and an error
// naming the path is logged under `tag`.
bool write_file_atomically(const char* path, const void* data, uint64_t size, const char* tag);

}  // namespace qel

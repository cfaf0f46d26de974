#pragma once
// Operating-system services behind one header: the module's own directory,
// shared libraries by name, the monotonic clock, the OS random source, the
// process working set and call stacks.
#include <cstdint>

#include "core/string.h"

namespace qel {

// The directory of the module file that holds this code (cut at its last '/');
// "." when it cannot be found. False when `out` could not grow.
[[nodiscard]] bool get_module_directory(String& out);

// Resident set size of the process in bytes; 0 when it cannot be read.
uint64_t get_process_memory_usage();

// Nanoseconds of the monotonic clock.
int64_t clock_now_ns();

// Fills `size` bytes from the OS random source; false when it fails.
bool read_os_random(void* buffer, uint64_t size);

// Shared libraries by name. load_library loads (or references) the library;
// find_loaded_library only returns one that is already in the process.
// Both return null on failure.
void* load_library(const char* name);
void* find_loaded_library(const char* name);
void* find_library_symbol(void* library, const char* symbol);
void unload_library(void* library);

// Up to `count` return addresses of the calling thread's stack, this routine's
// own frame first; returns how many were stored.
uint16_t capture_stack_trace(uint64_t* frames, uint16_t count);

// Logs one line per frame with the tag "Callstack", stopping at the first 0.
void print_callstack(const uint64_t* frames, uint16_t count, uint8_t level);

}  // namespace qel

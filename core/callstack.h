#pragma once
// Call-stack capture for the debug tracking allocator on Linux,
// Through execinfo's backtrace. Named apart from the OS layer's
// capture_stack_trace / print_callstack (core/os.h), which may forward here.
#include <cstdint>

namespace qel {

// Captures up to `count` return addresses of the calling thread's stack, skipping
// none (this routine's own frame comes first); returns how many were stored.
uint16_t callstack_capture(uint64_t* frames, uint16_t count);

// Logs one line per frame (symbol text when available) at the given level with
// the tag "Callstack".
void callstack_log(const uint64_t* frames, uint16_t count, uint8_t level);

}  // namespace qel

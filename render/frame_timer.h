#pragma once
// Seconds between updates on the monotonic clock.
#include <cstdint>

#include "core/os.h"

namespace qel {

struct FrameTimer {
    int64_t last = clock_now_ns();

    // Seconds since the previous tick (or construction), from whole microseconds.
    float tick() {
        const int64_t now = clock_now_ns();
        const float seconds = float((now - last) / 1000) / 1e6f;
        last = now;
        return seconds;
    }
    float elapsed() const { return float(clock_now_ns() - last) / 1e9f; }
};

}  // namespace qel

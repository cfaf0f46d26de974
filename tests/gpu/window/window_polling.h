#pragma once
// Waiting on a window of a private X server: events arrive when they arrive.
#include <chrono>
#include <functional>
#include <thread>

#include "gpu/graphics_api.h"

namespace qel::test {

// Polls the window until `done` holds (or a few seconds passed).
inline bool poll_until(Window* window, const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
        backend::poll_window_events(window);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace qel::test

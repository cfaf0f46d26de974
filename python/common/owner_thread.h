#pragma once
// The thread that started a module's engine. Its allocators, its string cache
// and the GPU objects made on it are that thread's: while the engine is up,
// calls from any other thread are refused with a log line, not run.
#include <thread>

#include "core/log.h"

namespace qel::py {

struct OwnerThread {
    bool engaged = false;  // an engine is up
    std::thread::id id;

    void take() {
        engaged = true;
        id = std::this_thread::get_id();
    }
    void release() { engaged = false; }
    bool is_current() const { return std::this_thread::get_id() == id; }

    // True when no engine is up or the call comes from its thread.
    bool admits(const char* tag, const char* operation, const char* object) const {
        if (!engaged || is_current()) return true;
        QEL_LOG_ERROR(tag, "%s: Called from a thread other than the one that started the %s.", operation, object);
        return false;
    }
};

}  // namespace qel::py

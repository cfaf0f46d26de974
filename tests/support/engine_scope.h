#pragma once
// The engine's start-up as the modules do it, for the life of the object:
// optionally a logger installed first, the memory globals on the tracking
// allocator, the calling thread registered and optionally the string cache.
// The end undoes it in reverse order and fails the running test when engine
// memory leaked.
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace qel::test {

class EngineScope {
public:
    enum class Strings { Without, WithCache };

    explicit EngineScope(Logger* logger = nullptr, Strings strings = Strings::Without)
        : mLogger(logger), mStrings(strings) {
        if (mLogger) log_globals::override_logger(mLogger);
        memory_globals::initialize(SystemAllocatorType_Track);
        memory_globals::register_thread();
        if (mStrings == Strings::WithCache) Singleton<StringCache>::create(memory_globals::system_allocator());
    }
    ~EngineScope() {
        if (mStrings == Strings::WithCache) Singleton<StringCache>::destroy();
        memory_globals::unregister_thread();
        EXPECT_TRUE(memory_globals::no_leaks()) << "engine memory leaked";
        memory_globals::shutdown();
        if (mLogger) log_globals::reset_logger();
    }
    EngineScope(const EngineScope&) = delete;
    EngineScope& operator=(const EngineScope&) = delete;

private:
    Logger* mLogger;
    Strings mStrings;
};

}  // namespace qel::test

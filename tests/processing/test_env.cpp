// Every test runs with the memory globals up and the main thread registered, as
// the engine's modules do; the leak check runs at the end.
#include <gtest/gtest.h>

#include "core/memory_globals.h"

namespace {

class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qel::memory_globals::initialize(qel::SystemAllocatorType_Track);
        qel::memory_globals::register_thread();
    }
    void TearDown() override {
        qel::memory_globals::unregister_thread();
        EXPECT_TRUE(qel::memory_globals::no_leaks());
        qel::memory_globals::shutdown();
    }
};

const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

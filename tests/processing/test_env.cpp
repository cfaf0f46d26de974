// Every test runs with the memory globals up and the main thread registered, as
// the engine's modules do; the leak check runs at the end.
#include <gtest/gtest.h>

#include <optional>

#include "support/engine_scope.h"

namespace {

class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override { mEngine.emplace(); }
    void TearDown() override { mEngine.reset(); }

private:
    std::optional<qel::test::EngineScope> mEngine;
};

const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

// How the fast path tracer spreads a camera's samples over its iterations.
#include <gtest/gtest.h>

#include "render/passes/fast_path_tracer_pass.h"

namespace qel {
namespace {

TEST(FastPathTracerIterations, SpreadsTheSamplesOverAtMostFourIterations) {
    struct Case {
        uint32_t spp, iterations, samplesPerIteration;
    };
    const Case cases[] = {{0, 1, 1}, {1, 1, 1}, {3, 3, 1}, {4, 4, 1}, {5, 4, 2}, {9, 4, 3}, {16, 4, 4}, {1000, 4, 250}};
    for (const Case& c : cases) {
        const FptIterations split = fpt_iterations(c.spp);
        EXPECT_EQ(split.iterations, c.iterations) << "spp " << c.spp;
        EXPECT_EQ(split.samplesPerIteration, c.samplesPerIteration) << "spp " << c.spp;
    }
}

}  // namespace
}  // namespace qel

// The lens model: the corrected field of view, round trips, and the table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "processing/texture_asset.h"
#include "render/scene/lens_distortion.h"
#include "support/engine_scope.h"
#include "support/recording_logger.h"

namespace qel::test {
namespace {

// Sixty degrees in radians, used as the uncorrected vertical field.
constexpr float kSixty = 1.0471976f;
constexpr float kAspect = 16.0f / 9.0f;

TEST(LensDistortionTest, CorrectedFieldOfView) {
    struct Case {
        float k1;
        float degrees;
    };
    // Barrel distortion (k1 = −0.1) widens the 60-degree field to about 74.5 degrees, while
    // pincushion (k1 = 0.1) leaves it at 60.
    for (Case c : {Case{0.0f, 60.0f}, Case{-0.1f, 74.5f}, Case{0.1f, 60.0f}}) {
        const LensDistortion lens{c.k1, 0.0f, 0.0f};
        EXPECT_NEAR(radians_to_degrees(lens.corrected_fov(kAspect, kSixty)), c.degrees, 0.3f) << c.k1;
    }
    // The identity lens returns the input angle with no rounding at all.
    EXPECT_EQ(LensDistortion().corrected_fov(kAspect, kSixty), kSixty);  // exactly
    // A NaN coefficient does not count as the identity.
    EXPECT_FALSE((LensDistortion{NAN, 0.0f, 0.0f}).is_identity());
}

TEST(LensDistortionTest, UndistortInvertsDistort) {
    for (float k1 : {-0.1f, 0.1f}) {
        const LensDistortion lens{k1, 0.0f, 0.0f};
        EXPECT_NEAR(lens.undistort(lens.distort(0.5f)), 0.5f, 1e-5f) << k1;
    }
}

TEST(LensDistortionTest, TableEntriesAndFitWarning) {
    RecordingLogger log;
    EngineScope engine(&log);
    {
        TextureAsset table(memory_globals::system_allocator());
        const LensDistortion lens{-0.1f, 0.0f, 0.0f};
        float last = 0.0f;
        // Builds a 256 × 1 table of 32-bit floats, 256 × 4 = 1024 bytes, and reports its last
        // entry through last.
        ASSERT_TRUE(lens.build_lut(kAspect, kSixty, table, &last));
        EXPECT_EQ(table.dimension, ETextureDimension::Tex2D);
        EXPECT_EQ(table.format, ETextureFormat::R32_Float);
        EXPECT_EQ(table.width, 256u);
        EXPECT_EQ(table.height, 1u);
        EXPECT_EQ(table.mips, 1u);
        ASSERT_EQ(table.bytes.size(), 1024u);
        float entries[256];
        std::memcpy(entries, table.bytes.data(), sizeof(entries));
        const float t = std::tan(kSixty / 2);
        const float tc = std::tan(lens.corrected_fov(kAspect, kSixty) / 2);
        // Entry 0 is the ratio of the tangents of the uncorrected and corrected half-angles.
        EXPECT_FLOAT_EQ(entries[0], t / tc);
        EXPECT_EQ(entries[255], last);
        // Entry 255 is the frame's corner: the undistortion ratio of the half-diagonal.
        const float l = t * std::sqrt(kAspect * kAspect + 1.0f);
        EXPECT_NEAR(entries[255], lens.undistort(l) / l * (t / tc), 1e-6f);
        EXPECT_FALSE(log.contains("could not be modeled"));

        // A strong barrel lens cannot be fitted: warned, and the table is still whole.
        const LensDistortion strong{-0.3f, 0.0f, 0.0f};
        // Filling with 0xFF bytes makes every float a NaN, so the finite check below proves the
        // rebuild wrote all 256 entries.
        std::memset(table.bytes.data(), 0xFF, table.bytes.size());
        ASSERT_TRUE(strong.build_lut(kAspect, kSixty, table));
        EXPECT_TRUE(log.has("The radial distortion could not be modeled for a 60 degree frame, the distortion "
                            "will not be accurate."));
        std::memcpy(entries, table.bytes.data(), sizeof(entries));
        for (float e : entries) EXPECT_TRUE(std::isfinite(e));
    }
}

}  // namespace
}  // namespace qel::test

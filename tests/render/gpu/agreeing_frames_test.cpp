// Frames that must agree, in every lit mode through the rendering server: a
// red ball over a grey floor under a sun and a constant sky, drawn once as a
// modest scene and once changed in a way the picture must not show: clip
// planes far apart, the ball or a box mirrored along one axis, and the whole
// scene and camera made a thousand times smaller. The two frames are compared
// pixel by pixel; a pair that disagrees is written as PNG.
#include <cstdint>
#include <string>

#include "pipeline_frame_fixture.h"

namespace qel::test {
namespace {

constexpr uint32_t kSize = 64;

using FrameFixture = PipelineFrameFixtureOn<::testing::TestWithParam<ERenderMode>>;

const char* mode_name(ERenderMode mode) {
    switch (mode) {
        case ERenderMode::FastPathTracer: return "FastPathTracer";
        case ERenderMode::RefPathTracer: return "RefPathTracer";
        default: return "Forward";
    }
}

struct Ball {
    EPrimitiveType shape = EPrimitiveType::Sphere;
    float3 mirror{1, 1, 1};  // signs of the shape's scale
};

struct Difference {
    double mean = 0;            // over all channels, in 8-bit levels
    uint32_t farOff = 0;        // pixels with a channel more than kFarOff levels off
    uint32_t blackAdded = 0;    // pixels black in the frame and not in the reference
};
constexpr int kFarOff = 24;
// What two renderings of one picture may differ by: rounding, not a feature.
constexpr double kMeanLimit = 0.5;
constexpr uint32_t kFarOffLimit = 2;

Difference compare(const Srgb8Frame& reference, const Srgb8Frame& frame) {
    Difference d;
    uint64_t sum = 0;
    for (size_t p = 0; p + 3 < frame.rgba.size(); p += 4) {
        int worst = 0, lumRef = 0, lum = 0;
        for (size_t c = 0; c < 3; ++c) {
            const int off = std::abs(int(frame.rgba[p + c]) - int(reference.rgba[p + c]));
            sum += uint64_t(off);
            worst = std::max(worst, off);
            lumRef = std::max(lumRef, int(reference.rgba[p + c]));
            lum = std::max(lum, int(frame.rgba[p + c]));
        }
        d.farOff += worst > kFarOff ? 1 : 0;
        d.blackAdded += lum <= 2 && lumRef > 2 ? 1 : 0;
    }
    d.mean = double(sum) / double(frame.rgba.size() / 4 * 3);
    return d;
}

class AgreeingFramesTest : public FrameFixture {
protected:
    AgreeingFramesTest() : FrameFixture(kSize, GetParam()) {}

    // The scene at `unit` (1 is metres) seen by a camera with these planes.
    Srgb8Frame render(float unit, float nearPlane, float farPlane, Ball ball = {}) {
        if (this->mServer->scene()) this->mServer->unload_scene();
        SceneAsset scene(memory_globals::system_allocator());
        const float size = ball.shape == EPrimitiveType::Sphere ? 0.5f : 0.7f;
        const bool built =
            scene.instanceArray.push_back(primitive(1, EPrimitiveType::Plane, float3(0, 0, 0),
                                                    float3(8, 1, 8) * unit, float3(0.5f, 0.5f, 0.5f), 0.7f, 0)) &&
            scene.instanceArray.push_back(primitive(2, ball.shape, float3(0, size * 0.5f, 0) * unit,
                                                    ball.mirror * (size * unit), float3(0.9f, 0.1f, 0.1f), 0.5f, 0)) &&
            scene.lightArray.push_back(sun(normalize_float3(float3(0.4f, -1.0f, 0.3f)), 3.0f)) &&
            scene.envMapArray.push_back(environment(0.5f));
        if (!built) {
            ADD_FAILURE() << "no memory for the scene";
            return Srgb8Frame();
        }
        CameraAsset camera;
        camera.nearPlane = nearPlane;
        camera.farPlane = farPlane;
        camera.spp = 4;
        PinholeCamera pinhole;
        return FrameFixture::render(scene, camera, float3(0.0f, 0.9f, 2.2f) * unit, float3(0.0f, -0.5f, -2.2f),
                                    pinhole);
    }
    void expect_agree(const Srgb8Frame& reference, const Srgb8Frame& frame, const std::string& what) {
        const Difference d = compare(reference, frame);
        EXPECT_LE(d.mean, kMeanLimit) << what;
        EXPECT_LE(d.farOff, kFarOffLimit) << what;
        EXPECT_EQ(d.blackAdded, 0u) << what;
        if (d.mean > kMeanLimit || d.farOff > kFarOffLimit || d.blackAdded != 0) {
            const std::string name = std::string("agreeing_") + mode_name(GetParam()) + "_" + what;
            write_png_of(reference, name + "_reference");
            write_png_of(frame, name);
        }
    }
};

// Every pair of planes the camera accepts, after its own clamps, draws the
// scene as a modest pair does: depth and the camera's rays hold over the
// whole range the record stores, for a scene a few metres away and for one a
// few hundred metres away, where depth must still tell the ball from the
// floor behind it.
TEST_P(AgreeingFramesTest, WideClipRangesDrawAsAModestOne) {
    const float2 pairs[] = {{1e-4f, 3000.0f}, {5e-4f, 20000.0f}, {1e-3f, 1e6f}, {6.2e-5f, 65504.0f}};
    for (const float unit : {1.0f, 100.0f}) {
        const Srgb8Frame reference = render(unit, 0.1f * unit, 100.0f * unit);
        write_png_of(reference, std::string("agreeing_") + mode_name(GetParam()) + "_planes_reference_" +
                                    std::to_string(int(unit)));
        for (const float2 planes : pairs) {
            const Srgb8Frame frame = render(unit, planes.x, planes.y);
            expect_agree(reference, frame,
                         "planes_" + std::to_string(planes.x) + "_" + std::to_string(planes.y) + "_at_" +
                             std::to_string(int(unit)));
        }
    }
}

// A shape scaled by -1 along one axis (or three) is the same shape: it is
// drawn as the unmirrored one, lit from outside.
TEST_P(AgreeingFramesTest, MirroredShapesDrawAsUnmirroredOnes) {
    const Ball cases[] = {{EPrimitiveType::Sphere, float3(-1, 1, 1)}, {EPrimitiveType::Sphere, float3(1, 1, -1)},
                          {EPrimitiveType::Box, float3(-1, 1, 1)},    {EPrimitiveType::Box, float3(1, -1, 1)},
                          {EPrimitiveType::Sphere, float3(-1, -1, -1)}};
    for (const EPrimitiveType shape : {EPrimitiveType::Sphere, EPrimitiveType::Box}) {
        const Srgb8Frame reference = render(1.0f, 0.1f, 100.0f, Ball{shape, float3(1, 1, 1)});
        for (const Ball& ball : cases) {
            if (ball.shape != shape) continue;
            const Srgb8Frame frame = render(1.0f, 0.1f, 100.0f, ball);
            const std::string what = std::string(shape == EPrimitiveType::Sphere ? "sphere" : "box") + "_" +
                                     std::to_string(int(ball.mirror.x)) + std::to_string(int(ball.mirror.y)) +
                                     std::to_string(int(ball.mirror.z));
            expect_agree(reference, frame, what);
        }
    }
}

// The frame does not depend on the scene's unit: a ball of a millimetre seen
// from a few millimetres draws, contact shadow included, as the same scene in
// metres, and so does one a thousand times larger.
TEST_P(AgreeingFramesTest, SceneUnitDoesNotShowInTheFrame) {
    const Srgb8Frame reference = render(1.0f, 0.1f, 100.0f);
    for (const float unit : {1e-3f, 1e3f}) {
        const Srgb8Frame frame = render(unit, 0.1f * unit, 100.0f * unit);
        expect_agree(reference, frame, "unit_" + std::to_string(unit));
    }
}

INSTANTIATE_TEST_SUITE_P(LitModes, AgreeingFramesTest,
                         ::testing::Values(ERenderMode::Forward, ERenderMode::FastPathTracer,
                                           ERenderMode::RefPathTracer),
                         [](const ::testing::TestParamInfo<ERenderMode>& info) {
                             return std::string(mode_name(info.param));
                         });

}  // namespace
}  // namespace qel::test

// Camera records as the programs read them: byte offsets of the packed fields,
// the profile's clamps, the clip planes the halves can hold, the mode bits and
// the derived matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/math/half.h"
#include "core/math/matrix.h"
#include "core/math/quaternion.h"
#include "core/math/transform.h"
#include "core/math/vector_math.h"
#include "render/scene/gpu_camera.h"
#include "support/engine_scope.h"
#include "support/recording_logger.h"

namespace qel::test {
namespace {

// Copies a T out of the record at a byte offset with memcpy, so packed fields can be read at any
// alignment without relying on the struct's member names.
template <typename T>
T at(const GpuCamera& record, uint32_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&record) + offset, sizeof(T));
    return value;
}
// Reads the 16-bit half stored at the offset and widens it to float.
float half_at(const GpuCamera& record, uint32_t offset) { return half_to_float(at<uint16_t>(record, offset)); }

// Each test installs a recording logger through the engine scope, so warnings raised while filling
// a record can be checked with log.has.
class GpuCameraTest : public ::testing::Test {
protected:
    RecordingLogger log;
    // Declared after log, so log already exists when its address is handed to the scope; members
    // are built in declaration order.
    EngineScope engine{&log};

    // Fills a zeroed record from the camera and profile and returns it by value.
    GpuCamera fill(const CameraAsset& camera, const CameraProfileAsset& profile) {
        GpuCamera record{};
        gpu_camera::set_from_camera(camera, profile, record);
        return record;
    }
};

TEST_F(GpuCameraTest, DefaultCameraPacksAtItsOffsets) {
    CameraAsset camera;
    camera.resolution = {1920, 1080};
    camera.position = float3(1, 2, 3);
    camera.rotation = quaternion(0, 0.7071068f, 0, 0.7071068f);
    // 0x10004 is 65540; offset 292 must read 0xFFFF, not the 4 that wrapping would leave.
    camera.spp = 0x10004;  // clamped to what the 16 bits hold, not wrapped
    camera.denoise = true;
    camera.antiAliasing = EAntiAliasing::SMAA;
    GpuCamera r{};
    // Set before the fill so that offsets 324 and 328 can show the fill leaves them alone.
    r.lutSlot = 17;
    r.samplerSlot = 18;
    gpu_camera::set_from_camera(camera, gpu_camera::default_profile(), r);

    // The inverse width and height are full floats, so these compare against the exact quotients.
    EXPECT_FLOAT_EQ(at<float>(r, 256), 1.0f / 1920.0f);
    EXPECT_FLOAT_EQ(at<float>(r, 260), 1.0f / 1080.0f);
    // The near plane 0.1 has no exact half, hence the tolerance; the far plane 100 does, so it is
    // compared exactly.
    EXPECT_NEAR(half_at(r, 264), 0.1f, 1e-4f);
    EXPECT_EQ(half_at(r, 266), 100.0f);
    EXPECT_EQ(at<uint16_t>(r, 268), 1920);
    EXPECT_EQ(at<uint16_t>(r, 270), 1080);
    // Position x sits at 272 and z at 280, which leaves y at 276.
    EXPECT_EQ(at<float>(r, 272), 1.0f);
    EXPECT_EQ(at<float>(r, 280), 3.0f);
    // The rotation is stored as halves; only the two non-zero components are checked, each within
    // a half's precision.
    EXPECT_NEAR(half_at(r, 286), 0.7071068f, 1e-3f);
    EXPECT_NEAR(half_at(r, 290), 0.7071068f, 1e-3f);
    EXPECT_EQ(at<uint16_t>(r, 292), 0xFFFF);
    EXPECT_EQ(at<uint16_t>(r, 294), 0);
    EXPECT_NEAR(half_at(r, 296), 1.0471976f, 1e-3f);  // 60 degrees from the default lens
    // The denoise flag is a whole 32-bit word holding 1.
    EXPECT_EQ(at<uint32_t>(r, 300), 1u);
    // SMAA packs as 2 shifted past the three low bits that the tone mapper owns, and the default
    // tone mapper leaves those bits zero.
    EXPECT_EQ(at<uint32_t>(r, 320), 2u << 3);
    EXPECT_EQ(at<uint32_t>(r, 324), 17u);  // slots are not the fill's business
    EXPECT_EQ(at<uint32_t>(r, 328), 18u);
    // This 24 is the same numerator used in the field-of-view check at the end of the test.
    EXPECT_EQ(half_at(r, 336), 24.0f);
    EXPECT_EQ(half_at(r, 340), 1.0f);  // vignette tint
    EXPECT_EQ(half_at(r, 344), 1.0f);
    // All 32 bits are set in the word at 348.
    EXPECT_EQ(at<uint32_t>(r, 348), 0xFFFFFFFFu);
    EXPECT_EQ(half_at(r, 354), 100.0f);
    EXPECT_EQ(half_at(r, 356), 50.0f);
    EXPECT_EQ(half_at(r, 358), 51200.0f);
    EXPECT_EQ(half_at(r, 360), 32000.0f);
    EXPECT_EQ(half_at(r, 364), 4.0f);
    EXPECT_NEAR(half_at(r, 366), 1.0f / 24.0f, 1e-4f);
    EXPECT_EQ(at<uint16_t>(r, 370), 1440);
    // The fill leaves bytes 372 to 383 zero.
    for (uint32_t o = 372; o < 384; ++o) EXPECT_EQ(at<uint8_t>(r, o), 0) << o;
    // 24 / (2 × 20.7846) = 0.57735, which is tan 30°, so fov is 60 degrees in radians.
    const float fov = 2.0f * std::atan(24.0f / (2.0f * 20.784609690826528f));
    const float aspect = 1920.0f / 1080.0f;
    // Offset 298 holds the angle one pixel subtends, scaled by the aspect: atan(2 × 0.57735 /
    // 1080) ≈ 0.0010692, times (0.28125 + 0.5) = 0.78125, gives about 0.000835.
    EXPECT_NEAR(half_at(r, 298), std::atan(2.0f * std::tan(fov / 2) / 1080.0f) * (0.5f / aspect + 0.5f), 1e-6f);
}

// The LUT tone mapper packs as 4 and 8x MSAA as 5, and each getter reads back only its own field.
TEST_F(GpuCameraTest, ToneMapperStaysOutOfTheAntiAliasingBits) {
    CameraAsset camera;
    camera.antiAliasing = EAntiAliasing::MSAA_8x;
    CameraProfileAsset profile;
    profile.colorManagement.toneMapper = EToneMapper::LUT;
    GpuCamera r = fill(camera, profile);
    EXPECT_EQ(gpu_camera::get_tone_mapper(r), 4u);
    EXPECT_EQ(gpu_camera::get_anti_aliasing(r), 5u);

    // A tone-mapper value wider than its three bits must not reach the others.
    gpu_camera::set_tone_mapper(r, 0x3Fu);
    EXPECT_EQ(gpu_camera::get_anti_aliasing(r), 5u);
    // 0x3F is cut to the tone mapper's three bits, giving 7; with anti-aliasing 5 shifted by 3 the
    // word is 0x2F, so no bit above the low six is set.
    EXPECT_EQ(r.modes & ~0x3Fu, 0u);
    // 0xFF is likewise cut to three bits for anti-aliasing, and the tone mapper still reads 7.
    gpu_camera::set_anti_aliasing(r, 0xFFu);
    EXPECT_EQ(gpu_camera::get_tone_mapper(r), 7u);
    EXPECT_EQ(r.modes & ~0x3Fu, 0u);
}

// An ISO of 0 rises to the minimum; a negative minimum becomes 2^-10; values above 65504, the
// largest half, fall to it; a negative aperture or shutter becomes 0.
TEST_F(GpuCameraTest, ExposureValuesAreClamped) {
    struct Case {
        float iso, minIso, maxIso, aperture, shutter;
        float wantIso, wantMax, wantAperture, wantShutter;
    };
    const Case cases[] = {
        {0.0f, 50.0f, 51200.0f, 4.0f, 0.5f, 50.0f, 51200.0f, 4.0f, 0.5f},
        {-3.0f, -1.0f, 51200.0f, 4.0f, 0.5f, 0.0009765625f, 51200.0f, 4.0f, 0.5f},
        {90000.0f, 50.0f, 100000.0f, -2.0f, -1.0f, 65504.0f, 65504.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        CameraProfileAsset profile;
        profile.sensor.exposure.iso = c.iso;
        profile.sensor.exposure.minISO = c.minIso;
        profile.sensor.exposure.maxISO = c.maxIso;
        profile.sensor.exposure.shutterSpeed = c.shutter;
        profile.lens.aperture.apertureFStops = c.aperture;
        const GpuCamera r = fill(CameraAsset(), profile);
        EXPECT_EQ(gpu_camera::get_iso(r), c.wantIso) << c.iso;
        EXPECT_EQ(gpu_camera::get_max_iso(r), c.wantMax) << c.iso;
        EXPECT_EQ(gpu_camera::get_aperture_f_stops(r), c.wantAperture) << c.iso;
        EXPECT_EQ(gpu_camera::get_shutter_speed(r), c.wantShutter) << c.iso;
    }
}

TEST_F(GpuCameraTest, SensorRowsAboveSixteenBitsAreReported) {
    CameraProfileAsset profile;
    profile.sensor.sensorResolutionY = 70000;
    const GpuCamera r = fill(CameraAsset(), profile);
    // 70000 − 65536 = 4464, so the stored row count is the value modulo 2^16, and the warning
    // below is logged.
    EXPECT_EQ(gpu_camera::get_sensor_resolution_y(r), 4464);
    EXPECT_TRUE(log.has("set_sensor_resolution_y: 70000 photosite rows does not fit the 16 bit slot."));
    EXPECT_EQ(half_at(r, 368), 0.0f);  // the neighbouring half is untouched
}

TEST_F(GpuCameraTest, MatricesFollowTheStoredValues) {
    CameraAsset camera;
    camera.resolution = {640, 480};
    camera.rotation = quaternion_normalize(quaternion(0.2f, 0.3f, 0.1f, 0.9f));
    GpuCamera r = fill(camera, gpu_camera::default_profile());

    // The rotation is read back from the record, so the expected matrix is built from the stored
    // half-rounded quaternion, not from the input.
    const quaternion q = quaternion_normalize(gpu_camera::get_rotation(r));
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    // The rows of the rotation matrix of a unit quaternion; the 1e-6 tolerance only holds because
    // both sides start from the same stored values.
    const float rows[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)},
                              {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)},
                              {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(r.viewRotation.m[i][j], rows[i][j], 1e-6f) << i << j;
    EXPECT_EQ(r.viewRotation.m[3][3], 1.0f);

    const float fovY = gpu_camera::get_fov_y(r);
    const float2 nf = gpu_camera::get_near_far(r);
    const float t = std::tan(fovY / 2);
    // The x scale divides by the aspect, 640 / 480.
    EXPECT_FLOAT_EQ(r.projection.m[0][0], 1.0f / (t * (640.0f / 480.0f)));
    EXPECT_FLOAT_EQ(r.projection.m[1][1], 1.0f / t);
    // Reversed depth: 1 at the near plane, 0 at the far one.
    EXPECT_FLOAT_EQ(r.projection.m[2][2], nf.x / (nf.y - nf.x));
    // A -1 in row 2, column 3 makes w equal to minus the view-space z when a row vector is
    // multiplied by the matrix, so points in front of the camera have negative z.
    EXPECT_EQ(r.projection.m[2][3], -1.0f);
    EXPECT_FLOAT_EQ(r.projection.m[3][2], nf.x * nf.y / (nf.y - nf.x));
    // The transpose of a rotation is its inverse, so viewProjection must equal, bit for bit, the
    // inverse rotation followed by the projection.
    const float4x4 product = float4x4_multiply(float4x4_transpose(r.viewRotation), r.projection);
    EXPECT_EQ(std::memcmp(&product, &r.viewProjection, sizeof(product)), 0);
    // A point ahead of the rotated camera lands on the image centre, one to its
    // right and above it right of and above the centre.
    const float3 right(rows[0][0], rows[0][1], rows[0][2]), up(rows[1][0], rows[1][1], rows[1][2]);
    // Minus the third row, because the camera looks down its negative z axis.
    const float3 ahead(-rows[2][0], -rows[2][1], -rows[2][2]);
    auto ndc = [&](float3 p) {
        const float4 c = mul_float4_float4x4(float4(p.x, p.y, p.z, 1.0f), r.viewProjection);
        return float3(c.x / c.w, c.y / c.w, c.z / c.w);
    };
    const float3 centre = ndc(ahead * 5.0f);
    EXPECT_NEAR(centre.x, 0.0f, 1e-5f);
    EXPECT_NEAR(centre.y, 0.0f, 1e-5f);
    // A point 5 units ahead gets a depth strictly between the far value 0 and the near value 1.
    EXPECT_GT(centre.z, 0.0f);
    EXPECT_LT(centre.z, 1.0f);
    EXPECT_GT(ndc(ahead * 5.0f + right).x, 0.1f);
    EXPECT_GT(ndc(ahead * 5.0f + up).y, 0.1f);
    EXPECT_NEAR(ndc(ahead * 5.0f + up).x, 0.0f, 1e-5f);
    // viewProjection times its inverse must be the identity to within 1e-4.
    const float4x4 identity = float4x4_multiply(r.viewProjection, r.inverseViewProjection);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(identity.m[i][j], i == j ? 1.0f : 0.0f, 1e-4f);

    // A resolution change reaches the inverse sizes but not the matrices until they are updated.
    const float4x4 before = r.projection;
    gpu_camera::set_resolution(r, uint2{100, 50});
    // 1 / 100 rounds to the same float as the literal 0.01f, so an exact compare holds.
    EXPECT_EQ(r.invWidth, 0.01f);
    EXPECT_EQ(std::memcmp(&before, &r.projection, sizeof(before)), 0);
    gpu_camera::update_matrices(r);
    // Only the aspect changes, to 100 / 50 = 2, since the field of view and therefore t stay the
    // same.
    EXPECT_FLOAT_EQ(r.projection.m[0][0], 1.0f / (t * 2.0f));
}

// The depth parameters linearise the reversed depth the projection makes:
// d / far = 1 / (x z + y) and 1 / d = z' z + w'.
TEST_F(GpuCameraTest, DepthParamsFromFullPrecisionPlanes) {
    // For near 0.1 and far 100: x = 100 / 0.1 − 1 = 999, y = 1, z = (100 − 0.1) / (0.1 × 100) =
    // 9.99, w = 1 / 100 = 0.01.
    const float4 p = gpu_camera::make_depth_params(0.1f, 100.0f);
    EXPECT_NEAR(p.x, 999.0f, 1e-2f);
    EXPECT_NEAR(p.y, 1.0f, 1e-6f);
    EXPECT_NEAR(p.z, 9.99f, 1e-4f);
    EXPECT_NEAR(p.w, 0.01f, 1e-7f);
    const float4x4 projection = reversed_perspective_projection(1.0f, 0.1f, 100.0f, 1.0f);
    for (const float d : {0.1f, 0.5f, 3.0f, 40.0f, 100.0f}) {
        // Points on the view axis at distance d, placed on negative z as the projection expects.
        const float4 c = mul_float4_float4x4(float4(0.0f, 0.0f, -d, 1.0f), projection);
        const float z = c.z / c.w;
        // At the near plane z is 1, so 1 / (999 + 1) = 0.001 = 0.1 / 100; at the far plane z is 0
        // and both sides are 1.
        EXPECT_NEAR(d / 100.0f, 1.0f / (p.x * z + p.y), 1e-4f * d) << d;
        EXPECT_NEAR(1.0f / d, p.z * z + p.w, 1e-4f / d) << d;
    }
    const GpuCamera r = fill(CameraAsset(), gpu_camera::default_profile());
    // The default record's parameters match bit for bit, so its planes are 0.1 and 100.
    EXPECT_EQ(std::memcmp(&p, &r.depthParams, sizeof(p)), 0);
}

// Planes the record's halves cannot hold are clamped to the nearest they can,
// a pair that is no range (near not positive, far not past near) becomes the
// nearest that is, and the matrices, depth parameters and setter all use the
// clamped planes.
TEST_F(GpuCameraTest, ClipPlanesAreClampedToWhatTheHalvesHold) {
    // The largest finite half, and 2^-14, the smallest normal half.
    constexpr float kLargest = 65504.0f, kSmallestNormal = 6.103515625e-05f;
    struct Case {
        float nearPlane, farPlane;
        float storedNear, storedFar;
        bool clamped;
    };
    // When far has to move it becomes the next half above near: 5 → 5 + 2^-8, 10 → 10 + 2^-7,
    // 2^-14 → 2^-14 + 2^-24. A NaN far follows 0.1, whose half is 0.09997559, to 0.10003662. Near
    // 65504 has no half above it, so near drops to 65472.
    const Case cases[] = {
        {0.1f, 100.0f, 0.1f, 100.0f, false},
        {0.1f, 65504.0f, 0.1f, kLargest, false},
        {0.1f, 65519.0f, 0.1f, kLargest, false},  // rounds down to the largest half
        {0.1f, 65520.0f, 0.1f, kLargest, true},   // would round up to infinity
        {0.1f, 66000.0f, 0.1f, kLargest, true},
        {0.1f, INFINITY, 0.1f, kLargest, true},
        {kSmallestNormal, 10.0f, kSmallestNormal, 10.0f, false},
        {1e-6f, 10.0f, kSmallestNormal, 10.0f, true},
        {1e-9f, 1e9f, kSmallestNormal, kLargest, true},
        {-1.0f, 100.0f, kSmallestNormal, 100.0f, true},
        {0.0f, 100.0f, kSmallestNormal, 100.0f, true},
        {NAN, 100.0f, kSmallestNormal, 100.0f, true},
        {5.0f, 5.0f, 5.0f, 5.00390625f, true},
        {1.0f, 1.0001f, 1.0f, 1.0009765625f, true},  // one half once stored
        {10.0f, 1.0f, 10.0f, 10.0078125f, true},
        {0.1f, NAN, 0.1f, 0.10003662f, true},
        {65504.0f, 65504.0f, 65472.0f, kLargest, true},
        {-1.0f, -2.0f, kSmallestNormal, 6.109476e-05f, true},
    };
    for (const Case& c : cases) {
        const gpu_camera::ClipPlanes p = gpu_camera::storable_clip_planes(c.nearPlane, c.farPlane);
        EXPECT_EQ(p.clamped, c.clamped) << c.nearPlane << " " << c.farPlane;
        CameraAsset camera;
        camera.nearPlane = c.nearPlane;
        camera.farPlane = c.farPlane;
        const GpuCamera r = fill(camera, gpu_camera::default_profile());
        const float2 stored = gpu_camera::get_near_far(r);
        // Near is checked with a relative tolerance because its half rounding, 0.1 to 0.09997559,
        // would fail an exact compare.
        EXPECT_NEAR(stored.x, c.storedNear, c.storedNear * 1e-3f) << c.nearPlane << " " << c.farPlane;
        // The expected far is passed through a half first so that the comparison can be exact.
        EXPECT_EQ(stored.y, half_to_float(float_to_half(c.storedFar))) << c.nearPlane << " " << c.farPlane;
        // The depth parameters come from the clamped full-precision planes, not from the
        // half-rounded stored ones.
        const float4 expected = gpu_camera::make_depth_params(p.nearPlane, p.farPlane);
        EXPECT_EQ(std::memcmp(&expected, &r.depthParams, sizeof(expected)), 0) << c.farPlane;
        for (uint32_t i = 0; i < 4; ++i)
            for (uint32_t j = 0; j < 4; ++j) {
                // ASSERT ends the test at the first non-finite entry, before the setter check runs
                // on a broken record.
                ASSERT_TRUE(std::isfinite(r.projection.m[i][j])) << c.farPlane << " " << i << j;
                ASSERT_TRUE(std::isfinite(r.inverseViewProjection.m[i][j])) << c.farPlane << " " << i << j;
            }
        GpuCamera set = r;
        // Feeding the raw planes to the setter must store the same pair the fill stored.
        gpu_camera::set_near_far(set, float2(c.nearPlane, c.farPlane));
        EXPECT_EQ(set.nearFar, r.nearFar);
    }
}

TEST_F(GpuCameraTest, SettersTouchOnlyTheirOwnHalf) {
    GpuCamera r = fill(CameraAsset(), gpu_camera::default_profile());
    const GpuCamera before = r;
    gpu_camera::set_vignette_k1(r, 0.5f);
    // 65537 is stored modulo 2^16 as 1, and spp, which shares that word, stays 1.
    gpu_camera::set_frame_index(r, 65537);
    EXPECT_EQ(gpu_camera::get_vignette_k1(r), 0.5f);
    EXPECT_EQ(gpu_camera::get_vignette_tint(r).z, 1.0f);
    EXPECT_EQ(gpu_camera::get_frame_index(r), 1);
    EXPECT_EQ(gpu_camera::get_spp(r), 1);
    GpuCamera undone = r;
    undone.vignetteTintBK1 = before.vignetteTintBK1;
    undone.sppFrameIndex = before.sppFrameIndex;
    // Once the two touched words are restored, the whole record matches its earlier copy, so
    // neither setter wrote anything else.
    EXPECT_EQ(std::memcmp(&undone, &before, sizeof(before)), 0);
}

TEST_F(GpuCameraTest, LensDistortionWidensTheFieldOfView) {
    CameraProfileAsset profile;
    profile.lens.distortion.k1 = -0.1f;
    CameraAsset camera;
    camera.resolution = {1920, 1080};
    const GpuCamera r = fill(camera, profile);
    // The default 60-degree field with barrel coefficient -0.1 widens to about 74.5 degrees, the
    // same value the lens test expects.
    EXPECT_NEAR(gpu_camera::get_fov_y(r) * 180.0f / 3.1415927f, 74.5f, 0.3f);
}

}  // namespace
}  // namespace qel::test

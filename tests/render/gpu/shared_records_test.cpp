// The records shared with GPU programs, as a program reads them: every field
// read by name in GLSL lands on the bytes C++ wrote, and the matrix convention
// is the same on both sides.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/math/matrix.h"
#include "core/math/quaternion.h"
#include "core/math/transform.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/gpu_records.h"
#include "render_program_test.h"

namespace qel::test {
namespace {

class SharedRecordTest : public RenderProgramTest {};

// Two records of a kind, every word distinct and a normal float (bit patterns
// of floats survive a load and floatBitsToUint unchanged).
template <typename T>
std::vector<uint32_t> pattern(uint32_t kind) {
    std::vector<uint32_t> words(2 * sizeof(T) / 4);
    for (uint32_t i = 0; i < words.size(); ++i) words[i] = 0x40000000u + (kind << 16) + i * 3u;
    return words;
}

TEST_F(SharedRecordTest, GlslReadsEveryFieldWhereCppWroteIt) {
    struct Kind {
        const char* name;
        uint32_t recordSize;
        std::vector<uint32_t> words;
    };
    std::vector<Kind> kinds = {
        {"_CameraBuffer", sizeof(GpuCamera), pattern<GpuCamera>(1)},
        {"_EntityBuffer", sizeof(GpuEntity), pattern<GpuEntity>(2)},
        {"_InstanceBuffer", sizeof(GpuInstance), pattern<GpuInstance>(3)},
        {"_MaterialBuffer", sizeof(GpuMaterial), pattern<GpuMaterial>(4)},
        {"_LightBuffer", sizeof(GpuLight), pattern<GpuLight>(5)},
        {"_EnvMapDataBuffer", sizeof(GpuEnvMap), pattern<GpuEnvMap>(6)},
        {"_VertexBuffer", sizeof(GpuVertex), pattern<GpuVertex>(7)},
    };
    ComputeShader* echo = shader(kRecordEcho);
    ASSERT_NE(echo, nullptr);
    std::vector<uint32_t> expected;
    for (const Kind& k : kinds) {
        GraphicsBuffer* b = upload(k.words.data(), k.words.size() * 4);
        backend::cmdb_set_compute_shader_buffer(mCmd, echo, k.name, b);
        expected.insert(expected.end(), k.words.begin(), k.words.end());
    }
    GraphicsBuffer* out = buffer(expected.size() * 4);
    backend::cmdb_set_compute_shader_buffer(mCmd, echo, "_EchoBufferRW", out);
    backend::cmdb_dispatch(mCmd, echo, 1, 1, 1, true);
    const std::vector<uint32_t> got = read<uint32_t>(out, static_cast<uint32_t>(expected.size()));
    EXPECT_FALSE(log().contains("unknown binding"));

    uint32_t base = 0;
    for (const Kind& k : kinds) {
        for (uint32_t i = 0; i < k.words.size(); ++i)
            ASSERT_EQ(got[base + i], expected[base + i])
                << k.name << " record " << i * 4 / k.recordSize << " byte " << i * 4 % k.recordSize;
        base += static_cast<uint32_t>(k.words.size());
    }
}

TEST_F(SharedRecordTest, SplatLightFieldAndDeformationRecordsToo) {
    struct Kind {
        const char* name;
        uint32_t recordSize;
        std::vector<uint32_t> words;
    };
    std::vector<Kind> kinds = {
        {"_SplatDataBuffer", sizeof(GpuSplat), pattern<GpuSplat>(1)},
        {"_ChunkDataBuffer", sizeof(GpuSplatChunk), pattern<GpuSplatChunk>(2)},
        {"_ConnectivityBuffer", sizeof(GpuConnectivity), pattern<GpuConnectivity>(3)},
        {"_DeformationBuffer", sizeof(GpuFaceFrame), pattern<GpuFaceFrame>(4)},
    };
    ComputeShader* echo = shader(kRecordEchoFields);
    ASSERT_NE(echo, nullptr);
    std::vector<uint32_t> expected;
    for (const Kind& k : kinds) {
        GraphicsBuffer* b = upload(k.words.data(), k.words.size() * 4);
        backend::cmdb_set_compute_shader_buffer(mCmd, echo, k.name, b);
        expected.insert(expected.end(), k.words.begin(), k.words.end());
    }
    // The constant block: one record, read with the constant-block rules.
    std::vector<uint32_t> properties = pattern<GpuVoxelLightFieldProperties>(5);
    properties.resize(sizeof(GpuVoxelLightFieldProperties) / 4);
    ConstantBuffer* cb = backend::create_constant_buffer(device(), sizeof(GpuVoxelLightFieldProperties),
                                                         EConstantBufferType::Staged);
    backend::set_constant_buffer_data(cb, properties.data(), sizeof(GpuVoxelLightFieldProperties));
    backend::cmdb_upload_constant_buffer(mCmd, cb);
    backend::cmdb_set_compute_shader_cbuffer(mCmd, echo, "_VoxelLightFieldPropertiesCB", cb);
    expected.insert(expected.end(), properties.begin(), properties.end());

    GraphicsBuffer* out = buffer(expected.size() * 4);
    backend::cmdb_set_compute_shader_buffer(mCmd, echo, "_EchoBufferRW", out);
    backend::cmdb_dispatch(mCmd, echo, 1, 1, 1, true);
    const std::vector<uint32_t> got = read<uint32_t>(out, static_cast<uint32_t>(expected.size()));
    backend::destroy_constant_buffer(cb);
    EXPECT_FALSE(log().contains("unknown binding"));
    for (uint32_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "word " << i;
}

// Row-major matrices transforming row vectors in C++ (p x M) are the same
// bytes that GLSL applies as M * p; the camera is right-handed, looks down -z,
// and clip depth is reversed: 1 at the near plane, 0 at the far plane.
TEST_F(SharedRecordTest, MatrixConventionAgreesAcrossLanguages) {
    GpuEntity entity{};
    const quaternion quarterTurnY = quaternion_from_axis_angle(float3(0, 1, 0), 1.5707964f);
    entity.world = float4x4_from_trs(float3(5, 6, 7), quarterTurnY, float3(2, 2, 2));
    CameraAsset cameraAsset;
    cameraAsset.nearPlane = 0.5f;
    cameraAsset.farPlane = 64.0f;
    GpuCamera camera{};
    gpu_camera::set_from_camera(cameraAsset, gpu_camera::default_profile(), camera);
    const float2 planes = gpu_camera::get_near_far(camera);

    const float4 points[] = {float4(1, 0, 0, 1), float4(0, 0, -planes.x, 1), float4(0, 0, -planes.y, 1),
                             float4(0.25f, -0.5f, -3.0f, 1)};
    ComputeShader* program = shader(kConvention);
    GraphicsBuffer* entityBuffer = upload(&entity, sizeof(entity));
    GraphicsBuffer* cameraBuffer = upload(&camera, sizeof(camera));
    GraphicsBuffer* pointBuffer = upload(points, sizeof(points));
    GraphicsBuffer* out = buffer(sizeof(float4) * 8);
    backend::cmdb_set_compute_shader_buffer(mCmd, program, "_EntityBuffer", entityBuffer);
    backend::cmdb_set_compute_shader_buffer(mCmd, program, "_CameraBuffer", cameraBuffer);
    backend::cmdb_set_compute_shader_buffer(mCmd, program, "_PointBuffer", pointBuffer);
    backend::cmdb_set_compute_shader_buffer(mCmd, program, "_ConventionResultRW", out);
    backend::cmdb_dispatch(mCmd, program, 4, 1, 1, true);
    const std::vector<float4> got = read<float4>(out, 8);

    auto near4 = [](float4 a, float4 b) {
        return std::fabs(a.x - b.x) < 1e-4f && std::fabs(a.y - b.y) < 1e-4f && std::fabs(a.z - b.z) < 1e-4f &&
               std::fabs(a.w - b.w) < 1e-4f;
    };
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(near4(got[2 * i], mul_float4_float4x4(points[i], entity.world))) << i;
        EXPECT_TRUE(near4(got[2 * i + 1], mul_float4_float4x4(points[i], camera.projection))) << i;
    }
    // +x turned a quarter about +y (right-handed) is -z, scaled by 2, then moved.
    EXPECT_TRUE(near4(got[0], float4(5, 6, 5, 1)));
    // Depth: 1 on the near plane, 0 on the far plane.
    EXPECT_NEAR(got[3].z / got[3].w, 1.0f, 1e-5f);
    EXPECT_NEAR(got[5].z / got[5].w, 0.0f, 1e-5f);
    EXPECT_GT(got[3].w, 0.0f);  // in front of the camera along -z
}

}  // namespace
}  // namespace qel::test

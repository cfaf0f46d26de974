// What the module's programs ask of a device, read from the built shader
// library: every SPIR-V capability they declare maps to a feature that the
// device check refuses a device without (or to none Vulkan makes optional),
// so a new program cannot outrun the check; and the compute work groups they
// declare, against a device's limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "gpu/compute_work_groups.h"
#include "gpu/shader_library.h"
#include "gpu/spirv_declarations.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu_test_fixture.h"

namespace qel {
namespace {

using test::LoggedEngineScope;

// Every Vulkan device has these: no feature stands behind them.
constexpr const char* kAlways = "";

// The device features a capability needs, from the Vulkan specification's
// table of SPIR-V capabilities; the subgroup ones in the program's stage.
// Empty when the capability is unknown here.
std::vector<std::string> features_for(uint32_t capability, uint32_t model) {
    const std::string subgroupStage = model == kSpirvGLCompute ? "subgroup operations in compute programs"
                                                               : "subgroup operations in the stage " +
                                                                     std::to_string(model) + " programs";
    switch (capability) {
        case 1:     // Shader
        case 50:    // ImageQuery
        case 51:    // DerivativeControl
        case 5301:  // ShaderNonUniform (Vulkan 1.2)
            return {kAlways};
        case 2: return {"geometryShader"};  // Geometry
        case 9: return {"shaderFloat16"};
        case 39: return {"shaderInt8"};
        case 49: return {"shaderStorageImageExtendedFormats"};
        case 61: return {subgroupStage, "subgroup basic operations"};  // GroupNonUniform
        case 63: return {subgroupStage, "subgroup arithmetic operations"};
        case 64: return {subgroupStage, "subgroup ballot operations"};
        case 4433: return {"storageBuffer16BitAccess"};
        case 4434: return {"uniformAndStorageBuffer16BitAccess"};
        case 4472: return {"rayQuery"};             // RayQueryKHR
        case 4479: return {"rayTracingPipeline"};   // RayTracingKHR
        case 5288: return {"computeDerivativeGroupQuads"};
        case 5302: return {"runtimeDescriptorArray"};
        case 5307: return {"shaderSampledImageArrayNonUniformIndexing"};
        case 5345: return {"vulkanMemoryModel"};
        case 5346: return {"vulkanMemoryModelDeviceScope"};
        case 5347: return {"bufferDeviceAddress"};  // PhysicalStorageBufferAddresses
        case 5379: return {"shaderDemoteToHelperInvocation"};
        default: return {};
    }
}

std::set<std::string> checked_features() {
    std::set<std::string> names;
    for (uint32_t i = 0; const char* name = vk_backend::required_device_feature(i); ++i) names.insert(name);
    return names;
}

class ProgramNeedsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mLibrary.set_directory(QEL_ASSETS_DIR);
        ASSERT_TRUE(mLibrary.load());
    }

    LoggedEngineScope mEngine;
    ShaderLibrary mLibrary{memory_globals::system_allocator()};
};

TEST_F(ProgramNeedsTest, EveryCapabilityMapsToACheckedFeature) {
    const std::set<std::string> checked = checked_features();
    ASSERT_TRUE(checked.count("rayQuery"));
    std::map<uint32_t, uint32_t> programsOf;  // capability -> programs declaring it
    uint32_t programs = 0;
    for (uint32_t i = 0; i < mLibrary.mShaderIds.size(); ++i) {
        if (mLibrary.mShaderIds[i] == 0) continue;
        const ShaderCode* code = mLibrary.get_shader(i);
        ASSERT_NE(code, nullptr) << i;
        const SpirvDeclarations d = read_spirv_declarations(code->code.data(), code->code.size());
        ASSERT_TRUE(d.valid) << "program " << i;
        ASSERT_LT(d.capabilityCount, SpirvDeclarations::kMaxCapabilities) << "program " << i;
        ++programs;
        for (uint32_t c = 0; c < d.capabilityCount; ++c) {
            const uint32_t capability = d.capabilities[c];
            ++programsOf[capability];
            const std::vector<std::string> needs = features_for(capability, d.executionModel);
            EXPECT_FALSE(needs.empty()) << "program " << i << " (" << code->name.c_str() << ") declares SPIR-V capability "
                                        << capability << ", which maps to no device feature here";
            for (const std::string& need : needs)
                EXPECT_TRUE(need == kAlways || checked.count(need))
                    << "program " << i << " (" << code->name.c_str() << ") declares SPIR-V capability " << capability
                    << ", which needs " << need << ": the device check does not refuse a device without it";
        }
    }
    EXPECT_GT(programs, 100u);
    for (const auto& [capability, count] : programsOf)
        std::printf("SPIR-V capability %u: %u programs\n", capability, count);
}

// The splat programs run 1024 invocations in one row, the radiance mips 32 x
// 32: more than the 128 Vulkan guarantees. A refusal names the first program
// that needs the most.
TEST_F(ProgramNeedsTest, WorkGroupsAgainstTheDeviceLimits) {
    const WorkGroupNeed need = compute_work_group_need(mLibrary);
    EXPECT_EQ(need.invocations, 1024u);
    EXPECT_EQ(need.size[0], 1024u);
    EXPECT_EQ(need.size[1], 32u);
    EXPECT_EQ(need.size[2], 1u);
    EXPECT_STREQ(mLibrary.get_shader(need.sizeProgram[1])->name.c_str(),
                 "radiance_mips.comp");

    DeviceLimits ample;
    ample.maxComputeWorkGroupInvocations = 1024;
    ample.maxComputeWorkGroupSize[0] = 1024;
    ample.maxComputeWorkGroupSize[1] = 1024;
    ample.maxComputeWorkGroupSize[2] = 64;
    struct Case {
        const char* what;
        uint32_t invocations, x, y, z;
        const char* refusal;  // null: the device runs them
    };
    const std::string splat = mLibrary.get_shader(need.invocationsProgram)->name.c_str();
    const Case cases[] = {
        {"ample", 1024, 1024, 1024, 64, nullptr},
        {"what Vulkan guarantees", 128, 128, 128, 64,
         "The device runs at most 128 invocations in one compute work group (maxComputeWorkGroupInvocations)"},
        {"one invocation short", 1023, 1024, 1024, 64, "at most 1023 invocations"},
        {"rows too short", 1024, 512, 1024, 64,
         "The device's compute work groups span at most 512 along x (maxComputeWorkGroupSize[0])"},
        {"columns too short", 1024, 1024, 16, 64, "span at most 16 along y (maxComputeWorkGroupSize[1])"},
    };
    for (const Case& c : cases) {
        DeviceLimits limits = ample;
        limits.maxComputeWorkGroupInvocations = c.invocations;
        limits.maxComputeWorkGroupSize[0] = c.x;
        limits.maxComputeWorkGroupSize[1] = c.y;
        limits.maxComputeWorkGroupSize[2] = c.z;
        char message[256] = {};
        EXPECT_EQ(work_groups_fit(need, limits, mLibrary, message, sizeof(message)), c.refusal == nullptr) << c.what;
        if (c.refusal) {
            EXPECT_NE(std::string(message).find(c.refusal), std::string::npos) << c.what << ": " << message;
        }
    }
    char message[256] = {};
    DeviceLimits guaranteed = ample;
    guaranteed.maxComputeWorkGroupInvocations = 128;
    EXPECT_FALSE(work_groups_fit(need, guaranteed, mLibrary, message, sizeof(message)));
    EXPECT_NE(std::string(message).find("(" + splat + ") needs 1024."), std::string::npos) << message;
}

}  // namespace
}  // namespace qel

// Pipelines: reflection into name-to-binding maps, layouts, descriptor pools,
// the shader binding table layout and the state conversions.
#include <cstdint>

#include "gpu/graphics_pipeline_desc.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_pipeline.h"
#include "program_fixture.h"

namespace qel::test {
namespace {

using PipelineTest = ProgramTest;

// Returns the binding stored under name, or kEmptyShaderBinding when the map has no such key, so a
// missing name shows up as a mismatch in the test's EXPECT.
ShaderBinding lookup(const ShaderBindingMap& map, const char* name) {
    ShaderBinding b = kEmptyShaderBinding;
    auto it = map.find(name);
    if (it != map.end()) b = it->value;
    return b;
}

// Bindings are keyed by the name each resource is bound under, all in set 0 and numbered 0 to 4;
// one set gives one set layout and one descriptor pool.
TEST_F(PipelineTest, ReflectionKeysResourcesByTheirBoundNames) {
    ComputeShader* shader = backend::create_compute_shader(device(), program(kCombine));
    const ShaderBindingMap& map = shader->bindings;
    EXPECT_EQ(map.size(), 5u);
    struct Expected {
        const char* name;
        EShaderBindingType kind;
        uint32_t binding;
    };
    const Expected expected[] = {
        {"_ParamsCB", EShaderBindingType::ConstantBuffer, 0},  // block type "type__ParamsCB"
        {"_InputBufferA", EShaderBindingType::StorageBuffer, 1},
        {"_InputBufferB", EShaderBindingType::StorageBuffer, 2},
        {"_OutputBufferRW", EShaderBindingType::StorageBuffer, 3},
        {"_OutputTextureRW", EShaderBindingType::StorageImage, 4},
    };
    for (const Expected& e : expected) {
        const ShaderBinding b = lookup(map, e.name);
        // Set 0, the expected binding number, not an array; the streamed name tells which resource
        // failed.
        EXPECT_EQ(b, make_shader_binding(e.kind, 0, e.binding, false)) << e.name;
    }
    // Seeded with 7 so the later check proves that a failed find_binding leaves its output
    // untouched.
    ShaderBinding found = 7;
    // The block's type name and a lower-case spelling both miss, because lookup is by the exact
    // bound name.
    EXPECT_FALSE(vk_backend::find_binding(map, "type__ParamsCB", found));
    EXPECT_FALSE(vk_backend::find_binding(map, "_paramscb", found));
    EXPECT_EQ(found, 7u);  // untouched
    EXPECT_EQ(shader->layout->setLayouts.size(), 1u);
    EXPECT_EQ(shader->descriptors.pools.size(), 1u);
    backend::destroy_compute_shader(shader);
}

// The texture array goes to set 1 with the device's bindless capacity as its descriptor count
// rather than the declared size; the storage buffer and the sampler stay in set 0 with one
// descriptor each.
TEST_F(PipelineTest, ArraysGetTheDevicesBindlessCapacityInTheirSet) {
    ComputeShader* shader = backend::create_compute_shader(device(), program(kBindlessSample));
    const ShaderBinding textures = lookup(shader->bindings, "_BindlessTextures");
    EXPECT_EQ(binding_kind(textures), EShaderBindingType::SampledImage);
    EXPECT_EQ(binding_set(textures), 1u);
    EXPECT_TRUE(binding_is_array(textures));
    EXPECT_EQ(binding_kind(lookup(shader->bindings, "_PointSampler")), EShaderBindingType::Sampler);
    const PipelineLayout* layout = shader->layout;
    ASSERT_EQ(layout->setLayouts.size(), 2u);
    const uint32_t capacity = backend::get_device_limits(device()).bindlessTextures;
    EXPECT_GE(capacity, 512u);  // the program declares 512
    // descriptorCounts is indexed by binding kind, so each entry counts the descriptors of one
    // kind in that set.
    EXPECT_EQ(layout->sets[1].descriptorCounts[uint32_t(EShaderBindingType::SampledImage)], capacity);
    EXPECT_EQ(layout->sets[0].descriptorCounts[uint32_t(EShaderBindingType::StorageBuffer)], 1u);
    EXPECT_EQ(layout->sets[0].descriptorCounts[uint32_t(EShaderBindingType::Sampler)], 1u);
    backend::destroy_compute_shader(shader);
}

// The vertex and fragment programs give one map holding _DrawCB once, and the three ray-tracing
// programs give one map of two entries.
TEST_F(PipelineTest, StagesShareOneMap) {
    GraphicsPipelineDesc desc;
    desc.colorFormats[0] = ETextureFormat::RGBA8;
    GraphicsPipeline* pipeline =
        backend::create_graphics_pipeline(device(), &desc, program(kTriangleVertex), program(kTriangleFragment));
    EXPECT_EQ(pipeline->bindings.size(), 1u);
    EXPECT_EQ(lookup(pipeline->bindings, "_DrawCB"), make_shader_binding(EShaderBindingType::ConstantBuffer, 0, 0, false));
    // Destroying the pipeline lowers the device's live count by exactly one.
    const uint32_t live = device()->liveGraphicsPipelines.load();
    backend::destroy_graphics_pipeline(pipeline);
    EXPECT_EQ(device()->liveGraphicsPipelines.load(), live - 1);

    RTPipeline* rt = backend::create_rt_pipeline(device(), program(kTraceRaygen), program(kTraceMiss),
                                                 program(kTraceHit));
    EXPECT_EQ(rt->bindings.size(), 2u);
    EXPECT_EQ(binding_kind(lookup(rt->bindings, "_SceneTLAS")), EShaderBindingType::AccelerationStructure);
    backend::destroy_rt_pipeline(rt);
}

// A program whose module cannot be made gives no pipeline: the failure is
// said once, nothing stays counted, and its dispatch is refused.
TEST_F(PipelineTest, BrokenProgramIsReportedAndGivesNoPipeline) {
    // Forty bytes that hold no valid module, so module creation fails.
    ShaderCode broken(memory_globals::system_allocator());
    ASSERT_TRUE(broken.code.resize(40));
    const uint32_t live = device()->liveComputeShaders.load();
    ComputeShader* shader = backend::create_compute_shader(device(), &broken);
    EXPECT_EQ(shader, nullptr);
    EXPECT_EQ(log().count_containing("Failed to create the shader module of"), 1u);
    EXPECT_EQ(device()->liveComputeShaders.load(), live);
    const uint32_t refused = backend::get_refused_work_count(mCmd);
    // The null shader's dispatch is refused and counted instead of recorded.
    backend::cmdb_dispatch(mCmd, shader, 1, 1, 1, true);
    EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + 1);
    run();
}

// Worked example: base 0x10010 rounds up to 0x10040, the first multiple of 64. The next regions
// follow in 64-byte steps at 0x10080 and 0x100C0, each 32 bytes wide with a 32-byte stride, and
// the fourth repeats the third's address with size 0. A base already at 0x10040 stays where it is.
TEST(ShaderBindingTable, RegionsStartAtTheFirstAlignedAddress) {
    VkStridedDeviceAddressRegionKHR regions[4];
    vk_backend::compute_sbt_regions(0x10010, 64, 32, regions);
    const VkStridedDeviceAddressRegionKHR expected[4] = {
        {0x10040, 32, 32}, {0x10080, 32, 32}, {0x100C0, 32, 32}, {0x100C0, 32, 0}};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(regions[i].deviceAddress, expected[i].deviceAddress) << i;
        EXPECT_EQ(regions[i].stride, expected[i].stride) << i;
        EXPECT_EQ(regions[i].size, expected[i].size) << i;
    }
    vk_backend::compute_sbt_regions(0x10040, 64, 32, regions);
    EXPECT_EQ(regions[0].deviceAddress, 0x10040u);
}

// Each known value maps to its Vulkan counterpart; a value past its enumeration gives 0x7FFFFFFF
// and logs its own message exactly once.
TEST_F(PipelineTest, StateConversionsRejectValuesOutsideTheirEnumerations) {
    EXPECT_EQ(vk_backend::to_vk_blend_factor(EBlendFactor::SrcAlpha), VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(vk_backend::to_vk_blend_factor(EBlendFactor::InvSrcAlpha), VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(vk_backend::to_vk_blend_factor(EBlendFactor::InvDestColor), VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR);
    EXPECT_EQ(vk_backend::to_vk_blend_op(EBlendOp::RevSubtract), VK_BLEND_OP_REVERSE_SUBTRACT);
    EXPECT_EQ(vk_backend::to_vk_compare_op(EDepthTest::GreaterEqual), VK_COMPARE_OP_GREATER_OR_EQUAL);
    EXPECT_EQ(vk_backend::to_vk_stencil_op(EStencilOp::DecrementWrap), VK_STENCIL_OP_DECREMENT_AND_WRAP);
    EXPECT_EQ(vk_backend::to_vk_descriptor_type(make_shader_binding(EShaderBindingType::AccelerationStructure, 0, 0, 0)),
              VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR);

    struct Case {
        uint32_t value;
        const char* message;
    };
    // Each conversion runs once while the array is built, so each message is expected in the log
    // exactly once.
    const Case cases[] = {
        {uint32_t(vk_backend::to_vk_blend_factor(EBlendFactor(10))), "Vulkan API: Unknown Blend Factor."},
        {uint32_t(vk_backend::to_vk_blend_op(EBlendOp(5))), "Vulkan API: Unknown Blend Operation."},
        {uint32_t(vk_backend::to_vk_compare_op(EDepthTest(8))), "Vulkan API: Unknown Depth test."},
        {uint32_t(vk_backend::to_vk_stencil_compare_op(EDepthTest(8))), "Vulkan API: Unknown Stencil test."},
        {uint32_t(vk_backend::to_vk_stencil_op(EStencilOp(8))), "Vulkan API: Unknown Stencil operation."},
        {uint32_t(vk_backend::to_vk_descriptor_type(kEmptyShaderBinding)), "Vulkan API: Unknown binding type"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, 0x7FFFFFFFu) << c.message;
        EXPECT_EQ(log().count_containing(c.message), 1u) << c.message;
    }
}

}  // namespace
}  // namespace qel::test

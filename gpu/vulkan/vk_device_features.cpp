// The device features the engine needs: one table that device creation both
// checks (a device without one of them is refused, the message naming it)
// and enables, so that the two can never disagree.
#include <cstddef>
#include <cstring>

#include "gpu/vulkan/vk_backend.h"

namespace qel::vk_backend {

namespace {

enum class FeatureSource : uint8_t {
    Core,
    Vulkan12,
    Vulkan13,
    DynamicState,
    DynamicState3,
    Storage16,
    Derivatives,
    AccelerationStructure,
    RayQuery,
    RayTracingPipeline,
    SubgroupStages,      // `where` is a VkShaderStageFlagBits
    SubgroupOperations,  // `where` is a VkSubgroupFeatureFlagBits
};

struct RequiredFeature {
    const char* name;  // as the refusal names it
    FeatureSource source;
    uint32_t where;  // byte offset of the VkBool32 in its structure, or the bit
};

#define QEL_FEATURE(source, type, member) \
    RequiredFeature { #member, FeatureSource::source, uint32_t(offsetof(type, member)) }

constexpr RequiredFeature kRequiredFeatures[] = {
    // The GPU programs: primitive ids in fragment programs, storage images of
    // the extended formats, anisotropic samplers of scene materials, and the
    // forward pass's many draws from one indirect-count call, whose commands
    // carry a first instance that the vertex programs index by.
    QEL_FEATURE(Core, VkPhysicalDeviceFeatures, geometryShader),
    QEL_FEATURE(Core, VkPhysicalDeviceFeatures, shaderStorageImageExtendedFormats),
    QEL_FEATURE(Core, VkPhysicalDeviceFeatures, samplerAnisotropy),
    QEL_FEATURE(Core, VkPhysicalDeviceFeatures, multiDrawIndirect),
    QEL_FEATURE(Core, VkPhysicalDeviceFeatures, drawIndirectFirstInstance),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, shaderFloat16),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, shaderInt8),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, descriptorIndexing),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, shaderSampledImageArrayNonUniformIndexing),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, descriptorBindingPartiallyBound),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, descriptorBindingVariableDescriptorCount),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, runtimeDescriptorArray),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, scalarBlockLayout),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, separateDepthStencilLayouts),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, bufferDeviceAddress),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, vulkanMemoryModel),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, vulkanMemoryModelDeviceScope),
    // MirrorOnce sampler addressing.
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, samplerMirrorClampToEdge),
    QEL_FEATURE(Vulkan12, VkPhysicalDeviceVulkan12Features, drawIndirectCount),
    QEL_FEATURE(Vulkan13, VkPhysicalDeviceVulkan13Features, shaderDemoteToHelperInvocation),
    QEL_FEATURE(Vulkan13, VkPhysicalDeviceVulkan13Features, synchronization2),
    QEL_FEATURE(Vulkan13, VkPhysicalDeviceVulkan13Features, dynamicRendering),
    QEL_FEATURE(DynamicState, VkPhysicalDeviceExtendedDynamicStateFeaturesEXT, extendedDynamicState),
    QEL_FEATURE(DynamicState3, VkPhysicalDeviceExtendedDynamicState3FeaturesEXT, extendedDynamicState3PolygonMode),
    QEL_FEATURE(DynamicState3, VkPhysicalDeviceExtendedDynamicState3FeaturesEXT,
                extendedDynamicState3RasterizationSamples),
    QEL_FEATURE(Storage16, VkPhysicalDevice16BitStorageFeatures, storageBuffer16BitAccess),
    QEL_FEATURE(Storage16, VkPhysicalDevice16BitStorageFeatures, uniformAndStorageBuffer16BitAccess),
    QEL_FEATURE(Derivatives, VkPhysicalDeviceComputeShaderDerivativesFeaturesKHR, computeDerivativeGroupQuads),
    // Every path-traced, visibility and shadow program traces with ray queries
    // or a ray-tracing pipeline against the scene's acceleration structures.
    QEL_FEATURE(AccelerationStructure, VkPhysicalDeviceAccelerationStructureFeaturesKHR, accelerationStructure),
    QEL_FEATURE(RayQuery, VkPhysicalDeviceRayQueryFeaturesKHR, rayQuery),
    QEL_FEATURE(RayTracingPipeline, VkPhysicalDeviceRayTracingPipelineFeaturesKHR, rayTracingPipeline),
    // The radix sort's scan (inclusive add) and the forward shading's
    // per-subgroup election and broadcast, all in compute programs.
    {"subgroup operations in compute programs", FeatureSource::SubgroupStages, VK_SHADER_STAGE_COMPUTE_BIT},
    {"subgroup basic operations", FeatureSource::SubgroupOperations, VK_SUBGROUP_FEATURE_BASIC_BIT},
    {"subgroup arithmetic operations", FeatureSource::SubgroupOperations, VK_SUBGROUP_FEATURE_ARITHMETIC_BIT},
    {"subgroup ballot operations", FeatureSource::SubgroupOperations, VK_SUBGROUP_FEATURE_BALLOT_BIT},
};

#undef QEL_FEATURE

const char* gHiddenFeature = nullptr;

// The structure a flag lives in; null for the subgroup masks.
char* structure(DeviceFeatureChain& chain, FeatureSource source) {
    switch (source) {
        case FeatureSource::Core: return reinterpret_cast<char*>(&chain.core.features);
        case FeatureSource::Vulkan12: return reinterpret_cast<char*>(&chain.v12);
        case FeatureSource::Vulkan13: return reinterpret_cast<char*>(&chain.v13);
        case FeatureSource::DynamicState: return reinterpret_cast<char*>(&chain.dynamic);
        case FeatureSource::DynamicState3: return reinterpret_cast<char*>(&chain.dynamic3);
        case FeatureSource::Storage16: return reinterpret_cast<char*>(&chain.storage16);
        case FeatureSource::Derivatives: return reinterpret_cast<char*>(&chain.derivatives);
        case FeatureSource::AccelerationStructure: return reinterpret_cast<char*>(&chain.accel);
        case FeatureSource::RayQuery: return reinterpret_cast<char*>(&chain.rayQuery);
        case FeatureSource::RayTracingPipeline: return reinterpret_cast<char*>(&chain.rtPipeline);
        default: return nullptr;
    }
}

VkBool32* flag(DeviceFeatureChain& chain, const RequiredFeature& f) {
    char* s = structure(chain, f.source);
    return s ? reinterpret_cast<VkBool32*>(s + f.where) : nullptr;
}

// The ray-tracing group is optional for the device (the video encoder needs
// none of it); the renderer refuses a device without the group at start-up.
bool in_ray_tracing_group(FeatureSource source) {
    return source == FeatureSource::Derivatives || source == FeatureSource::AccelerationStructure ||
           source == FeatureSource::RayQuery || source == FeatureSource::RayTracingPipeline;
}

bool supported(const DeviceFeatureSupport& support, const RequiredFeature& f) {
    if (in_ray_tracing_group(f.source) && !support.rayTracing) return true;
    switch (f.source) {
        case FeatureSource::SubgroupStages: return (support.subgroupStages & f.where) == f.where;
        case FeatureSource::SubgroupOperations: return (support.subgroupOperations & f.where) == f.where;
        default: return *flag(const_cast<DeviceFeatureChain&>(support.features), f) == VK_TRUE;
    }
}

void hide(DeviceFeatureSupport& support, const RequiredFeature& f) {
    switch (f.source) {
        case FeatureSource::SubgroupStages: support.subgroupStages &= ~f.where; break;
        case FeatureSource::SubgroupOperations: support.subgroupOperations &= ~f.where; break;
        default: *flag(support.features, f) = VK_FALSE; break;
    }
}

}  // namespace

void DeviceFeatureChain::link(bool ray_tracing) {
    *this = DeviceFeatureChain{};
    core.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    dynamic.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT;
    dynamic3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT;
    storage16.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES;
    derivatives.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_KHR;
    accel.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR;
    rayQuery.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR;
    rtPipeline.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_FEATURES_KHR;
    core.pNext = &v12;
    v12.pNext = &v13;
    v13.pNext = &dynamic;
    dynamic.pNext = &dynamic3;
    dynamic3.pNext = &storage16;
    if (!ray_tracing) return;
    // The derivatives extension belongs to the ray-tracing group.
    storage16.pNext = &derivatives;
    derivatives.pNext = &accel;
    accel.pNext = &rayQuery;
    rayQuery.pNext = &rtPipeline;
}

void query_device_feature_support(VkPhysicalDevice physical, bool ray_tracing, DeviceFeatureSupport& out) {
    out.rayTracing = ray_tracing;
    out.features.link(ray_tracing);
    vkGetPhysicalDeviceFeatures2(physical, &out.features.core);
    VkPhysicalDeviceSubgroupProperties subgroup = {};
    subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    VkPhysicalDeviceProperties2 props = {};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &subgroup;
    vkGetPhysicalDeviceProperties2(physical, &props);
    out.subgroupStages = subgroup.supportedStages;
    out.subgroupOperations = subgroup.supportedOperations;
    if (!gHiddenFeature) return;
    for (const RequiredFeature& f : kRequiredFeatures)
        if (std::strcmp(f.name, gHiddenFeature) == 0) hide(out, f);
}

const char* missing_device_feature(const DeviceFeatureSupport& support) {
    for (const RequiredFeature& f : kRequiredFeatures)
        if (!supported(support, f)) return f.name;
    return nullptr;
}

void enable_device_features(const DeviceFeatureSupport& support, DeviceFeatureChain& out) {
    out.link(support.rayTracing);
    // Every core feature the device has is enabled, not only the required ones.
    out.core.features = support.features.core.features;
    for (const RequiredFeature& f : kRequiredFeatures) {
        if (in_ray_tracing_group(f.source) && !support.rayTracing) continue;
        if (VkBool32* enabled = flag(out, f)) *enabled = VK_TRUE;
    }
}

void hide_device_feature(const char* name) { gHiddenFeature = name; }

const char* required_device_feature(uint32_t index) {
    return index < sizeof(kRequiredFeatures) / sizeof(kRequiredFeatures[0]) ? kRequiredFeatures[index].name : nullptr;
}

}  // namespace qel::vk_backend

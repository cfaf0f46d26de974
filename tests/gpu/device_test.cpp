// The Vulkan device on the software driver: feature bits, queues, refused
// requests, failure paths and the leak report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "gpu/gpu_capture.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu_test_fixture.h"

namespace qel::test {
namespace {

// Fixture for tests that use the shared device from device(); tests that need their own device
// create and destroy it through backend::create_device and backend::destroy_device.
class DeviceTest : public GpuTest {};

// The software device has no video queue: x264 serves the encode operations.
TEST_F(DeviceTest, SoftwareDeviceHasRayTracingExternalMemoryAndSoftwareVideoEncode) {
    VulkanDevice* d = device();
    EXPECT_TRUE(backend::has_device_features(d, EDeviceFeature::RayTracing));
    EXPECT_TRUE(backend::has_device_features(d, EDeviceFeature::ExternalMemory));
    EXPECT_TRUE(backend::has_device_features(d, EDeviceFeature::DebugLayer));
    EXPECT_TRUE(backend::has_device_features(d, EDeviceFeature::VideoEncode));
    EXPECT_TRUE(d->video.software);
    // The expectations treat the query as "every requested bit present": the empty set passes, and
    // the combined request below needs both of its bits.
    EXPECT_TRUE(backend::has_device_features(d, EDeviceFeature::None));
    EXPECT_TRUE(backend::has_device_features(d, EDeviceFeature::RayTracing | EDeviceFeature::ExternalMemory));
    // A bit value outside the features checked above is not reported.
    EXPECT_FALSE(backend::has_device_features(d, static_cast<EDeviceFeature>(128)));
    // Multisampled targets of 4 samples only, besides one.
    EXPECT_TRUE(backend::has_device_features(d, EDeviceFeature::Msaa4x));
    EXPECT_FALSE(backend::has_device_features(d, EDeviceFeature::Msaa2x));
    EXPECT_FALSE(backend::has_device_features(d, EDeviceFeature::Msaa8x));

    EXPECT_EQ(backend::get_gpu_vendor(d), EGpuVendor::Other);  // vendor id 0x10005
    EXPECT_EQ(backend::get_gpu_device_type(d), EGpuDeviceType::Cpu);
    EXPECT_NE(std::strstr(backend::get_device_name(d), "llvmpipe"), nullptr);
    EXPECT_NE(backend::get_native_device(d), nullptr);
    EXPECT_GT(d->timestampPeriod, 0.0f);
    EXPECT_GT(d->rt.shaderGroupHandleSize, 0u);
    // The aligned handle size must be a whole multiple of the group handle alignment.
    EXPECT_EQ(d->rt.alignedHandleSize % d->rt.shaderGroupHandleAlignment, 0u);
}

// Guards every other test here: a broken message path would let them pass vacuously.
TEST_F(DeviceTest, ValidationLayerIsLiveAndCounted) {
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 0;  // invalid on purpose
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    // The driver may still create the buffer despite the zero size, so a created buffer is
    // destroyed here rather than left alive on the shared device.
    if (vkCreateBuffer(device()->device, &info, nullptr, &buffer) == VK_SUCCESS) vkDestroyBuffer(device()->device, buffer, nullptr);
    EXPECT_GT(log().validationMessages, 0u);
    // Cleared so the deliberate error does not stay in the shared message count after this test.
    log().validationMessages = 0;
}

TEST_F(DeviceTest, QueueCountsAndRequests) {
    VulkanDevice* d = device();
    EXPECT_EQ(backend::get_queue_count(d, ECommandBufferType::Graphics), 1u);
    // The video-encode kind is served by the graphics family's queue.
    EXPECT_EQ(backend::get_queue_count(d, ECommandBufferType::VideoEncode), 1u);
    // The same family index backs both kinds, which is why each reports one queue.
    EXPECT_EQ(d->videoFamily, d->graphicsFamily);
    // A kind with no family reports zero queues rather than failing.
    EXPECT_EQ(backend::get_queue_count(d, static_cast<ECommandBufferType>(2)), 0u);

    CommandQueue* q = backend::request_command_queue(d, ECommandBufferType::Graphics, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->device, d);
    EXPECT_NE(q->queue, VK_NULL_HANDLE);
    EXPECT_NE(q->fence, VK_NULL_HANDLE);
    // A freshly requested queue's fence has not been signalled, so the first wait cannot return
    // early.
    EXPECT_EQ(vkGetFenceStatus(d->device, q->fence), VK_NOT_READY);  // starts unsignalled
    EXPECT_EQ(q->frameSlot, 0u);

    struct Request {
        uint32_t type;
        uint32_t index;
    };
    // Graphics indices 1 and 4 are past its single queue, index 1 of kind 1 is past that kind's
    // count, and kind 2 has no queues at all; each request gives null.
    for (Request r : {Request{0, 1}, Request{0, 4}, Request{1, 1}, Request{2, 0}})
        EXPECT_EQ(backend::request_command_queue(d, static_cast<ECommandBufferType>(r.type), r.index), nullptr)
            << "type " << r.type << " index " << r.index;
}

TEST_F(DeviceTest, SelectionsThatFindNoGpuGiveNull) {
    struct Case {
        EDeviceSelection mode;
        uint32_t value;
    };
    const Case cases[] = {
        {EDeviceSelection::Vendor, 2},  // NVIDIA
        {EDeviceSelection::Vendor, 3},  // Other maps to no PCI id
        {EDeviceSelection::Index, 1},   // one GPU only
        {static_cast<EDeviceSelection>(7), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backend::create_device(c.mode, c.value), nullptr)
            << "mode " << static_cast<uint32_t>(c.mode) << " value " << c.value;
    }
    // Selections that match no GPU return null without logging a "Vulkan API:" error.
    EXPECT_FALSE(log().contains("Vulkan API:"));
    // The first GPU by index is the software device.
    VulkanDevice* other = backend::create_device(EDeviceSelection::Index, 0);
    ASSERT_NE(other, nullptr);
    backend::destroy_device(other);
}

// A device without a feature that the programs or the recording need is
// refused, the message naming the feature; the same device with nothing
// hidden passes.
TEST_F(DeviceTest, DeviceWithoutANeededFeatureIsRefused) {
    const char* const hidden[] = {
        "subgroup arithmetic operations",          // the radix sort's scan
        "subgroup operations in compute programs",  // every subgroup program is a compute program
        "rayQuery",
        "storageBuffer16BitAccess",
        "geometryShader",  // primitive ids in fragment programs
        "drawIndirectFirstInstance",  // the forward draws' instance offsets
    };
    for (const char* name : hidden) {
        // Masks the named feature in the next query; nullptr clears the mask.
        vk_backend::hide_device_feature(name);
        VulkanDevice* d = backend::create_device(EDeviceSelection::Best, 0);
        // Cleared before the checks so that later creations, including the one after the loop, see
        // every feature.
        vk_backend::hide_device_feature(nullptr);
        EXPECT_EQ(d, nullptr) << name;
        if (d) backend::destroy_device(d);
        // Each name is checked for exactly one refusal message, since the log keeps all earlier
        // messages and each name is distinct.
        EXPECT_EQ(log().count_containing(std::string("Vulkan API: The device lacks ") + name + ", which the engine needs."),
                  1u)
            << name;
    }
    VulkanDevice* d = backend::create_device(EDeviceSelection::Best, 0);
    ASSERT_NE(d, nullptr);
    backend::destroy_device(d);
    // The final creation, with nothing hidden, adds no refusal, so the total equals the number of
    // hidden names.
    EXPECT_EQ(log().count_containing("The device lacks"), uint32_t(std::size(hidden)));
}

// The ray-tracing group is optional for the device (the video encoder needs
// none of it): its features count only where its extensions are offered.
TEST_F(DeviceTest, RayTracingFeaturesAreNeededOnlyWithTheirGroup) {
    // Only the physical device is used; the feature queries run against it without making a new
    // device.
    VkPhysicalDevice physical = device()->physicalDevice;
    const struct {
        const char* hidden;
        bool group;
        const char* missing;
    } cases[] = {
        {nullptr, true, nullptr},
        {nullptr, false, nullptr},
        {"rayQuery", true, "rayQuery"},
        {"rayQuery", false, nullptr},
        {"accelerationStructure", false, nullptr},
        {"storageBuffer16BitAccess", false, "storageBuffer16BitAccess"},
    };
    // Traced cases: hiding rayQuery with the group offered makes rayQuery the missing feature, but
    // without the group nothing is missing. Hiding accelerationStructure without the group also
    // misses nothing. storageBuffer16BitAccess is missing either way, because it is needed with or
    // without the group.
    for (const auto& c : cases) {
        vk_backend::hide_device_feature(c.hidden);
        vk_backend::DeviceFeatureSupport support;
        vk_backend::query_device_feature_support(physical, c.group, support);
        vk_backend::hide_device_feature(nullptr);
        const char* missing = vk_backend::missing_device_feature(support);
        // Null is compared as an empty string so that "nothing missing" and "missing" are both
        // checked by one assertion.
        EXPECT_STREQ(missing ? missing : "", c.missing ? c.missing : "")
            << (c.hidden ? c.hidden : "nothing") << " hidden, group " << c.group;
        // Without the group, nothing of it is chained into the device's features.
        vk_backend::DeviceFeatureChain enabled;
        vk_backend::enable_device_features(support, enabled);
        if (!c.group) {
            // The chain ends at the 16-bit storage struct when the group is absent, so no
            // ray-tracing feature struct is linked after it.
            EXPECT_EQ(enabled.storage16.pNext, nullptr);
        }
    }
}

TEST_F(DeviceTest, MissingValidationLayerFailsCleanly) {
    // The loader finds no explicit layer at all: the instance cannot be made.
    const char* saved = std::getenv("VK_LAYER_PATH");
    // The old value is copied now, because the pointer from getenv may not stay valid after
    // setenv.
    std::string savedValue = saved ? saved : "";
    setenv("VK_LAYER_PATH", "/nonexistent-layer-dir", 1);
    VulkanDevice* d = backend::create_device(EDeviceSelection::Best, 0);
    // Restored before any expectation runs, so the shared process environment is back even when a
    // check fails.
    if (saved) setenv("VK_LAYER_PATH", savedValue.c_str(), 1);
    else unsetenv("VK_LAYER_PATH");
    EXPECT_EQ(d, nullptr);
    EXPECT_TRUE(log().contains("Vulkan API: Failed to create instance."));
    // The failure stops at instance creation, so device creation is never attempted.
    EXPECT_FALSE(log().contains("Vulkan API: Failed to create the device."));
}

TEST_F(DeviceTest, NoDriverFailsCleanly) {
    const char* saved = std::getenv("VK_ICD_FILENAMES");
    std::string savedValue = saved ? saved : "";
    setenv("VK_ICD_FILENAMES", "/nonexistent_icd.json", 1);
    VulkanDevice* d = backend::create_device(EDeviceSelection::Best, 0);
    if (saved) setenv("VK_ICD_FILENAMES", savedValue.c_str(), 1);
    else unsetenv("VK_ICD_FILENAMES");
    EXPECT_EQ(d, nullptr);
    // Either message is accepted, because the failure point depends on the loader: it may reject
    // the instance or create it and find no device.
    EXPECT_TRUE(log().contains("Vulkan API: Failed to create instance.") ||
                log().contains("Vulkan API: No vulkan compatible devices found"));
    // The loader itself complains about the missing driver file; that is not ours to count.
    log().validationMessages = 0;
}

TEST_F(DeviceTest, DestroyingADeviceWithLiveResourcesReportsTheLeak) {
    VulkanDevice* d = backend::create_device(EDeviceSelection::Best, 0);
    ASSERT_NE(d, nullptr);
    // A 4×4 RGBA8 texture on a dedicated device, so the live counter starts from zero and is not
    // shared with the fixture's device.
    Texture* texture = backend::create_texture(d, ETextureDimension::Tex2D, 4, 4, 1, 1, ETextureFlags::None,
                                               ETextureFormat::RGBA8, nullptr, "leak probe");
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(d->liveTextures.load(), 1u);
    EXPECT_GT(backend::get_texture_memory_usage(d), 0u);
    backend::destroy_texture(texture);
    EXPECT_EQ(d->liveTextures.load(), 0u);
    // Texture memory usage drops back to zero once the only texture is destroyed.
    EXPECT_EQ(backend::get_texture_memory_usage(d), 0u);

    // Destroying a device that still counts a texture: reported, and still destroyed.
    d->liveTextures.fetch_add(1);
    backend::destroy_device(d);
    // Exactly one report is expected, and the call still destroys the device.
    EXPECT_EQ(log().count_containing("Vulkan API: Vulkan Device has still active resources, memory leak detected."), 1u);
}

TEST_F(DeviceTest, CleanDeviceReportsNoLeak) {
    VulkanDevice* d = backend::create_device(EDeviceSelection::Best, 0);
    ASSERT_NE(d, nullptr);
    // Both resources are released before the device, leaving every live counter at zero when
    // destroy_device checks it.
    GraphicsBuffer* buffer =
        backend::create_graphics_buffer(d, 64, 4, EGraphicsBufferType::GPU, EGraphicsBufferFlags::None, "b");
    const SamplerDesc desc;
    Sampler* sampler = backend::create_sampler(d, &desc);
    backend::destroy_sampler(sampler);
    backend::destroy_graphics_buffer(buffer);
    backend::destroy_device(d);
    EXPECT_FALSE(log().contains("memory leak detected"));
}

TEST_F(DeviceTest, NoCaptureToolInThisProcess) {
    // None of the capture tools is present in a plain test process.
    EXPECT_FALSE(detect_gpu_capture_tool());
    EXPECT_FALSE(load_pix_runtime());
    EXPECT_FALSE(is_renderdoc_loaded());
    renderdoc_start_frame_capture(device());  // nothing without RenderDoc
    renderdoc_end_frame_capture(device());
}

TEST_F(DeviceTest, MemoryUsageQueriesAnswer) {
    // The usage is measured relative to the shared device's current total, because other tests may
    // have left buffers counted.
    const uint64_t before = backend::get_buffer_memory_usage(device());
    GraphicsBuffer* buffer =
        backend::create_graphics_buffer(device(), 4096, 4, EGraphicsBufferType::GPU, EGraphicsBufferFlags::None, "b");
    // The buffer counter grows by exactly the requested 4096 bytes and returns to its earlier
    // value after destruction.
    EXPECT_EQ(backend::get_buffer_memory_usage(device()), before + 4096);
    EXPECT_GT(backend::get_gpu_memory_usage(device()), 0u);  // the device-local heap reports its use
    backend::destroy_graphics_buffer(buffer);
    EXPECT_EQ(backend::get_buffer_memory_usage(device()), before);
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// Builds a candidate with two heaps: a host heap at index 0 and a device-local heap at index 1.
// Sizes are given in GiB and shifted left by 30, so 8 becomes 8589934592 bytes.
vk_backend::GpuCandidate gpu(VkPhysicalDeviceType type, uint32_t vendor, VkDeviceSize local_gib,
                             VkDeviceSize host_gib = 0) {
    vk_backend::GpuCandidate c;
    c.type = type;
    c.vendorId = vendor;
    c.heapCount = 2;
    c.heapSizes[0] = host_gib << 30;  // a host heap first, as drivers often list it
    c.heapSizes[1] = local_gib << 30;
    c.heapDeviceLocal[1] = true;
    return c;
}

// Only the type, vendor and heaps are set on each candidate. The case names show that vendor value
// 1 is AMD, 2 is NVIDIA and 3 is Other.
TEST(GpuChoice, SelectionRules) {
    constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    constexpr auto kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    const vk_backend::GpuCandidate twoDiscrete[] = {gpu(kDiscrete, 0x10DE, 8), gpu(kDiscrete, 0x10DE, 16)};
    // An integrated GPU with 16 GiB comes before a discrete one with 8 GiB. The expected choice is
    // index 0, so a larger device-local heap outweighs the better device type.
    const vk_backend::GpuCandidate integratedFirst[] = {gpu(kIntegrated, 0x8086, 16), gpu(kDiscrete, 0x1002, 8)};
    // The CPU device has a 64 GiB host heap but only 4 GiB local, so the 8 GiB discrete GPU wins.
    const vk_backend::GpuCandidate cpuThenDiscrete[] = {gpu(kCpu, 0x10005, 4, 64), gpu(kDiscrete, 0x10DE, 8)};
    const vk_backend::GpuCandidate ties[] = {gpu(kDiscrete, 0x10DE, 8), gpu(kDiscrete, 0x10DE, 8)};
    struct Case {
        const char* what;
        const vk_backend::GpuCandidate* gpus;
        EDeviceSelection mode;
        uint32_t value;
        int32_t expected;
    };
    const Case cases[] = {
        {"larger discrete wins", twoDiscrete, EDeviceSelection::Best, 0, 1},
        {"higher rank needs a larger heap", integratedFirst, EDeviceSelection::Best, 0, 0},
        {"host heaps do not count", cpuThenDiscrete, EDeviceSelection::Best, 0, 1},
        {"ties keep the earlier", ties, EDeviceSelection::Best, 0, 0},
        {"vendor by largest heap", twoDiscrete, EDeviceSelection::Vendor, 2, 1},
        {"vendor AMD", integratedFirst, EDeviceSelection::Vendor, 1, 1},
        {"vendor absent", integratedFirst, EDeviceSelection::Vendor, 2, -1},
        {"vendor Other matches nothing", cpuThenDiscrete, EDeviceSelection::Vendor, 3, -1},
        {"index", twoDiscrete, EDeviceSelection::Index, 1, 1},
        {"index past the end", twoDiscrete, EDeviceSelection::Index, 2, -1},
        {"unknown mode", twoDiscrete, static_cast<EDeviceSelection>(3), 0, -1},
    };
    // Every list has two entries. The expected value -1 means no GPU was chosen; an index equal to
    // the count is already past the end.
    for (const Case& c : cases) EXPECT_EQ(vk_backend::choose_gpu(c.gpus, 2, c.mode, c.value), c.expected) << c.what;
    // An empty list gives -1 even for the Best mode.
    EXPECT_EQ(vk_backend::choose_gpu(nullptr, 0, EDeviceSelection::Best, 0), -1);
}

// The extension groups decide the feature bits; a device without the
// required group gets nothing at all (and no device is made from it).
TEST(DeviceExtensions, GroupsDecideTheFeatureBits) {
    const std::vector<const char*> required = {"VK_KHR_swapchain", "VK_KHR_synchronization2",
                                               "VK_EXT_extended_dynamic_state", "VK_EXT_extended_dynamic_state3"};
    const std::vector<const char*> rayTracing = {"VK_KHR_acceleration_structure", "VK_KHR_ray_query",
                                                 "VK_KHR_ray_tracing_pipeline", "VK_EXT_descriptor_indexing",
                                                 "VK_KHR_compute_shader_derivatives", "VK_KHR_deferred_host_operations"};
    const std::vector<const char*> external = {"VK_KHR_external_memory", "VK_KHR_external_memory_fd"};
    const std::vector<const char*> video = {"VK_KHR_video_queue", "VK_KHR_video_encode_queue",
                                            "VK_KHR_video_encode_h264"};
    // Builds the offered-extension list from the given groups, skipping the one name in drop. The
    // zero-initialised struct plus copying at most size-1 characters keeps each name terminated.
    auto offer = [](std::initializer_list<std::vector<const char*>> groups, const char* drop = nullptr) {
        std::vector<VkExtensionProperties> props;
        for (const auto& group : groups)
            for (const char* name : group) {
                if (drop && std::strcmp(name, drop) == 0) continue;
                VkExtensionProperties p = {};
                std::strncpy(p.extensionName, name, VK_MAX_EXTENSION_NAME_SIZE - 1);
                props.push_back(p);
            }
        return props;
    };
    constexpr uint32_t kRT = static_cast<uint32_t>(EDeviceFeature::RayTracing);
    constexpr uint32_t kExt = static_cast<uint32_t>(EDeviceFeature::ExternalMemory);
    constexpr uint32_t kDebug = static_cast<uint32_t>(EDeviceFeature::DebugLayer);
    constexpr uint32_t kVideo = static_cast<uint32_t>(EDeviceFeature::VideoEncode);
    struct Case {
        const char* what;
        std::vector<VkExtensionProperties> offered;
        bool captureTool;
        bool debugLayer;
        bool complete;
        uint32_t features;
        uint32_t names;
    };
    // Name counts by case: required 4 + ray tracing 6 + external 2 = 12. With a capture tool the
    // external group is left out, giving 10. Without the ray-tracing group, 4 + 2 gives 6. The
    // video group alone gives 4 + 3 = 7. The debug bit appears only with debugLayer set.
    const Case cases[] = {
        {"software device", offer({required, rayTracing, external}), false, true, true, kRT | kExt | kDebug, 12},
        {"a required extension missing",
         offer({required, rayTracing, external, video}, "VK_EXT_extended_dynamic_state3"), false, true, false, 0, 0},
        {"capture tool present", offer({required, rayTracing, external}), true, false, true, kRT, 10},
        {"ray-tracing group incomplete", offer({required, rayTracing, external}, "VK_KHR_ray_query"), false, false,
         true, kExt, 6},
        {"video group", offer({required, video}), false, false, true, kVideo, 7},
    };
    for (const Case& c : cases) {
        vk_backend::DeviceExtensionChoice choice;
        EXPECT_EQ(vk_backend::choose_device_extensions(c.offered.data(), uint32_t(c.offered.size()), c.captureTool,
                                                       c.debugLayer, choice),
                  c.complete)
            << c.what;
        EXPECT_EQ(choice.features, c.features) << c.what;
        EXPECT_EQ(choice.count, c.names) << c.what;
        if (c.complete) {
            // The required group comes first among the chosen names.
            EXPECT_STREQ(choice.names[0], "VK_KHR_swapchain") << c.what;
        }
    }
    // What an incomplete group lacks is noted with its group, for the refusal to name it.
    const std::vector<VkExtensionProperties> noDerivatives =
        offer({required, rayTracing, external}, "VK_KHR_compute_shader_derivatives");
    vk_backend::DeviceExtensionChoice lacking;
    ASSERT_TRUE(vk_backend::choose_device_extensions(noDerivatives.data(), uint32_t(noDerivatives.size()), false,
                                                     false, lacking));
    EXPECT_EQ(lacking.features, kExt);
    std::vector<std::string> lackedForRayTracing, lackedForVideo;
    for (uint32_t i = 0; i < lacking.missingCount; ++i) {
        if (lacking.missingGroup[i] == kRT) lackedForRayTracing.push_back(lacking.missing[i]);
        if (lacking.missingGroup[i] == kVideo) lackedForVideo.push_back(lacking.missing[i]);
    }
    EXPECT_EQ(lackedForRayTracing, std::vector<std::string>{"VK_KHR_compute_shader_derivatives"});
    EXPECT_EQ(lackedForVideo.size(), 3u);
    // Four missing names in total: the one dropped ray-tracing extension plus the three video
    // extensions, which were never offered.
    EXPECT_EQ(lacking.missingCount, 4u);
    // The address-binding report widens the messenger without a feature bit.
    std::vector<VkExtensionProperties> withReport = offer({required, {"VK_EXT_device_address_binding_report"}});
    vk_backend::DeviceExtensionChoice choice;
    ASSERT_TRUE(
        vk_backend::choose_device_extensions(withReport.data(), uint32_t(withReport.size()), false, false, choice));
    EXPECT_TRUE(choice.addressBindingReport);
    EXPECT_EQ(choice.features, 0u);
}

}  // namespace
}  // namespace qel::test

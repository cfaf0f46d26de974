/*
 * Reads, once per process, the 16-byte deviceUUID of one Vulkan physical device and keeps it in a
 * file-level array that vulkan_device_uuid hands out by reference. It opens the Vulkan loader at
 * run time and creates a short-lived 1.1 instance. It then lists up to 16 devices and reads their
 * ID properties through vkGetPhysicalDeviceProperties2, chained with VkPhysicalDeviceIDProperties.
 * Each failure on the way (no loader, a missing entry point, instance creation failing, no devices
 * listed) returns early and leaves the array zero-filled.
 */
#include "gpu/cuda/host_driver/host_device_uuid.h"

#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <cstring>
#include <mutex>

namespace qel::host_cuda {

namespace {

// Zero-initialised, so every early return in query_uuid leaves all 16 bytes zero; it is written
// only inside the call_once.
std::array<uint8_t, 16> gUuid{};
// Makes concurrent first callers of vulkan_device_uuid wait until query_uuid has finished, so none
// of them reads a half-written array.
std::once_flag gUuidOnce;

// The result is null when the loader does not know the name, which is why each looked-up pointer
// is tested before it is called.
template <typename F>
F instance_proc(PFN_vkGetInstanceProcAddr get, VkInstance instance, const char* name) {
    return reinterpret_cast<F>(get(instance, name));
}

void query_uuid() {
    // The loader is opened, not linked: this driver must load in processes
    // that never touch Vulkan.
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!loader) return;
    auto get = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    // With a null instance only global commands such as vkCreateInstance can be fetched; the
    // instance-level entry points are looked up after an instance exists.
    auto createInstance = get ? instance_proc<PFN_vkCreateInstance>(get, nullptr, "vkCreateInstance") : nullptr;
    if (!createInstance) {
        dlclose(loader);
        return;
    }
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    // Version 1.1 is asked for because vkGetPhysicalDeviceProperties2 and the ID-properties
    // structure are core from that version.
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (createInstance(&info, nullptr, &instance) == VK_SUCCESS) {
        auto enumerate = instance_proc<PFN_vkEnumeratePhysicalDevices>(get, instance, "vkEnumeratePhysicalDevices");
        auto properties2 =
            instance_proc<PFN_vkGetPhysicalDeviceProperties2>(get, instance, "vkGetPhysicalDeviceProperties2");
        auto destroy = instance_proc<PFN_vkDestroyInstance>(get, instance, "vkDestroyInstance");
        VkPhysicalDevice devices[16];
        // count is both the capacity passed in and the number written back; VK_INCOMPLETE means
        // more than 16 devices exist, and only the first 16 are searched.
        uint32_t count = 16;
        VkResult listed = enumerate ? enumerate(instance, &count, devices) : VK_ERROR_INITIALIZATION_FAILED;
        if ((listed == VK_SUCCESS || listed == VK_INCOMPLETE) && properties2) {
            bool chosen = false;
            // Pass 0 skips each device that is not CPU-type; pass 1 takes the first device in list
            // order. Example: [discrete, cpu] gives index 1 in pass 0; [discrete, integrated]
            // gives nothing in pass 0, then index 0 in pass 1.
            for (uint32_t pass = 0; pass < 2 && !chosen; ++pass) {
                for (uint32_t i = 0; i < count && !chosen; ++i) {
                    VkPhysicalDeviceIDProperties id{};
                    id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
                    VkPhysicalDeviceProperties2 props{};
                    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
                    // Chaining the ID structure makes the driver fill deviceUUID alongside the
                    // core properties.
                    props.pNext = &id;
                    properties2(devices[i], &props);
                    if (pass == 0 && props.properties.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) continue;
                    std::memcpy(gUuid.data(), id.deviceUUID, gUuid.size());
                    chosen = true;
                }
            }
        }
        // The instance is destroyed before dlclose, because its code lives in the loader library.
        if (destroy) destroy(instance, nullptr);
    }
    dlclose(loader);
}

}  // namespace

// The returned reference points at a namespace-scope array, so it stays valid for the life of the
// process.
const std::array<uint8_t, 16>& vulkan_device_uuid() {
    std::call_once(gUuidOnce, query_uuid);
    return gUuid;
}

}  // namespace qel::host_cuda

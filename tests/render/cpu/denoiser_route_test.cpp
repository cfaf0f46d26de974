// Which road the denoiser takes to its buffer's memory, from the kind of
// Vulkan device, its vendor and the memory the buffer got.
#include <gtest/gtest.h>

#include "render/passes/denoiser_memory.h"

namespace qel::test {
namespace {

TEST(DenoiserRoute, FollowsTheDeviceKindAndTheMemory) {
    constexpr EMemoryProperty kLocal = EMemoryProperty::DeviceLocal;
    constexpr EMemoryProperty kVisible = EMemoryProperty::HostVisible;
    constexpr EMemoryProperty kCoherent = EMemoryProperty::HostCoherent;
    constexpr EMemoryProperty kShared = kLocal | kVisible | kCoherent;
    struct Case {
        const char* what;
        EGpuDeviceType type;
        EGpuVendor vendor;
        EMemoryProperty memory;
        EDenoiserRoute route;
        int oidnDevice;
        bool syncHost;
    };
    const Case cases[] = {
        {"software device", EGpuDeviceType::Cpu, EGpuVendor::Other, kShared, EDenoiserRoute::HostMapping,
         oidn::kDeviceCpu, false},
        {"CPU device, memory not coherent", EGpuDeviceType::Cpu, EGpuVendor::Other, kLocal | kVisible,
         EDenoiserRoute::HostMapping, oidn::kDeviceCpu, true},
        {"CPU device, memory the host cannot map", EGpuDeviceType::Cpu, EGpuVendor::Other, kLocal,
         EDenoiserRoute::Off, -1, false},
        {"ARM-class GPU, device-local memory", EGpuDeviceType::IntegratedGpu, EGpuVendor::Other, kLocal,
         EDenoiserRoute::Off, -1, false},
        {"ARM-class GPU, unified memory", EGpuDeviceType::IntegratedGpu, EGpuVendor::Other, kShared,
         EDenoiserRoute::Off, -1, false},
        {"NVIDIA GPU", EGpuDeviceType::DiscreteGpu, EGpuVendor::NVIDIA, kLocal, EDenoiserRoute::SharedFd,
         oidn::kDeviceCuda, false},
        {"AMD GPU", EGpuDeviceType::DiscreteGpu, EGpuVendor::AMD, kLocal, EDenoiserRoute::SharedFd, oidn::kDeviceHip,
         false},
        {"virtual NVIDIA GPU", EGpuDeviceType::VirtualGpu, EGpuVendor::NVIDIA, kShared, EDenoiserRoute::SharedFd,
         oidn::kDeviceCuda, false},
        {"Intel GPU", EGpuDeviceType::IntegratedGpu, EGpuVendor::Intel, kShared, EDenoiserRoute::Off, -1, false},
    };
    for (const Case& c : cases) {
        const DenoiserRoute r = choose_denoiser_route(c.type, c.vendor, c.memory);
        EXPECT_EQ(r.route, c.route) << c.what;
        EXPECT_EQ(r.oidnDevice, c.oidnDevice) << c.what;
        EXPECT_EQ(r.syncHost, c.syncHost) << c.what;
    }
}

}  // namespace
}  // namespace qel::test

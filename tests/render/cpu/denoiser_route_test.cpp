// Which road the denoiser takes to its buffer's memory, from the kind of
// Vulkan device, its vendor and the memory the buffer got.
#include <gtest/gtest.h>

#include <string>

#include "render/passes/denoiser_memory.h"

namespace qel::test {
namespace {

// Each case pairs a device kind, vendor and memory with the expected route, denoiser device and
// host sync flag, and every failure message names its case.
TEST(DenoiserRoute, FollowsTheDeviceKindAndTheMemory) {
    constexpr EMemoryProperty kLocal = EMemoryProperty::DeviceLocal;
    constexpr EMemoryProperty kVisible = EMemoryProperty::HostVisible;
    constexpr EMemoryProperty kCoherent = EMemoryProperty::HostCoherent;
    // All three properties at once, the memory that the unified and software cases use.
    constexpr EMemoryProperty kShared = kLocal | kVisible | kCoherent;
    struct Case {
        const char* what;
        EGpuDeviceType type;
        EGpuVendor vendor;
        EMemoryProperty memory;
        EDenoiserRoute route;
        // The expected denoiser device, or -1 when the route is Off.
        int oidnDevice;
        // Expected true only for the CPU device whose memory is host-visible but not coherent.
        bool syncHost;
        // Cases with a working route leave this empty.
        const char* why;  // a part of the reason given when off
    };
    const Case cases[] = {
        {"software device", EGpuDeviceType::Cpu, EGpuVendor::Other, kShared, EDenoiserRoute::HostMapping,
         oidn::kDeviceCpu, false, ""},
        {"CPU device, memory not coherent", EGpuDeviceType::Cpu, EGpuVendor::Other, kLocal | kVisible,
         EDenoiserRoute::HostMapping, oidn::kDeviceCpu, true, ""},
        {"CPU device, memory the host cannot map", EGpuDeviceType::Cpu, EGpuVendor::Other, kLocal,
         EDenoiserRoute::Off, -1, false, "cannot be mapped by the host"},
        {"ARM-class GPU, device-local memory", EGpuDeviceType::IntegratedGpu, EGpuVendor::Other, kLocal,
         EDenoiserRoute::Off, -1, false, "vendor has no route"},
        {"ARM-class GPU, unified memory", EGpuDeviceType::IntegratedGpu, EGpuVendor::Other, kShared,
         EDenoiserRoute::Off, -1, false, "vendor has no route"},
        {"NVIDIA GPU", EGpuDeviceType::DiscreteGpu, EGpuVendor::NVIDIA, kLocal, EDenoiserRoute::SharedFd,
         oidn::kDeviceCuda, false, ""},
        {"AMD GPU", EGpuDeviceType::DiscreteGpu, EGpuVendor::AMD, kLocal, EDenoiserRoute::SharedFd, oidn::kDeviceHip,
         false, ""},
        {"virtual NVIDIA GPU", EGpuDeviceType::VirtualGpu, EGpuVendor::NVIDIA, kShared, EDenoiserRoute::SharedFd,
         oidn::kDeviceCuda, false, ""},
        {"Intel GPU", EGpuDeviceType::IntegratedGpu, EGpuVendor::Intel, kShared, EDenoiserRoute::Off, -1, false,
         "vendor has no route"},
    };
    for (const Case& c : cases) {
        const DenoiserRoute r = choose_denoiser_route(c.type, c.vendor, c.memory);
        EXPECT_EQ(r.route, c.route) << c.what;
        EXPECT_EQ(r.oidnDevice, c.oidnDevice) << c.what;
        EXPECT_EQ(r.syncHost, c.syncHost) << c.what;
        // An empty fragment is found in any string, so this check only has force for the Off
        // cases, which must give a reason containing the fragment.
        EXPECT_NE(std::string(r.why).find(c.why), std::string::npos) << c.what << ": " << r.why;
        // The reason is empty exactly when a route was chosen, so a working route never carries a
        // reason and an Off route always has one.
        EXPECT_EQ(r.why[0] == 0, r.route != EDenoiserRoute::Off) << c.what;
    }
}

}  // namespace
}  // namespace qel::test

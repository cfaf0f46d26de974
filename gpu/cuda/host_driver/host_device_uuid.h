#pragma once
// The UUID our single CUDA device reports: the deviceUUID of the Vulkan
// device it stands beside, so that the engine pairs the two the way it pairs
// a real GPU's CUDA and Vulkan devices.
#include <array>
#include <cstdint>

namespace qel::host_cuda {

// Asked from the Vulkan loader once per process: the first CPU-type physical
// device (the software rasteriser), else the first device. All zero without
// a Vulkan device.
const std::array<uint8_t, 16>& vulkan_device_uuid();

}  // namespace qel::host_cuda

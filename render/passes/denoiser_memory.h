#pragma once
// How OpenImageDenoise reaches the denoiser's data buffer. A CPU Vulkan
// device whose buffer memory the host can map: the library's CPU device
// filters the buffer through that mapping (invalidated before the filter
// and flushed after it where the memory is not coherent). An NVIDIA or AMD
// GPU: the library's CUDA or HIP device imports the buffer's memory as an
// opaque fd. Anything else (another GPU, memory the host cannot map) has no
// road: the denoiser stays off.
#include <cstdint>

#include "gpu/graphics_api.h"
#include "gpu/gpu_types.h"
#include "render/passes/oidn_library.h"

namespace qel {

enum class EDenoiserRoute : uint32_t {
    Off = 0,
    HostMapping = 1,
    SharedFd = 2,
};

struct DenoiserRoute {
    EDenoiserRoute route = EDenoiserRoute::Off;
    int oidnDevice = -1;   // the library's device type; -1 when off
    bool syncHost = false;  // invalidate and flush around the filter
    const char* why = "";   // when off: why there is no route, as the warning says it
};

DenoiserRoute choose_denoiser_route(EGpuDeviceType type, EGpuVendor vendor, EMemoryProperty memory);

// How the host reaches the buffer's memory on the mapping road: the device
// layer's own operations, or a test's stand-in for memory that is not
// coherent (a seam; the renderer never sets it).
struct DenoiserHostAccess {
    EMemoryProperty (*properties)(GraphicsBuffer*) = &backend::get_buffer_memory_properties;
    void* (*map)(GraphicsBuffer*) = &backend::map_buffer;
    void (*unmap)(GraphicsBuffer*) = &backend::unmap_buffer;
    // False when the writes were not made visible (see flush_buffer).
    bool (*invalidate)(GraphicsBuffer*) = &backend::invalidate_buffer;
    bool (*flush)(GraphicsBuffer*) = &backend::flush_buffer;
};

// Shares the buffer's memory with the library's device through an exported
// fd. The library owns the fd once it took it; when it refuses (null), the fd
// is closed here.
oidn::Buffer share_buffer_by_fd(const oidn::Api& api, oidn::Device device, GraphicsBuffer* buffer);

}  // namespace qel

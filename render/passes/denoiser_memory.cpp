/*
 * Chooses how OpenImageDenoise reaches the denoiser's buffer, based on the device type, the vendor
 * and the buffer's memory properties, and exports the buffer's memory as an fd for the GPU route.
 */
#include "render/passes/denoiser_memory.h"

#include <unistd.h>

#include "gpu/graphics_api.h"

namespace qel {

DenoiserRoute choose_denoiser_route(EGpuDeviceType type, EGpuVendor vendor, EMemoryProperty memory) {
    DenoiserRoute r;
    // Mapping memory that is not host-visible is invalid, whatever the device.
    const bool mappable = any(memory & EMemoryProperty::HostVisible);
    // A CPU device whose memory cannot be mapped falls through to the vendor test. Unless its
    // vendor is NVIDIA or AMD, it gets the CPU reason.
    if (type == EGpuDeviceType::Cpu && mappable) {
        r.route = EDenoiserRoute::HostMapping;
        r.oidnDevice = oidn::kDeviceCpu;
        // Invalidate and flush are needed only when the memory is not host-coherent.
        r.syncHost = !any(memory & EMemoryProperty::HostCoherent);
        return r;
    }
    if (vendor == EGpuVendor::NVIDIA) r.oidnDevice = oidn::kDeviceCuda;
    else if (vendor == EGpuVendor::AMD) r.oidnDevice = oidn::kDeviceHip;
    // A vendor route wins over the CPU reason.
    if (r.oidnDevice >= 0) r.route = EDenoiserRoute::SharedFd;
    else if (type == EGpuDeviceType::Cpu)
        r.why = "the denoiser's buffer memory cannot be mapped by the host, through which OpenImageDenoise's CPU "
                "device would filter it";
    else
        r.why = "this GPU's vendor has no route to share memory with OpenImageDenoise (only NVIDIA and AMD GPUs "
                "have one, through CUDA and HIP)";
    return r;
}

oidn::Buffer share_buffer_by_fd(const oidn::Api& api, oidn::Device device, GraphicsBuffer* buffer) {
    if (!api.loaded() || !device || !buffer) return nullptr;
    const int fd = backend::export_buffer_memory_handle(buffer);
    if (fd < 0) return nullptr;
    oidn::Buffer shared = api.newSharedBufferFromFD(device, oidn::kExternalMemoryOpaqueFd, fd,
                                                    size_t(backend::get_buffer_allocation_size(buffer)));
    // The fd is closed only on refusal; an fd that the library accepted is no longer closed here.
    if (!shared) close(fd);
    return shared;
}

}  // namespace qel

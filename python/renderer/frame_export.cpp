#include "python/renderer/frame_export.h"

#include <nanobind/ndarray.h>

#include "gpu/cuda/cuda_driver.h"
#include "gpu/cuda/cuda_interop.h"

namespace nb = nanobind;

namespace qel {
namespace {

bool is_host_memory(uint64_t pointer, CudaDevice* device) {
    CudaDriverLoader::ensure_loaded();
    unsigned int memoryType = cuda::CU_MEMORYTYPE_DEVICE;
    const bool pushed = device && device->context && CudaDriverLoader::cuCtxPushCurrent(device->context) == 0;
    if (CudaDriverLoader::cuPointerGetAttribute(&memoryType, cuda::CU_POINTER_ATTRIBUTE_MEMORY_TYPE,
                                                static_cast<cuda::CUdeviceptr>(pointer)) != 0)
        memoryType = cuda::CU_MEMORYTYPE_DEVICE;
    if (pushed) {
        cuda::CUcontext popped = nullptr;
        CudaDriverLoader::cuCtxPopCurrent(&popped);
    }
    return memoryType == cuda::CU_MEMORYTYPE_HOST;
}

}  // namespace

nb::object export_frame(uint64_t pointer, uint2 size, CudaDevice* device, uint32_t ordinal) {
    const bool host = is_host_memory(pointer, device);
    void* data = reinterpret_cast<void*>(static_cast<uintptr_t>(pointer));
    const size_t shape[3] = {size.y, size.x, 3};
    nb::capsule owner(data, [](void*) noexcept {});
    nb::ndarray<nb::pytorch, uint8_t, nb::ndim<3>, nb::c_contig> array(
        data, 3, shape, owner, nullptr, nb::dtype<uint8_t>(), host ? nb::device::cpu::value : nb::device::cuda::value,
        host ? 0 : static_cast<int32_t>(ordinal));
    nb::object view = nb::cast(array, nb::rv_policy::reference);
    return view.attr("clone")();
}

}  // namespace qel

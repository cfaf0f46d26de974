#include "python/renderer/frame_export.h"

#include <nanobind/ndarray.h>

#include <cstdlib>
#include <new>
#include <cstring>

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
    if (host) {
        // The caller's own copy, made here on one thread: PyTorch's clone of a
        // CPU tensor this size runs on its OpenMP workers, which then spin on
        // the cores the software device renders on. The memory belongs to the
        // tensor (freed with it, after the engine may be gone), not to the
        // engine's allocators.
        const size_t bytes = size_t(size.x) * size_t(size.y) * 3u;
        void* copy = std::malloc(bytes ? bytes : 1);
        if (!copy) throw std::bad_alloc();
        if (bytes) std::memcpy(copy, data, bytes);
        nb::capsule owner(copy, [](void* p) noexcept { std::free(p); });
        nb::ndarray<nb::pytorch, uint8_t, nb::ndim<3>, nb::c_contig> array(copy, 3, shape, owner, nullptr,
                                                                           nb::dtype<uint8_t>(),
                                                                           nb::device::cpu::value, 0);
        return nb::cast(array, nb::rv_policy::reference);
    }
    nb::capsule owner(data, [](void*) noexcept {});
    nb::ndarray<nb::pytorch, uint8_t, nb::ndim<3>, nb::c_contig> array(
        data, 3, shape, owner, nullptr, nb::dtype<uint8_t>(), nb::device::cuda::value, static_cast<int32_t>(ordinal));
    nb::object view = nb::cast(array, nb::rv_policy::reference);
    return view.attr("clone")();
}

}  // namespace qel

#pragma once
// The engine's CUDA operations: the primary context of a device, plain device
// allocations and copies, and Vulkan buffer memory imported as CUDA external
// memory. Every call runs inside the device's primary context and reports a
// failing driver call through check_cuda_result. The process must have
// initialised the driver; the engine never does.
#include <cstdint>
#include <span>

#include "gpu/cuda/cuda_driver_api.h"

namespace qel {

class Allocator;

struct CudaDevice {
    Allocator* allocator = nullptr;
    int32_t device = 0;
    cuda::CUcontext context = nullptr;
};

struct CudaExternalMemory {
    Allocator* allocator = nullptr;
    cuda::CUexternalMemory externalMemory = nullptr;
    cuda::CUdeviceptr mappedPointer = 0;
    // The imported opaque fd. The driver owns it from the import on and closes
    // it when the import is destroyed: the engine never closes it again.
    int handle = -1;
    CudaDevice* device = nullptr;
    uint32_t mappedSize = 0;  // bytes reachable through mappedPointer
};

namespace backend {

bool init_cuda();

CudaDevice* retain_cuda_device(uint32_t ordinal);
// The device whose UUID equals the 16 bytes, else device 0.
CudaDevice* retain_cuda_device(std::span<const uint8_t> uuid);
void release_cuda_device(CudaDevice* device);

cuda::CUdeviceptr cu_mem_allocate(CudaDevice* device, uint32_t size);
void cu_mem_deallocate(CudaDevice* device, cuda::CUdeviceptr pointer);
void cuda_synchronize(CudaDevice* device);

// Takes ownership of `handle` (an opaque fd exported by Vulkan) in every case:
// the driver keeps it after a successful import, a failed import closes it.
CudaExternalMemory* cu_import_external_memory(CudaDevice* device, int handle, uint64_t allocation_size,
                                              uint32_t mapped_size);
void cu_destroy_external_memory(CudaExternalMemory* memory);

// Copies refuse sizes (and offsets) that reach past the shared buffer.
bool cuda_mem_copy_to_ext_mem(cuda::CUdeviceptr source, CudaExternalMemory* memory, uint32_t size,
                              uint64_t offset);
bool cuda_mem_copy_from_ext_mem(CudaExternalMemory* memory, cuda::CUdeviceptr destination, uint32_t size);
bool cu_extmem_upload(CudaExternalMemory* memory, const void* source, uint32_t size);
bool cu_extmem_readback(CudaExternalMemory* memory, void* destination, uint32_t size);
bool cuda_mem_upload(cuda::CUdeviceptr destination, const void* source, uint32_t size);
// Device to device, in the device's primary context.
bool cuda_mem_copy(CudaDevice* device, cuda::CUdeviceptr destination, cuda::CUdeviceptr source, uint32_t size);

// Logs a failing driver result with the wrapper (`caller`) and driver
// function (`call`) that produced it; true when the call succeeded.
bool check_cuda_result(cuda::CUresult result, const char* caller, const char* call, const char* arguments,
                       bool check);

}  // namespace backend
}  // namespace qel

/*
 * Plain data that must match the driver's binary layout. Handles are pointers to structs left
 * incomplete here, so engine code only stores and passes them. Every entry point returns a
 * CUresult and hands its outputs back through pointer parameters. The engine fills the two
 * descriptor structs on the stack and passes them by pointer to the import and mapping entry
 * points. Each PFN type gives the exact parameter list that an exported function of that name must
 * have.
 */
#pragma once
// Our own declarations of the small part of the CUDA driver API that the
// engine binds at run time: result codes, handles, the external-memory
// descriptors and the entry-point signatures. The layouts follow the driver's
// binary interface; no header of the toolkit is used. Our host-memory driver
// implements the same signatures.
#include <cstddef>
#include <cstdint>

namespace qel::cuda {

using CUresult = int32_t;
using CUdevice = int32_t;
using CUdeviceptr = unsigned long long;
// Defined only by a driver that implements these signatures (the host driver gives it a device and
// a reference count); engine code never looks inside.
struct CUctx_st;
using CUcontext = CUctx_st*;
// Equally opaque to the engine: created by cuImportExternalMemory and freed by
// cuDestroyExternalMemory.
struct CUextMemory_st;
using CUexternalMemory = CUextMemory_st*;

// Zero is the only success value; check_cuda_result treats any other value as a failure and gives
// CUDA_ERROR_NOT_INITIALIZED a short message of its own.
inline constexpr CUresult CUDA_SUCCESS = 0;
inline constexpr CUresult CUDA_ERROR_INVALID_VALUE = 1;
inline constexpr CUresult CUDA_ERROR_OUT_OF_MEMORY = 2;
inline constexpr CUresult CUDA_ERROR_NOT_INITIALIZED = 3;
inline constexpr CUresult CUDA_ERROR_INVALID_DEVICE = 101;
inline constexpr CUresult CUDA_ERROR_INVALID_CONTEXT = 201;
inline constexpr CUresult CUDA_ERROR_INVALID_HANDLE = 400;
inline constexpr CUresult CUDA_ERROR_NOT_SUPPORTED = 801;

struct CUuuid {
    // Compared byte for byte with memcmp; retain_cuda_device matches only a caller span of exactly
    // these 16 bytes.
    char bytes[16];
};

// CUexternalMemoryHandleType
inline constexpr int32_t CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD = 1;
inline constexpr int32_t CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32 = 2;
// Set in the handle descriptor's flags by cu_import_external_memory.
inline constexpr uint32_t CUDA_EXTERNAL_MEMORY_DEDICATED = 0x1;

// type selects which member of the handle union the driver reads; cu_import_external_memory sets
// OPAQUE_FD and fills fd.
struct CUDA_EXTERNAL_MEMORY_HANDLE_DESC {
    int32_t type;
    union {
        int fd;
        struct {
            void* handle;
            const void* name;
        } win32;
        const void* nvSciBufObject;
    } handle;
    // Size of the whole exported allocation; the mapped buffer's range must fit inside it.
    unsigned long long size;
    unsigned int flags;
    // Left zero, because each use in the engine value-initialises the descriptor with {}.
    unsigned int reserved[16];
};

// Selects the byte range [offset, offset + size) of an import to map as device memory; the host
// driver refuses nonzero flags, a zero size or a range past the import's size.
struct CUDA_EXTERNAL_MEMORY_BUFFER_DESC {
    unsigned long long offset;
    unsigned long long size;
    unsigned int flags;
    unsigned int reserved[16];
};

// CUpointer_attribute
inline constexpr int32_t CU_POINTER_ATTRIBUTE_CONTEXT = 1;
inline constexpr int32_t CU_POINTER_ATTRIBUTE_MEMORY_TYPE = 2;
inline constexpr int32_t CU_POINTER_ATTRIBUTE_DEVICE_POINTER = 3;
inline constexpr int32_t CU_POINTER_ATTRIBUTE_HOST_POINTER = 4;

// CUmemorytype, the answer to CU_POINTER_ATTRIBUTE_MEMORY_TYPE (an unsigned int).
inline constexpr unsigned int CU_MEMORYTYPE_HOST = 1;
// The host driver answers CU_MEMORYTYPE_HOST for every pointer it knows.
inline constexpr unsigned int CU_MEMORYTYPE_DEVICE = 2;

// Entry-point signatures, by their exported names.
using PFN_cuInit = CUresult (*)(unsigned int flags);
using PFN_cuCtxPushCurrent_v2 = CUresult (*)(CUcontext context);
using PFN_cuCtxPopCurrent_v2 = CUresult (*)(CUcontext* context);
using PFN_cuCtxSynchronize = CUresult (*)();
using PFN_cuGetErrorString = CUresult (*)(CUresult error, const char** text);
using PFN_cuDeviceGet = CUresult (*)(CUdevice* device, int ordinal);
using PFN_cuDeviceGetCount = CUresult (*)(int* count);
using PFN_cuDeviceGetUuid = CUresult (*)(CUuuid* uuid, CUdevice device);
using PFN_cuDevicePrimaryCtxRetain = CUresult (*)(CUcontext* context, CUdevice device);
using PFN_cuDevicePrimaryCtxRelease_v2 = CUresult (*)(CUdevice device);
using PFN_cuImportExternalMemory = CUresult (*)(CUexternalMemory* memory,
                                                const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* desc);
using PFN_cuExternalMemoryGetMappedBuffer = CUresult (*)(CUdeviceptr* pointer, CUexternalMemory memory,
                                                         const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* desc);
using PFN_cuDestroyExternalMemory = CUresult (*)(CUexternalMemory memory);
using PFN_cuMemcpyHtoD_v2 = CUresult (*)(CUdeviceptr destination, const void* source, size_t size);
using PFN_cuMemcpyDtoH_v2 = CUresult (*)(void* destination, CUdeviceptr source, size_t size);
using PFN_cuMemAlloc_v2 = CUresult (*)(CUdeviceptr* pointer, size_t size);
using PFN_cuMemFree_v2 = CUresult (*)(CUdeviceptr pointer);
using PFN_cuMemcpyDtoD_v2 = CUresult (*)(CUdeviceptr destination, CUdeviceptr source, size_t size);
using PFN_cuPointerGetAttribute = CUresult (*)(void* data, int32_t attribute, CUdeviceptr pointer);

}  // namespace qel::cuda

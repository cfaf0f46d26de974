#pragma once
// The CUDA driver, bound by name once per process. Every wrapper of the CUDA
// interop calls ensure_loaded first; afterwards the entry points are read
// without a lock. A missing library or entry point ends the process in
// ensure_loaded; load() only reports it.
#include "gpu/cuda/cuda_driver_api.h"

namespace qel {

struct CudaDriverLoader {
    // The driver library searched by the loader's normal rules.
    static constexpr const char* kLibraryName = "libcuda.so.1";

    // Loads the driver on the first call in the process and says whether it
    // is bound; a missing library or entry point is logged once. Callers that
    // can report the failure (the Python modules) ask this first.
    static bool load();
    // load(), ending the process when the driver is missing.
    static void ensure_loaded();

    static inline cuda::PFN_cuInit cuInit = nullptr;
    static inline cuda::PFN_cuCtxPushCurrent_v2 cuCtxPushCurrent = nullptr;
    static inline cuda::PFN_cuCtxPopCurrent_v2 cuCtxPopCurrent = nullptr;
    static inline cuda::PFN_cuCtxSynchronize cuCtxSynchronize = nullptr;
    static inline cuda::PFN_cuGetErrorString cuGetErrorString = nullptr;
    static inline cuda::PFN_cuDeviceGet cuDeviceGet = nullptr;
    static inline cuda::PFN_cuDeviceGetCount cuDeviceGetCount = nullptr;
    static inline cuda::PFN_cuDeviceGetUuid cuDeviceGetUuid = nullptr;
    static inline cuda::PFN_cuDevicePrimaryCtxRetain cuDevicePrimaryCtxRetain = nullptr;
    static inline cuda::PFN_cuDevicePrimaryCtxRelease_v2 cuDevicePrimaryCtxRelease = nullptr;
    static inline cuda::PFN_cuImportExternalMemory cuImportExternalMemory = nullptr;
    static inline cuda::PFN_cuExternalMemoryGetMappedBuffer cuExternalMemoryGetMappedBuffer = nullptr;
    static inline cuda::PFN_cuDestroyExternalMemory cuDestroyExternalMemory = nullptr;
    static inline cuda::PFN_cuMemcpyHtoD_v2 cuMemcpyHtoD = nullptr;
    static inline cuda::PFN_cuMemcpyDtoH_v2 cuMemcpyDtoH = nullptr;
    static inline cuda::PFN_cuMemAlloc_v2 cuMemAlloc = nullptr;
    static inline cuda::PFN_cuMemFree_v2 cuMemFree = nullptr;
    static inline cuda::PFN_cuMemcpyDtoD_v2 cuMemcpyDtoD = nullptr;
    static inline cuda::PFN_cuPointerGetAttribute cuPointerGetAttribute = nullptr;
};

}  // namespace qel

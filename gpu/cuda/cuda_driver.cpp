/*
 * Binds the CUDA driver library by name once per process and fills CudaDriverLoader's static entry
 * points from its exported symbols, several under their _v2 names. std::call_once guards the work,
 * so concurrent first callers wait for the one load and all see its result in gLoaded; load
 * reports that result and ensure_loaded ends the process with status 1 when it is false.
 */
#include "gpu/cuda/cuda_driver.h"

#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "core/os.h"

namespace qel {

namespace {

std::once_flag gLoadOnce;
bool gLoaded = false;

// A missing symbol is reported and leaves the slot as it was, so that pointer stays null.
template <typename F>
bool bind(void* library, F& slot, const char* symbol) {
    void* address = find_library_symbol(library, symbol);
    if (!address) {
        QEL_ASSERT_MSG("CUDA API: Failed to load CUDA driver symbol: %s", symbol);
        return false;
    }
    slot = reinterpret_cast<F>(address);
    return true;
}

bool load_driver() {
    // Stays loaded for the life of the process.
    void* library = load_library(CudaDriverLoader::kLibraryName);
    if (!library) {
        QEL_ASSERT_MSG("CUDA API: Failed to load CUDA driver library (%s).", CudaDriverLoader::kLibraryName);
        return false;
    }
    using L = CudaDriverLoader;
    // The && chain stops at the first missing symbol; the entry points after it stay unbound and
    // the load counts as failed.
    return bind(library, L::cuInit, "cuInit") && bind(library, L::cuCtxPushCurrent, "cuCtxPushCurrent_v2") &&
           bind(library, L::cuCtxPopCurrent, "cuCtxPopCurrent_v2") &&
           bind(library, L::cuCtxSynchronize, "cuCtxSynchronize") &&
           bind(library, L::cuGetErrorString, "cuGetErrorString") && bind(library, L::cuDeviceGet, "cuDeviceGet") &&
           bind(library, L::cuDeviceGetCount, "cuDeviceGetCount") &&
           bind(library, L::cuDeviceGetUuid, "cuDeviceGetUuid") &&
           bind(library, L::cuDevicePrimaryCtxRetain, "cuDevicePrimaryCtxRetain") &&
           bind(library, L::cuDevicePrimaryCtxRelease, "cuDevicePrimaryCtxRelease_v2") &&
           bind(library, L::cuImportExternalMemory, "cuImportExternalMemory") &&
           bind(library, L::cuExternalMemoryGetMappedBuffer, "cuExternalMemoryGetMappedBuffer") &&
           bind(library, L::cuDestroyExternalMemory, "cuDestroyExternalMemory") &&
           bind(library, L::cuMemcpyHtoD, "cuMemcpyHtoD_v2") && bind(library, L::cuMemcpyDtoH, "cuMemcpyDtoH_v2") &&
           bind(library, L::cuMemAlloc, "cuMemAlloc_v2") && bind(library, L::cuMemFree, "cuMemFree_v2") &&
           bind(library, L::cuMemcpyDtoD, "cuMemcpyDtoD_v2") &&
           bind(library, L::cuPointerGetAttribute, "cuPointerGetAttribute");
}

}  // namespace

bool CudaDriverLoader::load() {
    // The lambda runs once even when it fails, so a missing driver is not retried; later calls
    // just return the cached flag.
    std::call_once(gLoadOnce, [] { gLoaded = load_driver(); });
    return gLoaded;
}

void CudaDriverLoader::ensure_loaded() {
    if (!load()) std::exit(1);
}

}  // namespace qel

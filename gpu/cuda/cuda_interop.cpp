/*
 * Wraps the driver entry points in engine calls that each load the driver, check their arguments
 * and then run one driver call with the device's primary context pushed, logging any failure
 * through check_cuda_result. retain_cuda_device creates a CudaDevice record from the system
 * allocator, and release_cuda_device gives both the context and the record back.
 * cu_import_external_memory turns an exported fd into a CudaExternalMemory that points at its
 * device, so that device has to stay retained until cu_destroy_external_memory has run. The copy
 * helpers check each size against the mapped buffer before the driver sees it.
 */
#include "gpu/cuda/cuda_interop.h"

#include <unistd.h>

#include <cstring>

#include "core/allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gpu/cuda/cuda_driver.h"

namespace qel::backend {

using namespace cuda;
using L = CudaDriverLoader;

namespace {

constexpr const char* kTag = "CUDA API";

// Passes check=false, so no synchronise runs and no assert fires; only the log is written.
bool report(CUresult result, const char* caller, const char* call) {
    return check_cuda_result(result, caller, call, "", false);
}

// Runs `f` with the device's primary context current and reports its result.
// A context that could not be pushed is not popped: the pop would take the
// caller's own context off the thread.
template <typename F>
bool in_context(CudaDevice* device, const char* caller, const char* call, F&& f) {
    CUresult result = L::cuCtxPushCurrent(device->context);
    if (result != CUDA_SUCCESS) return report(result, caller, call);
    // f runs while the context is current. Its result alone decides the return value, because the
    // pop's result is ignored.
    result = f();
    CUcontext popped = nullptr;
    L::cuCtxPopCurrent(&popped);
    return report(result, caller, call);
}

// Asserts on null and returns false, so each caller can bail out with its own failure value.
bool has_device(const CudaDevice* device, const char* wrapper) {
    if (device) return true;
    QEL_ASSERT_MSG("CUDA API: %s needs a CUDA device.", wrapper);
    return false;
}

bool fits_shared_buffer(const CudaExternalMemory* memory, uint32_t size, uint64_t offset, const char* wrapper) {
    if (!memory) {
        QEL_ASSERT_MSG("CUDA API: %s needs an imported buffer.", wrapper);
        return false;
    }
    // Compares offset first and then size against what remains, so nothing wraps. With mappedSize
    // 1024, offset 1000 and size 100, 100 > 24 refuses the copy. With offset 2000 the first test
    // refuses it before the subtraction could wrap.
    if (offset > memory->mappedSize || size > memory->mappedSize - offset) {
        QEL_ASSERT_MSG("CUDA API: %s: %u bytes at offset %llu do not fit the shared buffer of %u bytes.", wrapper,
                       size, static_cast<unsigned long long>(offset), memory->mappedSize);
        return false;
    }
    return true;
}

// The last step of both retain forms: the primary context, then the record.
CudaDevice* retain_primary_context(CUdevice device, const char* caller) {
    CUcontext context = nullptr;
    // A failed retain creates no record, so there is nothing to release.
    if (!report(L::cuDevicePrimaryCtxRetain(&context, device), caller, "CudaDriverLoader::cuDevicePrimaryCtxRetain"))
        return nullptr;
    Allocator* allocator = memory_globals::system_allocator();
    // Freed by release_cuda_device through the allocator stored on the next line.
    CudaDevice* record = allocator->make_new<CudaDevice>();
    record->allocator = allocator;
    record->device = device;
    record->context = context;
    return record;
}

}  // namespace

bool check_cuda_result(CUresult result, const char* caller, const char* call, const char* arguments, bool check) {
    CUresult kernel = CUDA_SUCCESS;
    // With check set, a synchronise also catches errors from earlier queued work; both results
    // must be success for the call to count as passed.
    if (check) kernel = L::cuCtxSynchronize();
    if (result == CUDA_SUCCESS && kernel == CUDA_SUCCESS) return true;

    const char* resultText = nullptr;
    const char* kernelText = nullptr;
    // The text can come back null (the host driver does this for codes it does not know), hence
    // the empty-string fallbacks below.
    L::cuGetErrorString(result, &resultText);
    L::cuGetErrorString(kernel, &kernelText);
    if (!resultText) resultText = "";
    if (!kernelText) kernelText = "";

    QEL_LOG_ERROR(kTag, "Driver API ERROR:");
    // Uninitialised gets the short message and returns without asserting, even when check is set.
    if (result == CUDA_ERROR_NOT_INITIALIZED) {
        QEL_LOG_ERROR(kTag, "CUDA not initialized, call init_cuda().");
        return false;
    }
    QEL_LOG_ERROR(kTag, "Caller: %s", caller);
    QEL_LOG_ERROR(kTag, "Call:   %s, %s", call, arguments ? arguments : "");
    QEL_LOG_ERROR(kTag, "Launch status: %s", resultText);
    QEL_LOG_ERROR(kTag, "Kernel status: %s", kernelText);
    if (check) QEL_ASSERT_MSG("CUDA API: Generating assert to examine call stack.");
    return false;
}

bool init_cuda() {
    CudaDriverLoader::ensure_loaded();
    // Flags must be 0; the host driver refuses any other value.
    return report(L::cuInit(0), "backend::init_cuda::<lambda_1>::operator ()", "CudaDriverLoader::cuInit");
}

CudaDevice* retain_cuda_device(uint32_t ordinal) {
    CudaDriverLoader::ensure_loaded();
    CUdevice device = 0;
    if (!report(L::cuDeviceGet(&device, static_cast<int>(ordinal)),
                "backend::retain_cuda_device::<lambda_1>::operator ()", "CudaDriverLoader::cuDeviceGet"))
        return nullptr;
    return retain_primary_context(device, "backend::retain_cuda_device::<lambda_2>::operator ()");
}

CudaDevice* retain_cuda_device(std::span<const uint8_t> uuid) {
    CudaDriverLoader::ensure_loaded();
    CUdevice device = 0;
    bool found = false;
    // An empty span skips the search entirely and falls to device 0.
    if (!uuid.empty()) {
        int count = 0;
        // A failed count is treated as no devices, which again leads to device 0.
        if (L::cuDeviceGetCount(&count) != CUDA_SUCCESS) count = 0;
        // Stops at the first matching device.
        for (int i = 0; i < count && !found; ++i) {
            CUdevice candidate = 0;
            // A device whose lookup or UUID query fails is logged and skipped; the search goes on
            // with the next one.
            if (!report(L::cuDeviceGet(&candidate, i), "backend::retain_cuda_device::<lambda_1>::operator ()",
                        "CudaDriverLoader::cuDeviceGet"))
                continue;
            CUuuid id{};
            if (!report(L::cuDeviceGetUuid(&id, candidate), "backend::retain_cuda_device::<lambda_2>::operator ()",
                        "CudaDriverLoader::cuDeviceGetUuid"))
                continue;
            // A span that is not exactly 16 bytes never matches, so the lookup silently falls back
            // to device 0.
            if (uuid.size() != sizeof(id.bytes)) continue;
            if (std::memcmp(id.bytes, uuid.data(), sizeof(id.bytes)) == 0) {
                device = candidate;
                found = true;
            }
        }
    }
    if (!found && !report(L::cuDeviceGet(&device, 0), "backend::retain_cuda_device::<lambda_3>::operator ()",
                          "CudaDriverLoader::cuDeviceGet"))
        return nullptr;
    return retain_primary_context(device, "backend::retain_cuda_device::<lambda_4>::operator ()");
}

void release_cuda_device(CudaDevice* device) {
    if (!device) return;
    CudaDriverLoader::ensure_loaded();
    // The release result is ignored; the record is deleted whatever the driver answers.
    L::cuDevicePrimaryCtxRelease(device->device);
    device->allocator->make_delete(device);
}

CUdeviceptr cu_mem_allocate(CudaDevice* device, uint32_t size) {
    CudaDriverLoader::ensure_loaded();
    // 0 is returned both for a zero-size request (with no assert) and for failure.
    if (size == 0) return 0;
    if (!has_device(device, "backend::cu_mem_allocate")) return 0;
    CUdeviceptr pointer = 0;
    if (!in_context(device, "backend::cu_mem_allocate::<lambda_1>::operator ()", "CudaDriverLoader::cuMemAlloc",
                    [&] { return L::cuMemAlloc(&pointer, size); })) {
        QEL_ASSERT_MSG("CUDA API: Allocation failed.");
        return 0;
    }
    return pointer;
}

void cu_mem_deallocate(CudaDevice* device, CUdeviceptr pointer) {
    CudaDriverLoader::ensure_loaded();
    // A null pointer is a no-op, matching the 0 that cu_mem_allocate returns.
    if (!pointer) return;
    if (!has_device(device, "backend::cu_mem_deallocate")) return;
    if (!in_context(device, "backend::cu_mem_deallocate::<lambda_1>::operator ()", "CudaDriverLoader::cuMemFree",
                    [&] { return L::cuMemFree(pointer); }))
        QEL_ASSERT_MSG("CUDA API: Deallocation failed.");
}

void cuda_synchronize(CudaDevice* device) {
    CudaDriverLoader::ensure_loaded();
    if (!has_device(device, "backend::cuda_synchronize")) return;
    // Unlike in_context, this function reports nothing: a push failure returns silently and the
    // synchronise result is dropped.
    CUresult result = L::cuCtxPushCurrent(device->context);
    if (result != CUDA_SUCCESS) return;
    L::cuCtxSynchronize();
    CUcontext popped = nullptr;
    L::cuCtxPopCurrent(&popped);
}

CudaExternalMemory* cu_import_external_memory(CudaDevice* device, int handle, uint64_t allocation_size,
                                              uint32_t mapped_size) {
    CudaDriverLoader::ensure_loaded();
    // Until the driver has accepted the fd it is ours, so every early return
    // closes it. A negative fd is no handle; 0 is a real one.
    auto drop_handle = [handle] {
        if (handle >= 0) close(handle);
    };
    if (!has_device(device, "backend::cu_import_external_memory")) {
        drop_handle();
        return nullptr;
    }
    // {} zeroes the reserved words and the unused bytes of the handle union.
    CUDA_EXTERNAL_MEMORY_HANDLE_DESC handleDesc{};
    handleDesc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
    handleDesc.handle.fd = handle;
    handleDesc.size = allocation_size;
    handleDesc.flags = CUDA_EXTERNAL_MEMORY_DEDICATED;
    CUexternalMemory external = nullptr;
    // On failure the driver has not taken the fd, so it is closed here.
    if (!in_context(device, "backend::cu_import_external_memory::<lambda_1>::operator ()",
                    "CudaDriverLoader::cuImportExternalMemory",
                    [&] { return L::cuImportExternalMemory(&external, &handleDesc); })) {
        drop_handle();
        return nullptr;
    }

    // Maps mapped_size bytes from the start of the import; the host driver refuses a mapped_size
    // larger than allocation_size.
    CUDA_EXTERNAL_MEMORY_BUFFER_DESC bufferDesc{};
    bufferDesc.offset = 0;
    bufferDesc.size = mapped_size;
    bufferDesc.flags = 0;
    CUdeviceptr mapped = 0;
    if (!in_context(device, "backend::cu_import_external_memory::<lambda_2>::operator ()",
                    "CudaDriverLoader::cuExternalMemoryGetMappedBuffer",
                    [&] { return L::cuExternalMemoryGetMappedBuffer(&mapped, external, &bufferDesc); })) {
        // The import owns the fd now: destroying it releases both.
        in_context(device, "backend::cu_destroy_external_memory::<lambda_1>::operator ()",
                   "CudaDriverLoader::cuDestroyExternalMemory", [&] { return L::cuDestroyExternalMemory(external); });
        // The failing call has already been logged; the fd is closed through the destroy above and
        // not again here.
        return nullptr;
    }

    Allocator* allocator = memory_globals::system_allocator();
    CudaExternalMemory* memory = allocator->make_new<CudaExternalMemory>();
    memory->allocator = allocator;
    memory->externalMemory = external;
    memory->mappedPointer = mapped;
    memory->handle = handle;
    memory->device = device;
    memory->mappedSize = mapped_size;
    return memory;
}

void cu_destroy_external_memory(CudaExternalMemory* memory) {
    if (!memory) return;
    CudaDriverLoader::ensure_loaded();
    // The record does not own its device: the device stays retained and must still be valid here
    // for the pushes below.
    CudaDevice* device = memory->device;
    // A mapped buffer is freed on its own before its memory object goes.
    in_context(device, "backend::cu_destroy_external_memory::<lambda_2>::operator ()", "CudaDriverLoader::cuMemFree",
               [&] { return L::cuMemFree(memory->mappedPointer); });
    // Runs even when the free above failed; each failure is only logged, and the record is deleted
    // whatever happens.
    in_context(device, "backend::cu_destroy_external_memory::<lambda_1>::operator ()",
               "CudaDriverLoader::cuDestroyExternalMemory",
               [&] { return L::cuDestroyExternalMemory(memory->externalMemory); });
    memory->allocator->make_delete(memory);
}

bool cuda_mem_copy_to_ext_mem(CUdeviceptr source, CudaExternalMemory* memory, uint32_t size, uint64_t offset) {
    CudaDriverLoader::ensure_loaded();
    if (!fits_shared_buffer(memory, size, offset, "backend::cuda_mem_copy_to_ext_mem")) return false;
    // fits_shared_buffer has already bounded offset + size by mappedSize.
    return in_context(memory->device, "backend::cuda_mem_copy_to_ext_mem::<lambda_1>::operator ()",
                      "CudaDriverLoader::cuMemcpyDtoD",
                      [&] { return L::cuMemcpyDtoD(memory->mappedPointer + offset, source, size); });
}

bool cuda_mem_copy_from_ext_mem(CudaExternalMemory* memory, CUdeviceptr destination, uint32_t size) {
    CudaDriverLoader::ensure_loaded();
    // Offset 0: size alone must not exceed mappedSize.
    if (!fits_shared_buffer(memory, size, 0, "backend::cuda_mem_copy_from_ext_mem")) return false;
    return in_context(memory->device, "backend::cuda_mem_copy_from_ext_mem::<lambda_1>::operator ()",
                      "CudaDriverLoader::cuMemcpyDtoD",
                      [&] { return L::cuMemcpyDtoD(destination, memory->mappedPointer, size); });
}

bool cu_extmem_upload(CudaExternalMemory* memory, const void* source, uint32_t size) {
    CudaDriverLoader::ensure_loaded();
    if (!fits_shared_buffer(memory, size, 0, "backend::cu_extmem_upload")) return false;
    return in_context(memory->device, "backend::cu_extmem_upload::<lambda_1>::operator ()",
                      "CudaDriverLoader::cuMemcpyHtoD",
                      [&] { return L::cuMemcpyHtoD(memory->mappedPointer, source, size); });
}

bool cu_extmem_readback(CudaExternalMemory* memory, void* destination, uint32_t size) {
    CudaDriverLoader::ensure_loaded();
    if (!fits_shared_buffer(memory, size, 0, "backend::cu_extmem_readback")) return false;
    return in_context(memory->device, "backend::cu_extmem_readback::<lambda_1>::operator ()",
                      "CudaDriverLoader::cuMemcpyDtoH",
                      [&] { return L::cuMemcpyDtoH(destination, memory->mappedPointer, size); });
}

bool cuda_mem_copy(CudaDevice* device, CUdeviceptr destination, CUdeviceptr source, uint32_t size) {
    CudaDriverLoader::ensure_loaded();
    // The buffer bounds are not checked here; both pointers go straight to the driver.
    if (!has_device(device, "backend::cuda_mem_copy")) return false;
    return in_context(device, "backend::cuda_mem_copy::<lambda_1>::operator ()", "CudaDriverLoader::cuMemcpyDtoD",
                      [&] { return L::cuMemcpyDtoD(destination, source, size); });
}

bool cuda_mem_upload(CUdeviceptr destination, const void* source, uint32_t size) {
    CudaDriverLoader::ensure_loaded();
    CUcontext context = nullptr;
    // The driver finds the context that owns destination; a pointer it does not know fails this
    // query and the upload is refused.
    if (!report(L::cuPointerGetAttribute(&context, CU_POINTER_ATTRIBUTE_CONTEXT, destination),
                "backend::cuda_mem_upload::<lambda_1>::operator ()", "CudaDriverLoader::cuPointerGetAttribute"))
        return false;
    // A temporary record that only carries the context, so in_context can push it; it is never
    // retained or released.
    CudaDevice owner{};
    owner.context = context;
    return in_context(&owner, "backend::cuda_mem_upload::<lambda_1>::operator ()", "CudaDriverLoader::cuMemcpyHtoD",
                      [&] { return L::cuMemcpyHtoD(destination, source, size); });
}

}  // namespace qel::backend

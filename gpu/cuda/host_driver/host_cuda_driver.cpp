// A CUDA driver for machines without a GPU. "Device" memory is host memory:
// aligned allocations kept in a registry, copies are memcpy between known
// ranges. One device (ordinal 0) whose UUID is the Vulkan device's, one
// reference-counted primary context with a per-thread push/pop stack, and
// Vulkan opaque fds imported by mapping them shared. Tests may fail a chosen
// allocation or import (qelHostCudaFailMaking).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "gpu/cuda/cuda_driver_api.h"
#include "gpu/cuda/host_driver/host_device_uuid.h"

#define QEL_CUDA_EXPORT extern "C" __attribute__((visibility("default")))

using namespace qel::cuda;

namespace qel::cuda {

struct CUctx_st {
    CUdevice device = 0;
    int references = 0;
};

struct CUextMemory_st {
    int fd = -1;
    uint8_t* mapping = nullptr;
    uint64_t mappingSize = 0;
    uint64_t size = 0;  // the allocation size given at import
};

}  // namespace qel::cuda

namespace qel::host_cuda {
namespace {

// Vulkan's exported memory file: the allocation's bytes start one page in.
constexpr uint64_t kImportDataOffset = 4096;
constexpr uint64_t kAllocationAlignment = 256;
constexpr int kMaxContextDepth = 64;

struct Range {
    uint64_t start = 0;
    uint64_t size = 0;
    CUextMemory_st* import = nullptr;  // null for an allocation of cuMemAlloc
};

std::mutex gMutex;
std::atomic<bool> gInitialised{false};
// A test's seam: the memory-making calls (allocations, imports, mapped
// buffers) counted since it was last set, and the one that fails (0: none).
uint64_t gMakings = 0;
uint64_t gFailAt = 0;
CUctx_st gPrimary;
std::vector<Range> gRanges;
std::vector<CUextMemory_st*> gImports;

thread_local CUcontext tContextStack[kMaxContextDepth];
thread_local int tContextDepth = 0;

// The range that holds [pointer, pointer + size), or null. Caller holds gMutex.
const Range* find_range(uint64_t pointer, uint64_t size) {
    for (const Range& r : gRanges)
        if (pointer >= r.start && pointer - r.start < r.size && size <= r.size - (pointer - r.start)) return &r;
    return nullptr;
}

bool known_import(CUextMemory_st* memory) {
    for (CUextMemory_st* m : gImports)
        if (m == memory) return true;
    return false;
}

// Counts a memory-making call; true when it is the one to fail. Caller holds gMutex.
bool fails_now() { return ++gMakings == gFailAt; }

// The common gate of the calls that work on memory: initialised and a context current.
CUresult memory_call_state() {
    if (!gInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (tContextDepth == 0) return CUDA_ERROR_INVALID_CONTEXT;
    return CUDA_SUCCESS;
}

CUresult copy(uint64_t destination, uint64_t source, size_t size, bool device_destination, bool device_source) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (CUresult state = memory_call_state(); state != CUDA_SUCCESS) return state;
    if (!destination || !source) return CUDA_ERROR_INVALID_VALUE;
    if (size == 0) return CUDA_SUCCESS;
    if (device_destination && !find_range(destination, size)) return CUDA_ERROR_INVALID_VALUE;
    if (device_source && !find_range(source, size)) return CUDA_ERROR_INVALID_VALUE;
    std::memmove(reinterpret_cast<void*>(destination), reinterpret_cast<const void*>(source), size);
    return CUDA_SUCCESS;
}

}  // namespace
}  // namespace qel::host_cuda

using namespace qel::host_cuda;

QEL_CUDA_EXPORT CUresult cuInit(unsigned int flags) {
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(gMutex);
    gInitialised = true;
    return CUDA_SUCCESS;
}

QEL_CUDA_EXPORT CUresult cuGetErrorString(CUresult error, const char** text) {
    if (!text) return CUDA_ERROR_INVALID_VALUE;
    switch (error) {
        case CUDA_SUCCESS: *text = "no error"; break;
        case CUDA_ERROR_INVALID_VALUE: *text = "invalid argument"; break;
        case CUDA_ERROR_OUT_OF_MEMORY: *text = "out of memory"; break;
        case CUDA_ERROR_NOT_INITIALIZED: *text = "initialization error"; break;
        case CUDA_ERROR_INVALID_DEVICE: *text = "invalid device ordinal"; break;
        case CUDA_ERROR_INVALID_CONTEXT: *text = "invalid device context"; break;
        case CUDA_ERROR_INVALID_HANDLE: *text = "invalid resource handle"; break;
        case CUDA_ERROR_NOT_SUPPORTED: *text = "operation not supported"; break;
        default: *text = nullptr; return CUDA_ERROR_INVALID_VALUE;
    }
    return CUDA_SUCCESS;
}

QEL_CUDA_EXPORT CUresult cuDeviceGetCount(int* count) {
    if (!gInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (!count) return CUDA_ERROR_INVALID_VALUE;
    *count = 1;
    return CUDA_SUCCESS;
}

QEL_CUDA_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    if (!gInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (!device) return CUDA_ERROR_INVALID_VALUE;
    if (ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
    *device = 0;
    return CUDA_SUCCESS;
}

QEL_CUDA_EXPORT CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice device) {
    if (!gInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (!uuid) return CUDA_ERROR_INVALID_VALUE;
    if (device != 0) return CUDA_ERROR_INVALID_DEVICE;
    std::memcpy(uuid->bytes, vulkan_device_uuid().data(), sizeof(uuid->bytes));
    return CUDA_SUCCESS;
}

QEL_CUDA_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (!context) return CUDA_ERROR_INVALID_VALUE;
    if (device != 0) return CUDA_ERROR_INVALID_DEVICE;
    ++gPrimary.references;
    *context = &gPrimary;
    return CUDA_SUCCESS;
}

QEL_CUDA_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (device != 0) return CUDA_ERROR_INVALID_DEVICE;
    if (gPrimary.references == 0) return CUDA_ERROR_INVALID_CONTEXT;
    --gPrimary.references;
    return CUDA_SUCCESS;
}

QEL_CUDA_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext context) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (context != &gPrimary || gPrimary.references == 0) return CUDA_ERROR_INVALID_CONTEXT;
    if (tContextDepth == kMaxContextDepth) return CUDA_ERROR_INVALID_VALUE;
    tContextStack[tContextDepth++] = context;
    return CUDA_SUCCESS;
}

QEL_CUDA_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* context) {
    if (!gInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (tContextDepth == 0) return CUDA_ERROR_INVALID_CONTEXT;
    CUcontext top = tContextStack[--tContextDepth];
    if (context) *context = top;
    return CUDA_SUCCESS;
}

QEL_CUDA_EXPORT CUresult cuCtxGetCurrent(CUcontext* context) {
    if (!gInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (!context) return CUDA_ERROR_INVALID_VALUE;
    *context = tContextDepth ? tContextStack[tContextDepth - 1] : nullptr;
    return CUDA_SUCCESS;
}

QEL_CUDA_EXPORT CUresult cuCtxSynchronize() {
    // Every copy has finished when it returns.
    return memory_call_state();
}

QEL_CUDA_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* pointer, size_t size) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (CUresult state = memory_call_state(); state != CUDA_SUCCESS) return state;
    if (!pointer || size == 0) return CUDA_ERROR_INVALID_VALUE;
    if (fails_now()) return CUDA_ERROR_OUT_OF_MEMORY;
    const size_t rounded = (size + kAllocationAlignment - 1) / kAllocationAlignment * kAllocationAlignment;
    void* memory = std::aligned_alloc(kAllocationAlignment, rounded);
    if (!memory) return CUDA_ERROR_OUT_OF_MEMORY;
    gRanges.push_back(Range{reinterpret_cast<uint64_t>(memory), size, nullptr});
    *pointer = reinterpret_cast<uint64_t>(memory);
    return CUDA_SUCCESS;
}

// Frees an allocation, or releases a buffer mapped from imported memory.
QEL_CUDA_EXPORT CUresult cuMemFree_v2(CUdeviceptr pointer) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (CUresult state = memory_call_state(); state != CUDA_SUCCESS) return state;
    for (size_t i = 0; i < gRanges.size(); ++i) {
        if (gRanges[i].start != pointer) continue;
        if (!gRanges[i].import) std::free(reinterpret_cast<void*>(pointer));
        gRanges.erase(gRanges.begin() + static_cast<long>(i));
        return CUDA_SUCCESS;
    }
    return CUDA_ERROR_INVALID_VALUE;
}

QEL_CUDA_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr destination, const void* source, size_t size) {
    return copy(destination, reinterpret_cast<uint64_t>(source), size, true, false);
}

QEL_CUDA_EXPORT CUresult cuMemcpyDtoH_v2(void* destination, CUdeviceptr source, size_t size) {
    return copy(reinterpret_cast<uint64_t>(destination), source, size, false, true);
}

QEL_CUDA_EXPORT CUresult cuMemcpyDtoD_v2(CUdeviceptr destination, CUdeviceptr source, size_t size) {
    return copy(destination, source, size, true, true);
}

// Takes ownership of the fd on success only.
QEL_CUDA_EXPORT CUresult cuImportExternalMemory(CUexternalMemory* memory,
                                                const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* desc) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (CUresult state = memory_call_state(); state != CUDA_SUCCESS) return state;
    if (!memory || !desc || desc->type != CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD || desc->size == 0)
        return CUDA_ERROR_INVALID_VALUE;
    const int fd = desc->handle.fd;
    if (fd < 0) return CUDA_ERROR_INVALID_HANDLE;
    if (fails_now()) return CUDA_ERROR_OUT_OF_MEMORY;
    struct stat info {};
    if (fstat(fd, &info) != 0) return CUDA_ERROR_INVALID_HANDLE;
    const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
    if (fileSize < kImportDataOffset || desc->size > fileSize - kImportDataOffset) return CUDA_ERROR_INVALID_VALUE;
    void* mapping = mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) return CUDA_ERROR_INVALID_HANDLE;
    CUextMemory_st* imported = new CUextMemory_st{fd, static_cast<uint8_t*>(mapping), fileSize, desc->size};
    gImports.push_back(imported);
    *memory = imported;
    return CUDA_SUCCESS;
}

QEL_CUDA_EXPORT CUresult cuExternalMemoryGetMappedBuffer(CUdeviceptr* pointer, CUexternalMemory memory,
                                                         const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* desc) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (CUresult state = memory_call_state(); state != CUDA_SUCCESS) return state;
    if (!known_import(memory)) return CUDA_ERROR_INVALID_HANDLE;
    if (!pointer || !desc || desc->flags != 0 || desc->size == 0 || desc->offset > memory->size ||
        desc->size > memory->size - desc->offset)
        return CUDA_ERROR_INVALID_VALUE;
    if (fails_now()) return CUDA_ERROR_OUT_OF_MEMORY;
    const uint64_t start = reinterpret_cast<uint64_t>(memory->mapping) + kImportDataOffset + desc->offset;
    gRanges.push_back(Range{start, desc->size, memory});
    *pointer = start;
    return CUDA_SUCCESS;
}

// Releases the buffers still mapped from it, unmaps the file and closes the fd.
QEL_CUDA_EXPORT CUresult cuDestroyExternalMemory(CUexternalMemory memory) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (CUresult state = memory_call_state(); state != CUDA_SUCCESS) return state;
    if (!known_import(memory)) return CUDA_ERROR_INVALID_HANDLE;
    std::erase_if(gRanges, [memory](const Range& r) { return r.import == memory; });
    std::erase(gImports, memory);
    munmap(memory->mapping, memory->mappingSize);
    close(memory->fd);
    delete memory;
    return CUDA_SUCCESS;
}

QEL_CUDA_EXPORT CUresult cuPointerGetAttribute(void* data, int32_t attribute, CUdeviceptr pointer) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gInitialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (!data) return CUDA_ERROR_INVALID_VALUE;
    if (!find_range(pointer, 1)) return CUDA_ERROR_INVALID_VALUE;
    switch (attribute) {
        case CU_POINTER_ATTRIBUTE_CONTEXT: *static_cast<CUcontext*>(data) = &gPrimary; return CUDA_SUCCESS;
        case CU_POINTER_ATTRIBUTE_MEMORY_TYPE: *static_cast<unsigned int*>(data) = CU_MEMORYTYPE_HOST; return CUDA_SUCCESS;
        case CU_POINTER_ATTRIBUTE_DEVICE_POINTER:
        case CU_POINTER_ATTRIBUTE_HOST_POINTER: *static_cast<CUdeviceptr*>(data) = pointer; return CUDA_SUCCESS;
        default: return CUDA_ERROR_INVALID_VALUE;
    }
}

// Not part of CUDA: a test's seam. Restarts the count of memory-making calls
// (cuMemAlloc, cuImportExternalMemory, cuExternalMemoryGetMappedBuffer), and
// the nth from now on fails as out of memory (0: none fails).
QEL_CUDA_EXPORT void qelHostCudaFailMaking(uint64_t nth) {
    std::lock_guard<std::mutex> lock(gMutex);
    gMakings = 0;
    gFailAt = nth;
}

// The memory-making calls since the count last restarted.
QEL_CUDA_EXPORT uint64_t qelHostCudaMakings() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gMakings;
}

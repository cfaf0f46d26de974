// CUDA interop on our host-memory driver and the software Vulkan device: the
// bytes of an External buffer are the same on both sides, device memory is
// allocated and copied, and failures are reported with the wrapper's names.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/cuda/cuda_driver.h"
#include "gpu/cuda/cuda_interop.h"
#include "gpu/vulkan/vk_types.h"
#include "gpu_test_fixture.h"
#include "stderr_logger.h"

namespace qel::test {
namespace {

using cuda::CUcontext;
using cuda::CUdeviceptr;

// The tests run on our driver: it is loaded before the engine binds
// "libcuda.so.1", which then finds it by its soname.
void load_host_driver() {
    // RTLD_GLOBAL puts the driver's symbols in the global scope, which the dlsym(RTLD_DEFAULT,
    // ...) in current_context needs. It has to happen before init_cuda binds the driver.
    void* library = dlopen(QEL_HOST_CUDA_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(library, nullptr) << dlerror();
}

// The thread's current context, from our driver's own entry point.
CUcontext current_context() {
    using GetCurrent = cuda::CUresult (*)(CUcontext*);
    // Looked up directly so the check sees the driver's own state. If the symbol is absent, the
    // context stays null.
    auto get = reinterpret_cast<GetCurrent>(dlsym(RTLD_DEFAULT, "cuCtxGetCurrent"));
    CUcontext context = nullptr;
    if (get) get(&context);
    return context;
}

// F_GETFD returns -1 when fd is not an open descriptor, so this tests whether it is open without
// changing anything.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::vector<uint8_t> pattern(uint32_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    // The i >> 8 term keeps 256-byte blocks from repeating. Since 7 × 256 is 0 mod 256, bytes i
    // and i + 256 would otherwise match; with the term, byte 256 is seed + 1 while byte 0 is seed.
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

class CudaInteropTest : public GpuTest {
protected:
    // One CUDA device, retained once for the suite, is shared by every test. The host driver has
    // to be loaded before init_cuda so the engine finds it.
    static void SetUpTestSuite() {
        GpuTest::SetUpTestSuite();
        load_host_driver();
        ASSERT_TRUE(backend::init_cuda());
        sCuda = backend::retain_cuda_device(0u);
        ASSERT_NE(sCuda, nullptr);
    }
    // The device is released before the base class tears down its Vulkan state, the reverse of the
    // order in SetUp.
    static void TearDownTestSuite() {
        backend::release_cuda_device(sCuda);
        sCuda = nullptr;
        GpuTest::TearDownTestSuite();
    }
    void SetUp() override {
        GpuTest::SetUp();
        // stdin is checked afterwards only if it was open at the start, so the suite also runs in
        // a process started without it.
        stdinOpen = fd_is_open(0);
    }
    void TearDown() override {
        // Every wrapper leaves the thread's context stack as it found it.
        EXPECT_EQ(current_context(), nullptr);
        if (stdinOpen) {
            EXPECT_TRUE(fd_is_open(0)) << "stdin was closed";
        }
        GpuTest::TearDown();
    }

    // The External flag makes the buffer's memory exportable as a file descriptor for the import.
    GraphicsBuffer* external_buffer(uint64_t size) {
        return backend::create_graphics_buffer(device(), size, 0, EGraphicsBufferType::GPU,
                                               EGraphicsBufferFlags::External, "shared");
    }
    CudaExternalMemory* import(GraphicsBuffer* buffer, uint32_t mapped_size) {
        // The import is given the buffer's real allocation size, which can exceed the size asked
        // for, and maps mapped_size bytes. The tests below expect the import to close the exported
        // descriptor on destruction or on failure.
        return backend::cu_import_external_memory(sCuda, backend::export_buffer_memory_handle(buffer),
                                                  backend::get_buffer_allocation_size(buffer), mapped_size);
    }
    // Copies `size` bytes from one buffer to another on the GPU and waits.
    void gpu_copy(GraphicsBuffer* source, GraphicsBuffer* destination, uint64_t size) {
        CommandBuffer* cmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
        // A reset comes before recording and a close before submit. Waiting on the queue before
        // destroying means the copy has finished and its bytes are in place when map_buffer reads
        // them.
        backend::reset_command_buffer(cmd);
        backend::cmdb_copy_buffer(cmd, source, 0, destination, 0, size);
        backend::close_command_buffer(cmd);
        backend::submit_command_buffer(queue(), cmd);
        backend::wait_command_queue(queue());
        backend::destroy_command_buffer(cmd);
    }

    // It is static so the suite setup and teardown can reach it and every test uses the same
    // device.
    static inline CudaDevice* sCuda = nullptr;
    bool stdinOpen = false;
};

TEST_F(CudaInteropTest, CudaWritesReachVulkanByteForByte) {
    // 5000 bytes end 904 bytes into the second 4096-byte page, so the buffer has a partial last
    // page.
    constexpr uint32_t kSize = 5000;  // not a multiple of a page or of 4
    GraphicsBuffer* shared = external_buffer(kSize);
    GraphicsBuffer* readback = backend::create_graphics_buffer(device(), kSize, 0, EGraphicsBufferType::Readback,
                                                               EGraphicsBufferFlags::None, "readback");
    CudaExternalMemory* memory = import(shared, kSize);
    ASSERT_NE(memory, nullptr);

    // Host -> shared buffer through the import, and device memory -> shared buffer at an offset.
    const std::vector<uint8_t> head = pattern(kSize, 3);
    // The whole buffer is first filled from the host, then its last 1000 bytes, offsets 4000 to
    // 4999, are overwritten from device memory.
    ASSERT_TRUE(backend::cu_extmem_upload(memory, head.data(), kSize));
    const std::vector<uint8_t> tail = pattern(1000, 200);
    CUdeviceptr staging = backend::cu_mem_allocate(sCuda, 1000);
    ASSERT_NE(staging, 0u);
    ASSERT_TRUE(backend::cuda_mem_upload(staging, tail.data(), 1000));
    // The arguments are the size and then the destination offset, so 1000 bytes land at kSize -
    // 1000 = 4000.
    ASSERT_TRUE(backend::cuda_mem_copy_to_ext_mem(staging, memory, 1000, kSize - 1000));

    // A GPU copy into a readback buffer shows what Vulkan sees, separately from the CUDA mapping.
    gpu_copy(shared, readback, kSize);
    std::vector<uint8_t> expected = head;
    std::memcpy(expected.data() + kSize - 1000, tail.data(), 1000);
    const uint8_t* seen = static_cast<const uint8_t*>(backend::map_buffer(readback));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(std::memcmp(seen, expected.data(), kSize), 0);
    backend::unmap_buffer(readback);

    backend::cu_mem_deallocate(sCuda, staging);
    backend::cu_destroy_external_memory(memory);
    backend::destroy_graphics_buffer(readback);
    backend::destroy_graphics_buffer(shared);
    // No log line mentions "CUDA API", so no wrapper reported a failure along the way.
    EXPECT_FALSE(log().contains("CUDA API"));
}

TEST_F(CudaInteropTest, VulkanWritesReachCudaByteForByte) {
    // 3 × 4096 + 12 = 12300 bytes fill three pages and 12 bytes of a fourth.
    constexpr uint32_t kSize = 3 * 4096 + 12;
    GraphicsBuffer* upload = backend::create_graphics_buffer(device(), kSize, 0, EGraphicsBufferType::Upload,
                                                             EGraphicsBufferFlags::None, "upload");
    GraphicsBuffer* shared = external_buffer(kSize);
    CudaExternalMemory* memory = import(shared, kSize);
    ASSERT_NE(memory, nullptr);

    const std::vector<uint8_t> bytes = pattern(kSize, 91);
    // The bytes go through an Upload buffer and a GPU copy, so they reach the shared buffer by
    // Vulkan alone.
    backend::set_buffer_data(upload, bytes.data(), kSize, 0);
    gpu_copy(upload, shared, kSize);

    std::vector<uint8_t> direct(kSize, 0);
    // They are read back through the CUDA mapping, with no device copy in between.
    ASSERT_TRUE(backend::cu_extmem_readback(memory, direct.data(), kSize));
    EXPECT_EQ(direct, bytes);

    // Shared buffer -> device memory -> back into the start of the shared buffer.
    CUdeviceptr copy = backend::cu_mem_allocate(sCuda, kSize);
    ASSERT_TRUE(backend::cuda_mem_copy_from_ext_mem(memory, copy, kSize));
    const std::vector<uint8_t> zeros(kSize, 0);
    // Zeroing the shared buffer first means any byte that matches afterwards came back from the
    // device copy.
    ASSERT_TRUE(backend::cu_extmem_upload(memory, zeros.data(), kSize));
    ASSERT_TRUE(backend::cuda_mem_copy_to_ext_mem(copy, memory, kSize, 0));
    // The shared buffer is mapped directly this time, a second way to the same memory.
    const uint8_t* seen = static_cast<const uint8_t*>(backend::map_buffer(shared));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(std::memcmp(seen, bytes.data(), kSize), 0);
    backend::unmap_buffer(shared);

    backend::cu_mem_deallocate(sCuda, copy);
    backend::cu_destroy_external_memory(memory);
    backend::destroy_graphics_buffer(shared);
    backend::destroy_graphics_buffer(upload);
}

TEST_F(CudaInteropTest, HostDriverMemoryAnswersAsHostMemory) {
    GraphicsBuffer* shared = external_buffer(256);
    CudaExternalMemory* memory = import(shared, 256);
    ASSERT_NE(memory, nullptr);
    CUdeviceptr allocation = backend::cu_mem_allocate(sCuda, 64);
    // On the host driver, both a plain allocation and the import's mapped pointer report the host
    // memory type.
    for (CUdeviceptr pointer : {allocation, memory->mappedPointer}) {
        unsigned int type = 0;
        ASSERT_EQ(CudaDriverLoader::cuPointerGetAttribute(&type, cuda::CU_POINTER_ATTRIBUTE_MEMORY_TYPE, pointer),
                  cuda::CUDA_SUCCESS);
        EXPECT_EQ(type, cuda::CU_MEMORYTYPE_HOST);
    }
    backend::cu_mem_deallocate(sCuda, allocation);
    backend::cu_destroy_external_memory(memory);
    backend::destroy_graphics_buffer(shared);
}

TEST_F(CudaInteropTest, DestroyingAnImportClosesTheImportedHandle) {
    GraphicsBuffer* shared = external_buffer(1024);
    const int fd = backend::export_buffer_memory_handle(shared);
    ASSERT_GE(fd, 0);
    CudaExternalMemory* memory =
        backend::cu_import_external_memory(sCuda, fd, backend::get_buffer_allocation_size(shared), 1024);
    ASSERT_NE(memory, nullptr);
    // The descriptor stays open while the import lives.
    EXPECT_TRUE(fd_is_open(fd));
    backend::cu_destroy_external_memory(memory);
    // Destroying the import closes the descriptor it was given.
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_FALSE(log().contains("CUDA API"));
    backend::destroy_graphics_buffer(shared);
}

// Whatever step fails, the handle handed to the import ends up closed exactly
// once and nothing of the import stays behind.
TEST_F(CudaInteropTest, FailedImportsReleaseTheHandle) {
    struct Case {
        const char* what;
        uint64_t extraAllocation;  // added to the true allocation size
        uint32_t mappedSize;
        // The wrapper call whose name the log must show for the step that failed.
        const char* reportedCall;
    };
    // The first case claims 1 MiB more than was exported and fails at the import itself. The
    // second imports, then asks to map 1 GiB and fails one step later, after the import has been
    // made.
    const Case cases[] = {
        {"allocation larger than the exported memory", 1u << 20, 512, "CudaDriverLoader::cuImportExternalMemory"},
        {"mapped size beyond the allocation", 0, 1u << 30, "CudaDriverLoader::cuExternalMemoryGetMappedBuffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is cleared so only this case's report counts.
        log().clear();
        GraphicsBuffer* shared = external_buffer(1024);
        const int fd = backend::export_buffer_memory_handle(shared);
        ASSERT_GE(fd, 0);
        CudaExternalMemory* memory = backend::cu_import_external_memory(
            sCuda, fd, backend::get_buffer_allocation_size(shared) + c.extraAllocation, c.mappedSize);
        EXPECT_EQ(memory, nullptr);
        // The descriptor is closed even though no import object came back.
        EXPECT_FALSE(fd_is_open(fd));
        EXPECT_TRUE(log().contains(c.reportedCall));
        // The buffer itself is untouched and can be imported again.
        CudaExternalMemory* again = import(shared, 1024);
        EXPECT_NE(again, nullptr);
        backend::cu_destroy_external_memory(again);
        backend::destroy_graphics_buffer(shared);
    }
}

// Closes stdin for the scope and gives it back afterwards.
struct StdinClosed {
    // dup keeps a second descriptor for stdin before fd 0 is closed, so fd 0 becomes the lowest
    // free number. If stdin was not open, dup fails, saved is negative and nothing is restored.
    StdinClosed() : saved(dup(0)) { close(0); }
    ~StdinClosed() {
        if (saved >= 0) {
            // dup2 puts stdin back on fd 0, and closing the saved copy then leaves the descriptor
            // table as it was.
            dup2(saved, 0);
            close(saved);
        }
    }
    int saved;
};

// fd 0 is a handle like any other (in a process started without stdin a
// driver may hand it out): an import keeps it open while it lives and lets it
// go when destroyed, and a failed import lets it go at once.
TEST_F(CudaInteropTest, ZeroIsAHandleLikeAnyOther) {
    // Made first: the driver's own memory file would take a free fd 0.
    GraphicsBuffer* shared = external_buffer(256);
    const std::vector<uint8_t> bytes = pattern(256, 17);
    // From here to the end of the test fd 0 is free. The destructor restores stdin before TearDown
    // checks it.
    StdinClosed noStdin;
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failed import" : "import");
        // The lowest free fd is 0; moved there should the driver export above it.
        int fd = backend::export_buffer_memory_handle(shared);
        ASSERT_GE(fd, 0);
        // If the export landed elsewhere, dup2 moves it onto 0 and the original number is closed,
        // so only fd 0 refers to the memory.
        if (fd != 0) {
            dup2(fd, 0);
            close(fd);
            fd = 0;
        }
        // The failing pass claims 1 MiB more than the allocation, the same fault as the first case
        // of FailedImportsReleaseTheHandle.
        const uint64_t claimed = backend::get_buffer_allocation_size(shared) + (failing ? 1u << 20 : 0u);
        CudaExternalMemory* memory = backend::cu_import_external_memory(sCuda, fd, claimed, 256);
        if (!failing) {
            ASSERT_NE(memory, nullptr);
            // The import keeps fd 0 open while it lives, as with any other descriptor.
            EXPECT_TRUE(fd_is_open(0));
            ASSERT_TRUE(backend::cu_extmem_upload(memory, bytes.data(), 256));
            const uint8_t* seen = static_cast<const uint8_t*>(backend::map_buffer(shared));
            ASSERT_NE(seen, nullptr);
            EXPECT_EQ(std::memcmp(seen, bytes.data(), 256), 0);
            backend::unmap_buffer(shared);
            backend::cu_destroy_external_memory(memory);
        } else {
            EXPECT_EQ(memory, nullptr);
        }
        // In both passes fd 0 is closed by the end, which also frees it for the next pass's
        // export.
        EXPECT_FALSE(fd_is_open(0));
    }
    backend::destroy_graphics_buffer(shared);
}

TEST_F(CudaInteropTest, CopiesBeyondTheSharedBufferAreRefused) {
    constexpr uint32_t kSize = 512;
    GraphicsBuffer* shared = external_buffer(kSize);
    CudaExternalMemory* memory = import(shared, kSize);
    ASSERT_NE(memory, nullptr);
    const std::vector<uint8_t> before = pattern(kSize, 5);
    ASSERT_TRUE(backend::cu_extmem_upload(memory, before.data(), kSize));

    std::vector<uint8_t> big = pattern(4 * kSize, 77);
    CUdeviceptr source = backend::cu_mem_allocate(sCuda, 4 * kSize);
    ASSERT_TRUE(backend::cuda_mem_upload(source, big.data(), 4 * kSize));
    log().clear();
    // The first two refusals are 513 bytes at offset 0 and 16 bytes at offset 497; each ends one
    // byte past the 512-byte buffer.
    EXPECT_FALSE(backend::cuda_mem_copy_to_ext_mem(source, memory, kSize + 1, 0));
    EXPECT_FALSE(backend::cuda_mem_copy_to_ext_mem(source, memory, 16, kSize - 15));
    // In 64 bits, offset 2^64 − 5 plus 16 bytes wraps to 11, which lies inside the buffer, so this
    // refusal needs a bound that does not overflow.
    EXPECT_FALSE(backend::cuda_mem_copy_to_ext_mem(source, memory, 16, ~0ull - 4));
    EXPECT_FALSE(backend::cuda_mem_copy_from_ext_mem(memory, source, kSize + 1));
    // An upload or readback of 1024 bytes exceeds the 512-byte mapping.
    EXPECT_FALSE(backend::cu_extmem_upload(memory, big.data(), 2 * kSize));
    EXPECT_FALSE(backend::cu_extmem_readback(memory, big.data(), 2 * kSize));
    // Each refusal logs the phrase once, six in all.
    EXPECT_EQ(log().count_containing("do not fit the shared buffer"), 6u);

    // Exactly the buffer still fits, and nothing of the refused copies landed.
    std::vector<uint8_t> after(kSize);
    // Reading exactly 512 bytes still works and matches the pattern written first, so none of the
    // refused copies wrote anything.
    ASSERT_TRUE(backend::cu_extmem_readback(memory, after.data(), kSize));
    EXPECT_EQ(after, before);
    // 16 bytes at offset 496 end exactly at 512, the last position that fits.
    EXPECT_TRUE(backend::cuda_mem_copy_to_ext_mem(source, memory, 16, kSize - 16));

    backend::cu_mem_deallocate(sCuda, source);
    backend::cu_destroy_external_memory(memory);
    backend::destroy_graphics_buffer(shared);
}

TEST_F(CudaInteropTest, DeviceMemoryAllocateCopyFree) {
    // A zero-byte allocation gives 0, and freeing 0 reports nothing, as the empty log shows.
    EXPECT_EQ(backend::cu_mem_allocate(sCuda, 0), 0u);
    backend::cu_mem_deallocate(sCuda, 0);
    EXPECT_TRUE(log().lines.empty());

    const std::vector<uint8_t> bytes = pattern(300, 1);
    CUdeviceptr a = backend::cu_mem_allocate(sCuda, 300);
    CUdeviceptr b = backend::cu_mem_allocate(sCuda, 300);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_TRUE(backend::cuda_mem_upload(a, bytes.data(), 300));
    // The loader functions called directly need a current context. The wrappers leave the stack as
    // they found it, so the context is pushed here and popped below.
    ASSERT_EQ(CudaDriverLoader::cuCtxPushCurrent(sCuda->context), cuda::CUDA_SUCCESS);
    EXPECT_EQ(CudaDriverLoader::cuMemcpyDtoD(b, a, 300), cuda::CUDA_SUCCESS);
    std::vector<uint8_t> seen(300);
    EXPECT_EQ(CudaDriverLoader::cuMemcpyDtoH(seen.data(), b, 300), cuda::CUDA_SUCCESS);
    // Unknown or null ranges are refused by the driver.
    EXPECT_EQ(CudaDriverLoader::cuMemcpyDtoH(seen.data(), b, 301), cuda::CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(CudaDriverLoader::cuMemcpyHtoD(0, bytes.data(), 1), cuda::CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(CudaDriverLoader::cuMemcpyDtoH(nullptr, b, 1), cuda::CUDA_ERROR_INVALID_VALUE);
    // The context is current on this thread only.
    std::thread([] {
        EXPECT_EQ(current_context(), nullptr);
        CUdeviceptr elsewhere = 0;
        // With no context current on that thread, the driver refuses the allocation.
        EXPECT_EQ(CudaDriverLoader::cuMemAlloc(&elsewhere, 16), cuda::CUDA_ERROR_INVALID_CONTEXT);
    }).join();
    CUcontext popped = nullptr;
    // Popping must return the context pushed above and restores the empty stack that TearDown
    // checks.
    CudaDriverLoader::cuCtxPopCurrent(&popped);
    EXPECT_EQ(popped, sCuda->context);
    EXPECT_EQ(seen, bytes);

    backend::cu_mem_deallocate(sCuda, a);
    backend::cu_mem_deallocate(sCuda, b);
    EXPECT_TRUE(log().lines.empty());
    backend::cu_mem_deallocate(sCuda, a);  // already freed
    // The failure report names the wrapper's lambda as the caller and the loader function as the
    // call.
    EXPECT_TRUE(log().contains("Caller: backend::cu_mem_deallocate::<lambda_1>::operator ()"));
    EXPECT_TRUE(log().contains("Call:   CudaDriverLoader::cuMemFree, "));
    EXPECT_TRUE(log().contains("CUDA API: Deallocation failed."));
}

TEST_F(CudaInteropTest, BadOrdinalIsReportedWithTheWrapperAndCall) {
    // cuDeviceGet refuses ordinal 1, so no device is returned.
    EXPECT_EQ(backend::retain_cuda_device(1u), nullptr);
    EXPECT_TRUE(log().contains("Driver API ERROR:"));
    EXPECT_TRUE(log().contains("Caller: backend::retain_cuda_device::<lambda_1>::operator ()"));
    EXPECT_TRUE(log().contains("Call:   CudaDriverLoader::cuDeviceGet, "));
    EXPECT_TRUE(log().contains("Launch status: invalid device ordinal"));
    // The report carries the failing call's status and a second status line, here reading no
    // error.
    EXPECT_TRUE(log().contains("Kernel status: no error"));
    // Every line of the report is tagged "CUDA API".
    for (const LoggedLine& line : log().lines) EXPECT_EQ(line.tag, "CUDA API");
}

TEST_F(CudaInteropTest, DeviceUuidIsTheVulkanDevicesAndSelectsIt) {
    VkPhysicalDeviceIDProperties id{};
    id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // The ID properties are chained through pNext so one query fills deviceUUID.
    props.pNext = &id;
    vkGetPhysicalDeviceProperties2(device()->physicalDevice, &props);
    cuda::CUuuid uuid{};
    ASSERT_EQ(CudaDriverLoader::cuDeviceGetUuid(&uuid, 0), cuda::CUDA_SUCCESS);
    // CUDA device 0 reports the same 16-byte UUID as the Vulkan physical device.
    EXPECT_EQ(std::memcmp(uuid.bytes, id.deviceUUID, 16), 0);

    const uint8_t unknown[16] = {1, 2, 3};
    // There are three selectors: the device's own UUID, an empty span and a UUID that matches no
    // device. Each resolves to device 0 with no log line, as the check below the loop requires.
    const std::span<const uint8_t> spans[] = {std::span<const uint8_t>(id.deviceUUID, 16),
                                              std::span<const uint8_t>(), std::span<const uint8_t>(unknown, 16)};
    for (std::span<const uint8_t> span : spans) {
        CudaDevice* chosen = backend::retain_cuda_device(span);
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->device, 0);
        // Each retain gives the same context as sCuda and is released again to balance it.
        EXPECT_EQ(chosen->context, sCuda->context);
        backend::release_cuda_device(chosen);
    }
    EXPECT_TRUE(log().lines.empty());
}

// The driver was never initialised in this (fresh) process: every wrapper
// fails with the hint.
TEST(CudaDriverNotInitialised, WrappersReportTheMissingInit) {
    // The threadsafe style runs the child by re-executing the test binary, so the child starts
    // without init_cuda having run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 means the retain failed as expected, and 2 marks an unexpected success. fflush
    // is needed because _Exit skips flushing stdio, and the expected pattern spans the newline
    // inside the report.
    EXPECT_EXIT(
        {
            StderrLogger logger;
            log_globals::override_logger(&logger);
            load_host_driver();
            const bool failed = backend::retain_cuda_device(0u) == nullptr;
            std::fflush(stderr);
            std::_Exit(failed ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "Driver API ERROR:\n.*CUDA not initialized, call init_cuda\\(\\)\\.");
}

}  // namespace
}  // namespace qel::test

// The interop readback into a buffer shared with CUDA (our host-memory
// driver): after the frame, CUDA copies out of the shared memory exactly the
// packed RGB8 image, as the bridge does for the tensor it returns.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/cuda/cuda_driver.h"
#include "gpu/cuda/cuda_interop.h"
#include "render/components/interop_readback_component.h"
#include "render/components/pack_rgb8.h"
#include "renderer_fixture.h"

namespace qel::test {
namespace {

class InteropCudaTest : public RendererTest {
protected:
    // Runs once for the suite: the base setup runs first, then CUDA is initialised and device 0 is
    // retained. Teardown releases that device before the base teardown, so all tests in the suite
    // share one device.
    static void SetUpTestSuite() {
        RendererTest::SetUpTestSuite();
        // Our driver answers to "libcuda.so.1" once loaded.
        ASSERT_NE(dlopen(QEL_HOST_CUDA_LIBRARY, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
        ASSERT_TRUE(backend::init_cuda());
        sCuda = backend::retain_cuda_device(0u);
        ASSERT_NE(sCuda, nullptr);
    }
    static void TearDownTestSuite() {
        backend::release_cuda_device(sCuda);
        sCuda = nullptr;
        RendererTest::TearDownTestSuite();
    }
    static inline CudaDevice* sCuda = nullptr;
};

struct Filler {
    GraphicsBuffer* upload = nullptr;
    // A post-render callback: `a` resolves to the renderer and `b` to the stage payload. It
    // records, on the payload's command buffer, an upload of the pattern into the colour target.
    // `user` must be the Filler.
    static bool write(uint64_t a, uint64_t b, void* user) {
        backend::cmdb_upload_texture(stage_payload<RenderPayload>(b)->commandBuffer,
                                     static_cast<Filler*>(user)->upload, 0, stage_renderer(a)->color_target());
        return true;
    }
};

TEST_F(InteropCudaTest, TheSharedBufferHoldsThePackedFrameForCuda) {
    constexpr uint32_t kW = 33, kH = 17;
    std::vector<uint8_t> rgba(kW * kH * 4);
    // i*31 repeats every 256 bytes; adding i>>7 shifts it every 128 bytes, so byte 256 holds 2
    // rather than 0.
    for (uint32_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 31 + (i >> 7));
    Filler filler;
    filler.upload = backend::create_graphics_buffer(device(), rgba.size(), 4, EGraphicsBufferType::Upload,
                                                    EGraphicsBufferFlags::None, "pattern");
    backend::set_buffer_data(filler.upload, rgba.data(), rgba.size(), 0);

    Renderer& r = make_renderer();
    // The fill is registered before sort_callbacks, so it is ordered together with the interop
    // component's callbacks.
    r.register_callback(InjectionPoint_PostRender, &Filler::write, 255, &filler);
    InteropReadbackComponent interop(memory_globals::system_allocator());
    interop.register_with(r);
    r.sort_callbacks();
    // A width of 33 makes each packed row 99 bytes, not a multiple of 4.
    ASSERT_TRUE(init(kW, kH));
    set_main_resolution(kW, kH);

    const uint64_t size = packed_rgb8_size(kW, kH);
    // The External flag allows the buffer's memory handle to be exported and imported into CUDA
    // with the allocation's size.
    GraphicsBuffer* shared = backend::create_graphics_buffer(device(), size, 0, EGraphicsBufferType::GPU,
                                                             EGraphicsBufferFlags::External, "Camera Color Buffer");
    CudaExternalMemory* memory = backend::cu_import_external_memory(
        sCuda, backend::export_buffer_memory_handle(shared), backend::get_buffer_allocation_size(shared),
        uint32_t(size));
    ASSERT_NE(memory, nullptr);
    interop.set_output(shared, size);

    // With no scene the frame reports NoScene; the pixel check below depends on the fill and the
    // readback still having run.
    EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_NoScene));
    cuda::CUdeviceptr frame = backend::cu_mem_allocate(sCuda, uint32_t(size));
    ASSERT_TRUE(backend::cuda_mem_copy_from_ext_mem(memory, frame, uint32_t(size)));
    std::vector<uint8_t> seen(size);
    // The driver copy needs the device's context to be current; it is popped right after.
    ASSERT_EQ(CudaDriverLoader::cuCtxPushCurrent(sCuda->context), cuda::CUDA_SUCCESS);
    ASSERT_EQ(CudaDriverLoader::cuMemcpyDtoH(seen.data(), frame, size), cuda::CUDA_SUCCESS);
    cuda::CUcontext popped = nullptr;
    CudaDriverLoader::cuCtxPopCurrent(&popped);
    // Each pixel's three packed bytes must equal the first three bytes of its RGBA source; alpha
    // is dropped.
    for (uint32_t p = 0; p < kW * kH; ++p)
        for (uint32_t c = 0; c < 3; ++c) ASSERT_EQ(seen[3 * p + c], rgba[4 * p + c]) << p << " " << c;

    // The renderer shuts down before the shared buffer goes, and the CUDA import is destroyed
    // before the buffer it maps.
    r.shutdown();
    backend::cu_mem_deallocate(sCuda, frame);
    backend::cu_destroy_external_memory(memory);
    backend::destroy_graphics_buffer(shared);
    backend::destroy_graphics_buffer(filler.upload);
}

}  // namespace
}  // namespace qel::test

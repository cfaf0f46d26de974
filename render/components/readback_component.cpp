/*
 * Drives ReadbackComponent through Init, Resize, Shutdown and PostRender. Buffers of width x
 * height x 4 bytes are made at Init and remade at each resize. At each frame the post-render pass
 * reads the public mode and region fields, then copies or packs the colour target. In mode 2 a GPU
 * buffer receives the packed words before they are copied to the host-visible buffer; modes 0 and
 * 1 copy straight into the host buffer.
 */
#include "render/components/readback_component.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "processing/pipeline_release.h"
#include "render/components/pack_rgb8.h"
#include "render/renderer.h"

namespace qel {

namespace {

// Every callback casts the user pointer back to the component that registered itself.
ReadbackComponent* self(void* user) { return static_cast<ReadbackComponent*>(user); }

bool on_init_cb(uint64_t a, uint64_t b, void* user) {
    const InitPayload* p = stage_payload<InitPayload>(b);
    return self(user)->on_init(*stage_renderer(a), p->colorFormat, p->width, p->height);
}
bool on_shutdown_cb(uint64_t, uint64_t, void* user) { return self(user)->on_shutdown(); }
bool on_resize_cb(uint64_t, uint64_t b, void* user) {
    const ResizePayload* p = stage_payload<ResizePayload>(b);
    return self(user)->on_resize(p->width, p->height);
}
bool on_post_render_cb(uint64_t a, uint64_t b, void* user) {
    return self(user)->on_post_render(*stage_renderer(a), stage_payload<RenderPayload>(b)->commandBuffer);
}

}  // namespace

void ReadbackComponent::register_with(Renderer& renderer) {
    renderer.register_callback(InjectionPoint_Init, &on_init_cb, kPriority, this);
    renderer.register_callback(InjectionPoint_Shutdown, &on_shutdown_cb, kPriority, this);
    renderer.register_callback(InjectionPoint_Resize, &on_resize_cb, kPriority, this);
    renderer.register_callback(InjectionPoint_PostRender, &on_post_render_cb, kPriority, this);
}

bool ReadbackComponent::create_buffers(uint32_t width, uint32_t height) {
    // Four bytes per pixel is enough for the whole-target copy and for any packed region, which
    // needs at most three. E.g. 1920 x 1080 gives 8,294,400 bytes.
    const uint64_t size = uint64_t(width) * height * 4;
    mWidth = width;
    mHeight = height;
    // The size is recorded first, so an empty target keeps a 0 area, and on_post_render accepts
    // having no buffers.
    if (size == 0) return true;
    mHostBuffer = backend::create_graphics_buffer(mDevice, size, 4, EGraphicsBufferType::Readback,
                                                  EGraphicsBufferFlags::None, nullptr);
    mDeviceBuffer = backend::create_graphics_buffer(mDevice, size, 4, EGraphicsBufferType::GPU,
                                                    EGraphicsBufferFlags::None, nullptr);
    if (mHostBuffer && mDeviceBuffer) return true;
    QEL_ASSERT_MSG("ReadbackComponent: Failed to allocate readback buffer.");
    // On failure both buffers are released, so no half pair is kept.
    destroy_buffers();
    return false;
}

void ReadbackComponent::destroy_buffers() {
    if (mHostBuffer) backend::destroy_graphics_buffer(mHostBuffer);
    if (mDeviceBuffer) backend::destroy_graphics_buffer(mDeviceBuffer);
    mHostBuffer = nullptr;
    mDeviceBuffer = nullptr;
}

bool ReadbackComponent::on_init(Renderer& renderer, uint32_t colorFormat, uint32_t width, uint32_t height) {
    // An unsupported format is only reported; initialisation goes on.
    if (colorFormat != uint32_t(ETextureFormat::RGBA8_SRGB) && colorFormat != uint32_t(ETextureFormat::BGRA8_SRGB))
        QEL_ASSERT_MSG("Readback component: Unsupported format");
    mDevice = renderer.device();
    const bool made = create_buffers(width, height);
    // The program is made even when the buffers failed, and its failure does not fail Init; mode 2
    // then records no packing.
    mPipeline = create_pack_rgb8_program(mDevice);
    return made;
}

bool ReadbackComponent::on_resize(uint32_t width, uint32_t height) {
    // Old buffers are released before new ones are made; after a failure the component has none
    // until the next resize.
    destroy_buffers();
    return create_buffers(width, height);
}

bool ReadbackComponent::on_shutdown() {
    // Shutdown is reported but not refused here: destroy_buffers skips null buffers.
    if (!mHostBuffer) QEL_ASSERT_MSG("ReadbackComponent: Shutdown called on uninitialized component.");
    destroy_buffers();
    release_compute_shader(&mPipeline);
    return true;
}

bool ReadbackComponent::on_post_render(Renderer& renderer, CommandBuffer* cmd) {
    RenderTexture* color = renderer.color_target();
    // Buffers that could not be made for the target: no readback, and no success either.
    if (!mHostBuffer && uint64_t(mWidth) * mHeight != 0) return false;
    // An empty target, or no colour target this frame, leaves nothing to read.
    if (!mHostBuffer || !color) return true;
    // Mode 0 copies the whole texture into the host buffer at offset 0.
    if (mode == 0) {
        backend::cmdb_copy_texture_to_buffer(cmd, color, 0, mHostBuffer, 0);
        return true;
    }
    // Skipped rather than copied past the target.
    if (uint64_t(regionX) + regionWidth > mWidth || uint64_t(regionY) + regionHeight > mHeight) {
        // E.g. x = 1800 with width 200 on a 1920-wide target reaches 2000 and is skipped; the
        // 64-bit sums keep large field values from wrapping.
        QEL_ASSERT_MSG("Readback component: Readback region exceeds viewport size.");
        return true;
    }
    // An empty region is checked after the bounds, and it counts as success without recording
    // anything.
    if (regionWidth == 0 || regionHeight == 0) return true;
    // Mode 1 copies only the region into the host buffer.
    if (mode == 1) {
        const int2 offset{int32_t(regionX), int32_t(regionY)};
        const int2 extent{int32_t(regionWidth), int32_t(regionHeight)};
        backend::cmdb_copy_texture_region_to_buffer(cmd, color, 0, &offset, &extent, mHostBuffer, 0, 0);
        return true;
    }
    // Any other mode packs the region into the GPU buffer, and the pack's barrier orders those
    // writes before the copy into the host buffer.
    record_pack_rgb8(cmd, mPipeline, color, mDeviceBuffer, regionX, regionY, regionWidth, regionHeight);
    backend::cmdb_copy_buffer(cmd, mDeviceBuffer, 0, mHostBuffer, 0, ~uint64_t(0));
    return true;
}

}  // namespace qel

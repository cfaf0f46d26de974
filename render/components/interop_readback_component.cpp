/*
 * Connects InteropReadbackComponent to the renderer's Init, Shutdown and PostRender stages. It
 * packs the current camera's image into the output buffer handed over with set_output. The packing
 * program is made at Init and released at Shutdown. Each post-render pass checks the buffer
 * against the packed size of the clamped extent before recording the pack into the frame's command
 * buffer.
 */
#include "render/components/interop_readback_component.h"

#include "core/log.h"
#include "processing/pipeline_release.h"
#include "render/scene/camera_set.h"
#include "render/scene/gpu_camera.h"
#include "render/components/pack_rgb8.h"
#include "render/renderer.h"

namespace qel {

namespace {

bool on_init_cb(uint64_t a, uint64_t, void* user) {
    return static_cast<InteropReadbackComponent*>(user)->on_init(*stage_renderer(a));
}
bool on_shutdown_cb(uint64_t, uint64_t, void* user) {
    return static_cast<InteropReadbackComponent*>(user)->on_shutdown();
}
bool on_post_render_cb(uint64_t a, uint64_t b, void* user) {
    const RenderPayload* p = stage_payload<RenderPayload>(b);
    // The camera index from the render payload chooses whose resolution bounds the packed region.
    return static_cast<InteropReadbackComponent*>(user)->on_post_render(*stage_renderer(a), p->commandBuffer,
                                                                        p->cameraIndex);
}

}  // namespace

uint2 readback_extent(Renderer& renderer, uint32_t cameraIndex) {
    // Each axis is clamped on its own: a 4096 x 1000 camera on a 1920 x 1080 target packs 1920 x
    // 1000.
    const uint2 r = gpu_camera::get_resolution(renderer.gpu_scene().cameras().get(int32_t(cameraIndex)));
    // A camera larger than the target was not rendered; never read past the target.
    return uint2{r.x < renderer.width() ? r.x : renderer.width(), r.y < renderer.height() ? r.y : renderer.height()};
}

void InteropReadbackComponent::register_with(Renderer& renderer) {
    renderer.register_callback(InjectionPoint_Init, &on_init_cb, kPriority, this);
    renderer.register_callback(InjectionPoint_Shutdown, &on_shutdown_cb, kPriority, this);
    renderer.register_callback(InjectionPoint_PostRender, &on_post_render_cb, kPriority, this);
}

void InteropReadbackComponent::set_output(GraphicsBuffer* buffer, uint64_t size) {
    mOutput = buffer;
    // A null buffer zeroes the size, so on_post_render fails rather than comparing against a
    // leftover size.
    mOutputSize = buffer ? size : 0;
}

bool InteropReadbackComponent::on_init(Renderer& renderer) {
    // A missing program makes Init fail; record_pack_rgb8 would otherwise skip every frame.
    mPipeline = create_pack_rgb8_program(renderer.device());
    return mPipeline != nullptr;
}

bool InteropReadbackComponent::on_shutdown() {
    // Shutdown succeeds whatever state the program is in.
    release_compute_shader(&mPipeline);
    return true;
}

bool InteropReadbackComponent::on_post_render(Renderer& renderer, CommandBuffer* cmd, uint32_t cameraIndex) {
    const uint2 extent = readback_extent(renderer, cameraIndex);
    // E.g. a 1920 x 1080 extent needs 6,220,800 bytes, so a buffer made for 1280 x 720 (2,764,800)
    // fails here and nothing is recorded.
    if (!mOutput || mOutputSize < packed_rgb8_size(extent.x, extent.y)) {
        QEL_ASSERT_MSG("InteropReadbackComponent: Color buffer size is smaller than the required readback size.");
        return false;
    }
    // The region starts at the target's origin (x = y = 0), and the packed rows start at the
    // buffer's first byte.
    record_pack_rgb8(cmd, mPipeline, renderer.color_target(), mOutput, 0, 0, extent.x, extent.y);
    return true;
}

}  // namespace qel

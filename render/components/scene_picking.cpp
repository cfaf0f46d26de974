/*
 * Answers single ray casts on the GPU against the rendering scene's top-level acceleration
 * structure, either from a camera pixel or from an explicit ray. startup makes the compute
 * programs and a 16-byte result buffer with a host-visible twin. Each cast records one dispatch
 * into the given command buffer, copies the result across, submits, waits on the queue and reads
 * the answer back. Each failure path in run returns an answer whose instance is kRayCastMiss, and
 * answer_ray_cast turns an answer into a position and scene reference through the transform
 * component.
 */
#include "render/components/scene_picking.h"

#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "render/scene/rendering_scene.h"
#include "render/components/transform_component.h"

namespace qel {
namespace {

// Shader-library keys of the ray program and the pixel program.
constexpr uint32_t kRayProgram = 108;
constexpr uint32_t kPixelProgram = 109;

// A zeroed result with only the instance set to the miss marker.
RayCastResult miss() {
    RayCastResult r{};
    r.instance = kRayCastMiss;
    return r;
}

}  // namespace

bool ScenePicking::startup(VulkanDevice* device, const ShaderLibrary* library) {
    // Startup first releases everything, so calling it again replaces the buffers and programs.
    shutdown();
    mDevice = device;
    mLibrary = library;
    // Programs are reloaded before the device check; with a null device reload_pipelines returns
    // early and startup fails.
    reload_pipelines();
    if (!device) return false;
    // 16 bytes: run copies exactly this many from the result buffer into the readback buffer.
    mResult = backend::create_graphics_buffer(device, 16, 16, EGraphicsBufferType::GPU, EGraphicsBufferFlags::None,
                                              "Scene Picking Result");
    mReadback = backend::create_graphics_buffer(device, 16, 16, EGraphicsBufferType::Readback,
                                                EGraphicsBufferFlags::None, "Scene Picking Readback");
    // Without them every pick would answer "nothing there".
    if (!mResult || !mReadback) {
        QEL_LOG_ERROR("ScenePicking", "The picking buffers could not be made.");
        return false;
    }
    return true;
}

// Destroys whichever programs exist and nulls both, so reload and shutdown can call it in any
// state.
void ScenePicking::release_pipelines() {
    if (mRayPipeline) backend::destroy_compute_shader(mRayPipeline);
    if (mPixelPipeline) backend::destroy_compute_shader(mPixelPipeline);
    mRayPipeline = mPixelPipeline = nullptr;
}

void ScenePicking::reload_pipelines() {
    release_pipelines();
    if (!mDevice) return;
    if (!mLibrary) {
        // A device without a library leaves both programs null, so every cast misses.
        QEL_ASSERT_MSG("Singleton not initialized.");
        return;
    }
    // Each program is rebuilt from the library; a null program makes run answer a miss.
    mRayPipeline = backend::create_compute_shader(mDevice, mLibrary->get_shader(kRayProgram));
    mPixelPipeline = backend::create_compute_shader(mDevice, mLibrary->get_shader(kPixelProgram));
}

// The device is cleared last, so a later reload_pipelines makes nothing until startup runs again.
void ScenePicking::shutdown() {
    if (mResult) backend::destroy_graphics_buffer(mResult);
    if (mReadback) backend::destroy_graphics_buffer(mReadback);
    mResult = mReadback = nullptr;
    release_pipelines();
    mDevice = nullptr;
}

RayCastResult ScenePicking::run(CommandQueue* queue, CommandBuffer* cmd, RenderingScene* scene,
                                ComputeShader* pipeline, const void* constants, bool camera) {
    // Any missing piece gives a miss without touching the command buffer.
    if (!queue || !cmd || !scene || !pipeline || !mResult || !mReadback) return miss();
    TLAS* tlas = scene->get_tlas();  // reports a scene without one
    if (!tlas) return miss();
    GraphicsBuffer* cameras = scene->cameras().buffer();
    // Pixel casts need the camera buffer; ray casts never bind it.
    if (camera && !cameras) return miss();
    // The command buffer is reset and closed here, so it must not carry other recorded work.
    backend::reset_command_buffer(cmd);
    backend::cmdb_set_compute_shader_constants(cmd, pipeline, constants);
    if (camera) backend::cmdb_set_compute_shader_buffer(cmd, pipeline, "_CameraBuffer", cameras);
    backend::cmdb_set_compute_shader_rtas(cmd, pipeline, "_SceneRTAS", tlas);
    backend::cmdb_set_compute_shader_buffer(cmd, pipeline, "_RayCastResBufferRW", mResult);
    backend::cmdb_dispatch(cmd, pipeline, 1, 1, 1, true);
    // The barrier orders the program's write before the copy into the readback buffer.
    backend::cmdb_buffer_barrier(cmd, mResult);
    backend::cmdb_copy_buffer(cmd, mResult, 0, mReadback, 0, 16);
    backend::close_command_buffer(cmd);
    RayCastResult result = miss();
    // Submitting and waiting make each cast blocking; the readback is mapped only after the queue
    // has drained.
    if (!backend::submit_command_buffer(queue, cmd) || !backend::wait_command_queue(queue)) {
        // The readback holds an earlier cast's answer.
        QEL_LOG_ERROR("ScenePicking", "The ray cast did not run on the device; nothing is hit.");
        return result;
    }
    const void* mapped = backend::map_buffer(mReadback);
    if (!mapped) {
        QEL_LOG_ERROR("ScenePicking", "The ray cast's answer could not be read; nothing is hit.");
        return result;
    }
    // The bytes are copied out before unmapping, so the answer does not depend on the mapping.
    std::memcpy(&result, mapped, sizeof(result));
    backend::unmap_buffer(mReadback);
    return result;
}

RayCastResult ScenePicking::pick(const PickRequest& request) {
    // The pixel program gets camera index, x and y in the first three words of a 16-word block;
    // the rest are zero.
    const uint32_t constants[16] = {request.cameraIndex, request.pixel.x, request.pixel.y};
    return run(request.queue, request.cmd, request.scene, mPixelPipeline, constants, true);
}

RayCastResult ScenePicking::trace(const TraceRequest& request) {
    // Origin, direction and range (x then y) fill 8 of the 16 floats; the rest are zero.
    float constants[16] = {request.origin.x,    request.origin.y,    request.origin.z, request.direction.x,
                           request.direction.y, request.direction.z, request.range.x,  request.range.y};
    return run(request.queue, request.cmd, request.scene, mRayPipeline, constants, false);
}

bool answer_ray_cast(const RayCastResult& result, const TransformComponent* transforms, float3& position,
                     SceneReference& reference) {
    // On a miss the position is the largest float on each axis and the reference is empty.
    constexpr float kLargest = 3.4028235e38f;
    position = float3(kLargest, kLargest, kLargest);
    reference = SceneReference{};
    if (result.instance == kRayCastMiss) return false;
    position = result.position;
    // Without transforms a hit returns its position with an empty reference.
    if (transforms) {
        // The instance maps to a reference index; an unmapped instance leaves the reference empty
        // but still counts as a hit.
        const uint32_t index = transforms->reference_of_instance(result.instance);
        if (const SceneReference* found = index != kUnmapped ? transforms->reference(index) : nullptr)
            reference = *found;
    }
    return true;
}

}  // namespace qel

// RenderingScene: the first upload of every record, and later uploads of only
// the ranges that changed (dirty entities and materials).
#include "core/log.h"
#include "gpu/graphics_api.h"
#include "render/scene/rendering_scene.h"

namespace qel {

namespace {

// Submits and waits for one step of the scene's upload: the scene is refused
// when its work did not run.
bool run_upload(CommandQueue* queue, CommandBuffer* cmd, const char* what) {
    if (backend::submit_command_buffer(queue, cmd) && backend::wait_command_queue(queue)) return true;
    QEL_LOG_ERROR("RenderingScene", "The upload of the scene's %s did not run on the device; the scene is refused.",
                  what);
    return false;
}

}  // namespace

bool RenderingScene::upload(CommandQueue* queue, CommandBuffer* cmd) {
    if (mVertexBuffer) QEL_ASSERT_MSG(kSceneRebuiltMessage);
    backend::reset_command_buffer(cmd);
    const bool lights = mLights.upload(cmd);
    const bool cameras = mCameras.upload(cmd);
    const bool splats = mSplats.upload(cmd);
    const bool field = mLightField.upload(cmd);
    backend::close_command_buffer(cmd);
    // Copies of records that were never written must not run: the next
    // reset drops them.
    if (!lights || !cameras || !splats || !field) {
        QEL_LOG_ERROR("RenderingScene", "The scene's %s buffers could not be made or written.",
                      !lights ? "light" : !cameras ? "camera" : !splats ? "splat" : "light field");
        return false;
    }
    if (!run_upload(queue, cmd, "light and camera records")) return false;

    if (mInstances.size() != 0) {
        const uint64_t n = mVertices.size(), w = mMeshletWords.size(), i = mInstances.size(),
                       e = mEntities.size(), m = mMaterials.size();
        const EGraphicsBufferType gpu = EGraphicsBufferType::GPU;
        const EGraphicsBufferFlags none = EGraphicsBufferFlags::None;
        mUploadBuffer = backend::create_graphics_buffer(mDevice, 80 * n + 4 * w + 20 * i + 176 * e + 64 * m, 4,
                                                        EGraphicsBufferType::Upload, none, "Upload Buffer");
        mVertexBuffer = backend::create_graphics_buffer(mDevice, 48 * n, 48, gpu,
                                                        EGraphicsBufferFlags::Vertex | EGraphicsBufferFlags::ASInput,
                                                        "Vertices");
        mMeshletBuffer = backend::create_graphics_buffer(mDevice, 4 * w, 4, gpu,
                                                         EGraphicsBufferFlags::Index | EGraphicsBufferFlags::ASInput,
                                                         "Meshlets");
        mConnectivityBuffer = backend::create_graphics_buffer(mDevice, 32 * n, 32, gpu, none, "Connectivity");
        mInstanceBuffer = backend::create_graphics_buffer(mDevice, 20 * i, 20, gpu, none, "Instances");
        mEntityBuffer = backend::create_graphics_buffer(mDevice, 176 * e, 176, gpu, none, "Entities");
        mMaterialBuffer = backend::create_graphics_buffer(mDevice, 64 * m, 64, gpu, none, "Materials");
        mFaceCounterBuffer = backend::create_graphics_buffer(mDevice, 4 * n, 4, gpu, none, nullptr);
        // Every corner of every slot of the dynamic meshlets can list its face once.
        mDynamicCorners = 0;
        for (const GpuEntity& entity : mEntities)
            if ((entity.dynamic & 1u) && entity.meshletCount != 0xFFFFFFFFu)
                mDynamicCorners += 3 * kMeshletTriangleCount * entity.meshletCount;
        mConnectivityFaces = backend::create_graphics_buffer(mDevice, 4ull * (1 + mDynamicCorners), 4, gpu, none,
                                                             "Connectivity Faces");
        mConnectivityReadback = backend::create_graphics_buffer(mDevice, 4, 4, EGraphicsBufferType::Readback, none,
                                                                nullptr);
        if (!mUploadBuffer || !mVertexBuffer || !mMeshletBuffer || !mConnectivityBuffer || !mInstanceBuffer ||
            !mEntityBuffer || !mMaterialBuffer || !mFaceCounterBuffer || !mConnectivityFaces ||
            !mConnectivityReadback) {
            QEL_LOG_ERROR("RenderingScene", "The scene's buffers could not be made (%llu vertices, %llu instances).",
                          static_cast<unsigned long long>(n), static_cast<unsigned long long>(i));
            return false;
        }

        const uint64_t offsets[5] = {0, 48 * n, 48 * n + 4 * w, 48 * n + 4 * w + 20 * i,
                                     48 * n + 4 * w + 20 * i + 176 * e};
        const bool written = backend::set_buffer_data(mUploadBuffer, mVertices.data(), 48 * n, offsets[0]) &&
                             backend::set_buffer_data(mUploadBuffer, mMeshletWords.data(), 4 * w, offsets[1]) &&
                             backend::set_buffer_data(mUploadBuffer, mInstances.data(), 20 * i, offsets[2]) &&
                             backend::set_buffer_data(mUploadBuffer, mEntities.data(), 176 * e, offsets[3]) &&
                             backend::set_buffer_data(mUploadBuffer, mMaterials.data(), 64 * m, offsets[4]);
        if (!written) {
            QEL_LOG_ERROR("RenderingScene", "The scene's geometry, entity and material records could not be "
                          "written; the scene is refused.");
            return false;
        }
        backend::reset_command_buffer(cmd);
        backend::cmdb_copy_buffer(cmd, mUploadBuffer, offsets[0], mVertexBuffer, 0, 48 * n);
        backend::cmdb_copy_buffer(cmd, mUploadBuffer, offsets[1], mMeshletBuffer, 0, 4 * w);
        backend::cmdb_copy_buffer(cmd, mUploadBuffer, offsets[2], mInstanceBuffer, 0, 20 * i);
        backend::cmdb_copy_buffer(cmd, mUploadBuffer, offsets[3], mEntityBuffer, 0, 176 * e);
        ++mDrawInputs;
        backend::cmdb_copy_buffer(cmd, mUploadBuffer, offsets[4], mMaterialBuffer, 0, 64 * m);
        backend::close_command_buffer(cmd);
        if (!run_upload(queue, cmd, "geometry, entity and material records")) return false;
        mDirtyEntities.reset();
        mDirtyMaterials.reset();
        mDirtyInstances.reset();
        if (!allocate_rtas(queue, cmd)) return false;
        backend::reset_command_buffer(cmd);
        build_connectivity(cmd);
        backend::close_command_buffer(cmd);
        if (!run_upload(queue, cmd, "connectivity lists")) return false;
    }
    return mTextures.load_all(queue, cmd);
}

bool RenderingScene::upload_lights_and_materials(CommandBuffer* cmd) {
    const bool lights = mLights.upload(cmd);
    if (!lights) QEL_LOG_ERROR("RenderingScene", "The light buffers could not be made or written.");
    if (mMaterials.size() == 0 || !mUploadBuffer || !mMaterialBuffer) return lights;
    // A range whose write failed is not copied and stays marked for the next upload.
    bool written = true;
    if (!mDirtyMaterials.empty()) {
        const uint64_t at = 64ull * mDirtyMaterials.first;
        const uint64_t bytes = 64ull * (mDirtyMaterials.end - mDirtyMaterials.first);
        if (backend::set_buffer_data(mUploadBuffer, mMaterials.data() + mDirtyMaterials.first, bytes, at)) {
            backend::cmdb_copy_buffer(cmd, mUploadBuffer, at, mMaterialBuffer, at, bytes);
            mDirtyMaterials.reset();
        } else {
            written = false;
        }
    }
    // Instances whose material flags changed; staged after the materials and entities.
    if (!mDirtyInstances.empty() && mInstanceBuffer) {
        const uint64_t base = 64ull * mMaterials.size() + 176ull * mEntities.size();
        const uint64_t at = 20ull * mDirtyInstances.first;
        const uint64_t bytes = 20ull * (mDirtyInstances.end - mDirtyInstances.first);
        if (backend::set_buffer_data(mUploadBuffer, mInstances.data() + mDirtyInstances.first, bytes, base + at)) {
            backend::cmdb_copy_buffer(cmd, mUploadBuffer, base + at, mInstanceBuffer, at, bytes);
            mDirtyInstances.reset();
            ++mDrawInputs;
        } else {
            written = false;
        }
    }
    if (!written) QEL_LOG_ERROR("RenderingScene", "The changed material records could not be written.");
    return lights && written;
}

bool RenderingScene::upload_entities(CommandBuffer* cmd) {
    // Moved top-level transforms go up with the entities, ahead of the
    // interop programs that write driven bodies on the device.
    bool copied = false;
    const bool moved = mRtas.record_moved_instances(cmd, &copied);
    if (copied) ++mRecordUploads;
    if (mEntities.size() == 0 || !mUploadBuffer || !mEntityBuffer || mDirtyEntities.empty()) return moved;
    const uint64_t base = 64ull * mMaterials.size();
    const uint64_t at = 176ull * mDirtyEntities.first;
    const uint64_t bytes = 176ull * (mDirtyEntities.end - mDirtyEntities.first);
    // A range whose write failed is not copied and stays marked for the next upload.
    if (!backend::set_buffer_data(mUploadBuffer, mEntities.data() + mDirtyEntities.first, bytes, base + at)) {
        QEL_LOG_ERROR("RenderingScene", "The changed entity records could not be written.");
        return false;
    }
    backend::cmdb_copy_buffer(cmd, mUploadBuffer, base + at, mEntityBuffer, at, bytes);
    mDirtyEntities.reset();
    ++mRecordUploads;
    ++mDrawInputs;
    return moved;
}

void RenderingScene::frame_not_run() {
    if (mEntities.size() > 0) {
        mDirtyEntities.add(0);
        mDirtyEntities.add(mEntities.size() - 1);
    }
    if (mMaterials.size() > 0) {
        mDirtyMaterials.add(0);
        mDirtyMaterials.add(mMaterials.size() - 1);
    }
    if (mInstances.size() > 0) {
        mDirtyInstances.add(0);
        mDirtyInstances.add(mInstances.size() - 1);
    }
    mRtas.mark_all_moved();
    if (mHasDynamicGeometry) mConnectivityStale = true;
    // Only a frame that wrote the scene cameras: their records on the CPU may
    // have moved on from what an upload that ran left on the device.
    if (mCameras.scene_uploads() != mFrameSceneUploads) mCameras.forget_scene_upload();
    // Device writers write their records again, and the draw lists and
    // shadow grids the frame made (never run either) are made again.
    ++mRecordUploads;
    ++mDrawInputs;
}

}  // namespace qel

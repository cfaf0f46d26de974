// RenderingScene: deformable geometry on the device. Connectivity (faces per
// vertex) and the per-frame normal and tangent dispatches (programs 14-19).
#include "core/log.h"
#include "gpu/graphics_api.h"
#include "render/scene/rendering_scene.h"
#include "render/transient_pool.h"

namespace qel {

void RenderingScene::set_active_triangles(uint32_t entityIndex, uint32_t requested) {
    if (entityIndex >= mEntities.size()) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return;
    }
    GpuEntity& record = mEntities[entityIndex];
    if (!(record.dynamic & 1u)) return;
    const uint32_t triangles = record.mesh[1];
    record.activeTriangles = requested < triangles ? requested : triangles;
    mDirtyEntities.add(entityIndex);
}

void RenderingScene::build_connectivity(CommandBuffer* cmd) {
    const uint32_t n = mVertices.size();
    ComputeShader* clear = mPipelines[4];
    ComputeShader* build = mPipelines[5];
    if (n == 0 || !clear || !build || !mConnectivityBuffer) return;
    const float4 white(1.0f, 1.0f, 1.0f, 1.0f);
    backend::cmdb_begin_marker(cmd, "Build Connectivity", &white);
    backend::cmdb_set_compute_shader_buffer(cmd, clear, "_ConnectivityBufferRW", mConnectivityBuffer);
    backend::cmdb_set_compute_shader_buffer(cmd, clear, "_FaceCounterBufferRW", mFaceCounterBuffer);
    backend::cmdb_dispatch(cmd, clear, n / kVertexBlockSize, 1, 1, true);
    backend::cmdb_buffer_barrier(cmd, mFaceCounterBuffer);
    backend::cmdb_buffer_barrier(cmd, mConnectivityBuffer);
    for (auto it = mEntityTable.begin(); it != mEntityTable.end(); ++it) {
        const GpuEntity& entity = mEntities[it->value];
        if (!(entity.dynamic & 1u) || entity.meshletCount == 0) continue;
        uint32_t constants[16] = {entity.firstInstance};
        backend::cmdb_set_compute_shader_constants(cmd, build, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, build, "_FaceCounterBufferRW", mFaceCounterBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, build, "_MeshletBuffer", mMeshletBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, build, "_InstanceBuffer", mInstanceBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, build, "_ConnectivityBufferRW", mConnectivityBuffer);
        backend::cmdb_dispatch(cmd, build, entity.meshletCount, 1, 1, true);
        backend::cmdb_buffer_barrier(cmd, mConnectivityBuffer);
        backend::cmdb_buffer_barrier(cmd, mFaceCounterBuffer);
    }
    backend::cmdb_end_marker(cmd);
}

void RenderingScene::update_geometry(CommandBuffer* cmd, TransientPool& pool) {
    if (!mHasDynamicGeometry) return;
    for (ComputeShader* p : mPipelines)
        if (!p) return;
    const uint32_t n = mVertices.size(), i = mInstances.size(), e = mEntities.size();
    const uint32_t gpu = static_cast<uint32_t>(EGraphicsBufferType::GPU);
    TransientHandle vertexSchedule = pool.acquire_buffer((n / kVertexBlockSize) * 4, 4, 0, gpu);
    TransientHandle instanceSchedule = pool.acquire_buffer(4 * i, 4, 0, gpu);
    TransientHandle arguments =
        pool.acquire_buffer(24, 12, static_cast<uint32_t>(EGraphicsBufferFlags::Indirect), gpu);
    TransientHandle deformation = pool.acquire_buffer(2048 * i, 32, 0, gpu);
    if (vertexSchedule.valid() && instanceSchedule.valid() && arguments.valid() && deformation.valid()) {
        ComputeShader* reset = mPipelines[0];
        ComputeShader* schedule = mPipelines[1];
        ComputeShader* faces = mPipelines[2];
        ComputeShader* vertices = mPipelines[3];
        backend::cmdb_set_compute_shader_buffer(cmd, reset, "_IndirectArgsBufferRW", arguments.buffer());
        backend::cmdb_dispatch(cmd, reset, 1, 1, 1, true);
        backend::cmdb_buffer_barrier(cmd, arguments.buffer());

        uint32_t constants[16] = {e};
        backend::cmdb_set_compute_shader_constants(cmd, schedule, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, schedule, "_EntityBuffer", mEntityBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, schedule, "_IndirectArgsBufferRW", arguments.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, schedule, "_VertexScheduleBufferRW", vertexSchedule.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, schedule, "_InstanceScheduleBufferRW",
                                                instanceSchedule.buffer());
        backend::cmdb_dispatch(cmd, schedule, (e + 31) >> 5, 1, 1, true);
        backend::cmdb_buffer_barrier(cmd, arguments.buffer());
        backend::cmdb_buffer_barrier(cmd, vertexSchedule.buffer());
        backend::cmdb_buffer_barrier(cmd, instanceSchedule.buffer());

        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_ScheduleBuffer", instanceSchedule.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_InstanceBuffer", mInstanceBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_MeshletBuffer", mMeshletBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_VertexBuffer", mVertexBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_DeformationBufferRW", deformation.buffer());
        backend::cmdb_dispatch_indirect(cmd, faces, arguments.buffer(), 12, true);
        backend::cmdb_buffer_barrier(cmd, deformation.buffer());
        backend::cmdb_buffer_barrier(cmd, mVertexBuffer);  // read above, written below

        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_ScheduleBuffer", vertexSchedule.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_DeformationBuffer", deformation.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_ConnectivityBuffer", mConnectivityBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_VertexBufferRW", mVertexBuffer);
        backend::cmdb_dispatch_indirect(cmd, vertices, arguments.buffer(), 0, true);
        backend::cmdb_buffer_barrier(cmd, mVertexBuffer);
    }
    pool.release(deformation);
    pool.release(vertexSchedule);
    pool.release(instanceSchedule);
    pool.release(arguments);
}

}  // namespace qel

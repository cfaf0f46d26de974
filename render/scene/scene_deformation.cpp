// RenderingScene: deformable geometry on the device. Connectivity (faces per
// vertex) and the per-frame normal and tangent dispatches (programs 14-19).
#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "render/scene/rendering_scene.h"
#include "render/transient_pool.h"

namespace qel {

// Entities that are not dynamic are left alone. The request is clamped to the mesh's triangle
// count, read from record.mesh[1]: with 100 triangles, a request of 150 gives 100 and a request of
// 40 gives 40. An unchanged count returns early, so nothing is marked and connectivity is not
// rebuilt.
void RenderingScene::set_active_triangles(uint32_t entityIndex, uint32_t requested) {
    if (entityIndex >= mEntities.size()) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return;
    }
    GpuEntity& record = mEntities[entityIndex];
    if (!(record.dynamic & 1u)) return;
    const uint32_t triangles = record.mesh[1];
    const uint32_t active = requested < triangles ? requested : triangles;
    if (active == record.activeTriangles) return;
    record.activeTriangles = active;
    mDirtyEntities.add(entityIndex);
    // Triangles switched on or off change which faces each vertex has.
    mConnectivityStale = true;
}

bool RenderingScene::connectivity_wanted() const {
    if (mConnectivityStale) return true;
    // Without a readback buffer or dynamic corners, there is nothing to read and nothing that
    // needs the lists.
    if (!mConnectivityReadback || mDynamicCorners == 0) return false;
    // A build that found no face while dynamic triangles are active ran
    // before the caller's triangles arrived: build again until they have.
    // A count that cannot be read counts as none: the lists are built again.
    uint32_t placed = 0;
    // Mapping reads the 4-byte count that build_connectivity copied. A failed map leaves placed at
    // 0.
    if (const void* mapped = backend::map_buffer(mConnectivityReadback)) {
        std::memcpy(&placed, mapped, 4);
        backend::unmap_buffer(mConnectivityReadback);
    }
    if (placed != 0) return false;
    // A zero count matters only while some dynamic entity draws at least one triangle.
    for (const GpuEntity& e : mEntities)
        if ((e.dynamic & 1u) && e.activeTriangles != 0) return true;
    return false;
}

void RenderingScene::build_connectivity(CommandBuffer* cmd) {
    const uint32_t n = mVertices.size();
    ComputeShader* perVertex = mPipelines[4];
    ComputeShader* perFace = mPipelines[5];
    // Returning here leaves mConnectivityStale as it was, so a stale scene keeps asking for a
    // build until the pipelines and buffers exist.
    if (n == 0 || !perVertex || !perFace || !mConnectivityBuffer || !mConnectivityFaces) return;
    const float4 white(1.0f, 1.0f, 1.0f, 1.0f);
    backend::cmdb_begin_marker(cmd, "Build Connectivity", &white);
    // Count the faces of every vertex, hand each vertex its list, fill the
    // lists and sort them: no cap on the faces of a vertex, and the same
    // lists whatever order the atomics ran in.
    auto per_vertex = [&](uint32_t step) {
        // The step number is the first of 16 constant words, and the rest are zero.
        const uint32_t constants[16] = {step};
        backend::cmdb_set_compute_shader_constants(cmd, perVertex, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, perVertex, "_ConnectivityBufferRW", mConnectivityBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, perVertex, "_FaceCounterBufferRW", mFaceCounterBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, perVertex, "_ConnectivityFacesRW", mConnectivityFaces);
        // One group per vertex block: 1024 vertices make 1024 / kVertexBlockSize groups, for
        // example 8 with 128-vertex blocks.
        backend::cmdb_dispatch(cmd, perVertex, n / kVertexBlockSize, 1, 1, true);
        // Each pass writes these three buffers and the next pass reads them, so a barrier follows
        // every dispatch.
        backend::cmdb_buffer_barrier(cmd, mFaceCounterBuffer);
        backend::cmdb_buffer_barrier(cmd, mConnectivityBuffer);
        backend::cmdb_buffer_barrier(cmd, mConnectivityFaces);
    };
    auto per_face = [&](uint32_t step) {
        for (const GpuEntity& entity : mEntities) {
            // This skips static entities and those whose range is empty or still unassigned
            // (all-ones).
            if (!(entity.dynamic & 1u) || entity.meshletCount == 0 || entity.meshletCount == 0xFFFFFFFFu) continue;
            // The entity's first instance is passed so that each of its meshlet groups can find
            // its own instance record. One group is dispatched per meshlet.
            const uint32_t constants[16] = {entity.firstInstance, step};
            backend::cmdb_set_compute_shader_constants(cmd, perFace, constants);
            backend::cmdb_set_compute_shader_buffer(cmd, perFace, "_FaceCounterBufferRW", mFaceCounterBuffer);
            backend::cmdb_set_compute_shader_buffer(cmd, perFace, "_MeshletBuffer", mMeshletBuffer);
            backend::cmdb_set_compute_shader_buffer(cmd, perFace, "_InstanceBuffer", mInstanceBuffer);
            backend::cmdb_set_compute_shader_buffer(cmd, perFace, "_ConnectivityBuffer", mConnectivityBuffer);
            backend::cmdb_set_compute_shader_buffer(cmd, perFace, "_ConnectivityFacesRW", mConnectivityFaces);
            backend::cmdb_dispatch(cmd, perFace, entity.meshletCount, 1, 1, true);
            backend::cmdb_buffer_barrier(cmd, mFaceCounterBuffer);
            backend::cmdb_buffer_barrier(cmd, mConnectivityBuffer);  // read here, written by the next step
            backend::cmdb_buffer_barrier(cmd, mConnectivityFaces);
        }
    };
    // Clear, count, place, fill, sort: each per-face pass depends on the per-vertex pass before
    // it.
    per_vertex(kConnectivityClear);
    per_face(kConnectivityCount);
    per_vertex(kConnectivityPlace);
    per_face(kConnectivityFill);
    per_vertex(kConnectivitySort);
    // How many faces were placed, read before the next build is decided.
    if (mConnectivityReadback) backend::cmdb_copy_buffer(cmd, mConnectivityFaces, 0, mConnectivityReadback, 0, 4);
    backend::cmdb_end_marker(cmd);
    // The flag is cleared once the work is recorded, not once it has run.
    mConnectivityStale = false;
}

void RenderingScene::update_geometry(CommandBuffer* cmd, TransientPool& pool) {
    // Deformation runs only when there is dynamic geometry and all six pipelines exist.
    if (!mHasDynamicGeometry) return;
    for (ComputeShader* p : mPipelines)
        if (!p) return;
    const uint32_t n = mVertices.size(), i = mInstances.size(), e = mEntities.size();
    const uint32_t gpu = static_cast<uint32_t>(EGraphicsBufferType::GPU);
    // Transient sizes: 4 bytes per vertex block, 4 per instance, 2048 per instance for
    // deformation, and 24 bytes of arguments. The 24 bytes are two 12-byte indirect dispatches:
    // the vertex pass at offset 0 and the face pass at offset 12. For example, 1000 instances take
    // 2,048,000 bytes of deformation space.
    TransientHandle vertexSchedule = pool.acquire_buffer((n / kVertexBlockSize) * 4, 4, 0, gpu);
    TransientHandle instanceSchedule = pool.acquire_buffer(4 * i, 4, 0, gpu);
    TransientHandle arguments =
        pool.acquire_buffer(24, 12, static_cast<uint32_t>(EGraphicsBufferFlags::Indirect), gpu);
    TransientHandle deformation = pool.acquire_buffer(2048 * i, 32, 0, gpu);
    // If any acquisition fails, nothing is recorded and the vertex buffer keeps its previous
    // normals and tangents.
    if (vertexSchedule.valid() && instanceSchedule.valid() && arguments.valid() && deformation.valid()) {
        ComputeShader* reset = mPipelines[0];
        ComputeShader* schedule = mPipelines[1];
        ComputeShader* faces = mPipelines[2];
        ComputeShader* vertices = mPipelines[3];
        backend::cmdb_set_compute_shader_buffer(cmd, reset, "_IndirectArgsBufferRW", arguments.buffer());
        // reset runs alone on the argument buffer before the schedule pass writes into it.
        backend::cmdb_dispatch(cmd, reset, 1, 1, 1, true);
        backend::cmdb_buffer_barrier(cmd, arguments.buffer());

        uint32_t constants[16] = {e};
        backend::cmdb_set_compute_shader_constants(cmd, schedule, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, schedule, "_EntityBuffer", mEntityBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, schedule, "_IndirectArgsBufferRW", arguments.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, schedule, "_VertexScheduleBufferRW", vertexSchedule.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, schedule, "_InstanceScheduleBufferRW",
                                                instanceSchedule.buffer());
        // One group per 32 entities, rounded up: 33 entities make 2 groups.
        backend::cmdb_dispatch(cmd, schedule, (e + 31) >> 5, 1, 1, true);
        backend::cmdb_buffer_barrier(cmd, arguments.buffer());
        backend::cmdb_buffer_barrier(cmd, vertexSchedule.buffer());
        backend::cmdb_buffer_barrier(cmd, instanceSchedule.buffer());

        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_ScheduleBuffer", instanceSchedule.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_InstanceBuffer", mInstanceBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_MeshletBuffer", mMeshletBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_VertexBuffer", mVertexBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, faces, "_DeformationBufferRW", deformation.buffer());
        // The face pass's size comes from the arguments the schedule pass wrote at offset 12.
        backend::cmdb_dispatch_indirect(cmd, faces, arguments.buffer(), 12, true);
        backend::cmdb_buffer_barrier(cmd, deformation.buffer());
        backend::cmdb_buffer_barrier(cmd, mVertexBuffer);  // read above, written below

        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_ScheduleBuffer", vertexSchedule.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_DeformationBuffer", deformation.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_ConnectivityBuffer", mConnectivityBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_VertexBufferRW", mVertexBuffer);
        backend::cmdb_set_compute_shader_buffer(cmd, vertices, "_ConnectivityFaces", mConnectivityFaces);
        // The vertex pass reads the per-face results and each vertex's face list, and its size
        // comes from the arguments at offset 0.
        backend::cmdb_dispatch_indirect(cmd, vertices, arguments.buffer(), 0, true);
        backend::cmdb_buffer_barrier(cmd, mVertexBuffer);
    }
    // All four handles are released whether or not the dispatches were recorded.
    pool.release(deformation);
    pool.release(vertexSchedule);
    pool.release(instanceSchedule);
    pool.release(arguments);
}

}  // namespace qel

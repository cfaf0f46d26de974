/*
 * Builds the light-space shadow grid on the GPU and keeps it between frames, using one compute
 * program that runs in numbered stages. update gathers a Key from the scene: its draw inputs,
 * instance count, top-level builds, and the chosen light's index and record. While the Key matches
 * the last build, the grid is reused. Otherwise stages 0 to 4 rebuild it into the cells, triangles
 * and entries buffers. The entry total that a build writes is read back on the next update; if the
 * lists overflowed, the room grows and the grid is rebuilt. The first reuse after a build records
 * stage 5 to sort the lists. init must come before update.
 */
#include "render/passes/shadow_grid_pass.h"

#include <cstring>

#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "render/passes/pass_resources.h"
#include "render/scene/gpu_light.h"
#include "render/scene/rendering_scene.h"
#include "shaders/shared/gpu_geometry.h"
#include "shaders/shared/gpu_shadow_grid.h"

namespace qel {

namespace {

constexpr const char* kTag = "ShadowGridPass";
// A header of 4-byte words, then two words per cell. This buffer has a fixed size and is never
// grown.
constexpr uint64_t kCellBytes = 4ull * (kShadowGridHeaderWords + 2ull * kShadowGridCellCount);
// Bytes per triangle slot, the same as the 16 * 3 placeholder.
constexpr uint64_t kTriangleBytes = 48;
// Bytes per list entry.
constexpr uint64_t kEntryBytes = 8;

// Rounds up. With group size G, n = 2G + 1 gives 3 groups, and n = 0 gives 0.
uint32_t groups_of(uint64_t n) { return uint32_t((n + kShadowGridGroup - 1) / kShadowGridGroup); }

}  // namespace

bool ShadowGridPass::init(VulkanDevice* device) {
    release();
    mDevice = device;
    // One storage binding's limit caps both the triangle buffer and the entry lists. It is zero
    // without a device, and then ensure_capacity refuses every build.
    mMaxBindingBytes = device ? backend::get_device_limits(device).maxStorageBufferBytes : 0;
    reload();
    if (!mDevice) return false;
    mCells = backend::create_graphics_buffer(mDevice, kCellBytes, 4, EGraphicsBufferType::GPU, EGraphicsBufferFlags::None,
                                             "Shadow Grid Cells");
    // Placeholders until a scene needs more; bound even when no grid is built.
    mTriangles = backend::create_graphics_buffer(mDevice, 16 * 3, 16, EGraphicsBufferType::GPU,
                                                 EGraphicsBufferFlags::None, "Shadow Grid Triangles");
    mEntries = backend::create_graphics_buffer(mDevice, 16, 8, EGraphicsBufferType::GPU, EGraphicsBufferFlags::None,
                                               "Shadow Grid Entries");
    // The total lives in a readback buffer so that update can map it on the host.
    mTotal = backend::create_graphics_buffer(mDevice, 4, 4, EGraphicsBufferType::Readback, EGraphicsBufferFlags::None,
                                             "Shadow Grid Total");
    if (!mCells || !mTriangles || !mEntries || !mTotal) {
        QEL_LOG_ERROR(kTag, "No room for the shadow grid.");
        // Frees any buffers that were created, so a failed init leaves the pass empty.
        release();
        return false;
    }
    return true;
}

void ShadowGridPass::reload() {
    if (mProgram) backend::destroy_compute_shader(mProgram);
    mProgram = nullptr;
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    if (!library || !mDevice) return;
    if (const ShaderCode* code = library->get_shader(kProgram)) mProgram = backend::create_compute_shader(mDevice, code);
    // A new program invalidates the grid, so the next update rebuilds it.
    mValid = false;
}

void ShadowGridPass::release() {
    if (mProgram) backend::destroy_compute_shader(mProgram);
    mProgram = nullptr;
    for (GraphicsBuffer** buffer : {&mCells, &mTriangles, &mEntries, &mTotal}) {
        if (*buffer) backend::destroy_graphics_buffer(*buffer);
        *buffer = nullptr;
    }
    // Zero capacities make the next ensure_capacity create fresh buffers.
    mSlotCapacity = 0;
    mEntryCapacity = 0;
    mValid = false;
    mAwaitingTotal = false;
    mAwaitingSort = false;
}

uint32_t ShadowGridPass::grid_light(RenderingScene& scene) {
    const Vector<GpuLight>& lights = scene.lights().lights();
    for (uint32_t i = 0; i < lights.size(); ++i) {
        const GpuLight& light = lights[i];
        const float3& d = light.direction;
        // The light must be directional and cast shadows, and its direction must not be zero;
        // lights with a zero direction are skipped.
        if (gpu_light::get_type(light) == ELightType::Directional && gpu_light::get_shadow(light) && d.x * d.x + d.y * d.y + d.z * d.z > 0.0f)
            return i;
    }
    return kShadowGridNoLight;
}

bool ShadowGridPass::same(const Key& a, const Key& b) {
    // The light record is compared byte by byte, so any change in it forces a rebuild.
    return a.scene == b.scene && a.drawInputs == b.drawInputs && a.instances == b.instances &&
           a.topBuilds == b.topBuilds && a.light == b.light && std::memcmp(&a.record, &b.record, sizeof(GpuLight)) == 0;
}

uint64_t ShadowGridPass::entry_limit() const {
    // For example, a 128 MiB binding limit allows 16,777,216 entries; the result is the smaller of
    // that and the set limit.
    const uint64_t binding = mMaxBindingBytes / kEntryBytes;
    return mEntryLimit < binding ? mEntryLimit : binding;
}

bool ShadowGridPass::ensure_capacity(uint32_t slots, uint64_t entries) {
    // Entries beyond the limit are not made room for; an overflow is then reported through the
    // total.
    if (entries > entry_limit()) entries = entry_limit();
    // The ray queries serve such scenes.
    if (kTriangleBytes * slots > mMaxBindingBytes || entries == 0) return false;
    // Buffers only ever grow; a smaller request keeps the larger ones.
    if (slots <= mSlotCapacity && entries <= mEntryCapacity) return true;
    GraphicsBuffer* triangles = mTriangles;
    if (slots > mSlotCapacity)
        triangles = backend::create_graphics_buffer(mDevice, kTriangleBytes * slots, 16, EGraphicsBufferType::GPU,
                                                    EGraphicsBufferFlags::None, "Shadow Grid Triangles");
    GraphicsBuffer* list = mEntries;
    if (entries > mEntryCapacity)
        list = backend::create_graphics_buffer(mDevice, kEntryBytes * entries, 8, EGraphicsBufferType::GPU,
                                               EGraphicsBufferFlags::None, "Shadow Grid Entries");
    // On failure, only the newly created buffers are freed; the old buffers and their capacities
    // stay in place.
    if (!triangles || !list) {
        if (triangles && triangles != mTriangles) backend::destroy_graphics_buffer(triangles);
        if (list && list != mEntries) backend::destroy_graphics_buffer(list);
        QEL_LOG_ERROR(kTag, "No room for the shadow grid of %u triangles; shadows take ray queries.", slots);
        return false;
    }
    // Each buffer is swapped in together with its capacity, and only once both allocations have
    // succeeded.
    if (triangles != mTriangles) {
        backend::destroy_graphics_buffer(mTriangles);
        mTriangles = triangles;
        mSlotCapacity = slots;
    }
    if (list != mEntries) {
        backend::destroy_graphics_buffer(mEntries);
        mEntries = list;
        mEntryCapacity = entries;
    }
    return true;
}

void ShadowGridPass::record_stage(RenderingScene& scene, CommandBuffer* cmd, uint32_t stage, uint32_t light,
                                  uint32_t slots, uint32_t groups) {
    PassResources(EShaderStages::Compute)
        .scene_reads(scene)
        .storage_read(scene.lights().light_buffer())
        .storage_write(mCells)
        .storage_write(mTriangles)
        .storage_write(mEntries)
        .storage_write(mTotal)
        .declare(cmd);
    // The shader is given the smaller of the room made and the current limit, clamped to 32 bits.
    // A limit lowered below mEntryCapacity therefore keeps a rebuild within it.
    uint64_t room = mEntryCapacity < entry_limit() ? mEntryCapacity : entry_limit();
    const uint32_t capacity = room > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(room);
    // The four constants are the stage, the light, the slot count and the capacity; the other
    // twelve words are zero.
    const uint32_t constants[16] = {stage, light, slots, capacity};
    backend::cmdb_set_compute_shader_constants(cmd, mProgram, constants);
    backend::cmdb_set_compute_shader_buffer(cmd, mProgram, "_VertexBuffer", scene.vertex_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, mProgram, "_MeshletBuffer", scene.meshlet_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, mProgram, "_InstanceBuffer", scene.instance_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, mProgram, "_EntityBuffer", scene.entity_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, mProgram, "_LightBuffer", scene.lights().light_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, mProgram, "_ShadowGridCellsRW", mCells);
    backend::cmdb_set_compute_shader_buffer(cmd, mProgram, "_ShadowGridTrianglesRW", mTriangles);
    backend::cmdb_set_compute_shader_buffer(cmd, mProgram, "_ShadowGridEntriesRW", mEntries);
    backend::cmdb_set_compute_shader_buffer(cmd, mProgram, "_ShadowGridTotalRW", mTotal);
    backend::cmdb_dispatch(cmd, mProgram, groups, 1, 1, true);
}

bool ShadowGridPass::update(RenderingScene& scene, CommandBuffer* cmd) {
    if (!mProgram || !mCells || !cmd) return false;
    Key key;
    key.scene = &scene;
    key.drawInputs = scene.draw_inputs();
    key.instances = scene.instance_count();
    key.topBuilds = scene.rtas().top_builds();
    key.light = grid_light(scene);
    if (key.light != kShadowGridNoLight) key.record = scene.lights().lights()[key.light];
    // The last build's submission has run by now: if its lists did not fit,
    // make room for them and build again.
    uint64_t needed = 0;
    // The total is read once per build, on the first update after it.
    if (mAwaitingTotal) {
        mAwaitingTotal = false;
        if (const void* total = backend::map_buffer(mTotal)) {
            uint32_t entries = 0;
            std::memcpy(&entries, total, 4);
            backend::unmap_buffer(mTotal);
            if (entries > mEntryCapacity && mEntryCapacity < entry_limit()) {
                // Grows by a quarter over the count: 100,000 entries needed asks for 125,000. This
                // happens only while the limit has not been reached.
                needed = entries + entries / 4;
                mValid = false;
            }
        } else {
            // Whether the lists fitted is unknown: they are built again, and
            // their total read after that build.
            QEL_LOG_ERROR(kTag, "The shadow grid's entry total could not be read; the grid is built again.");
            mValid = false;
        }
    }
    if (mValid && same(key, mKey)) {
        // Reused: sort its lists once, for the rays' early stop.
        if (mAwaitingSort) {
            mAwaitingSort = false;
            // Stage 5 sorts the lists, one invocation per cell.
            record_stage(scene, cmd, 5, key.light, uint32_t(uint64_t(key.instances) * kMeshletTriangleCount),
                         groups_of(kShadowGridCellCount));
        }
        return key.light != kShadowGridNoLight;
    }
    mAwaitingSort = false;
    mValid = false;
    // A refused stage leaves the grid unwritten: it is built again next time.
    const uint32_t refused = backend::get_refused_work_count(cmd);
    const uint64_t slots = uint64_t(key.instances) * kMeshletTriangleCount;
    // For example, 10,000 slots ask for 16 × 10,000 + 65,536 = 225,536 entries.
    uint64_t entries = kEntriesPerSlot * slots + kMinEntries;
    // A larger need read back from an overflow takes priority.
    if (needed > entries) entries = needed;
    const bool buildable = key.light != kShadowGridNoLight && slots > 0 && slots <= 0xFFFFFFFFull &&
                           scene.vertex_buffer() && scene.lights().light_buffer() &&
                           ensure_capacity(uint32_t(slots), entries);
    if (!buildable) {
        // A header that names no light: the shading keeps its ray queries.
        if (scene.vertex_buffer() && scene.lights().light_buffer())
            record_stage(scene, cmd, 0, kShadowGridNoLight, 0, 1);
        else
            return false;
        mKey = key;
        // The fallback is stored as valid, so an unchanged scene does not record the header again;
        // if the stage was refused, it is recorded again next time.
        mValid = backend::get_refused_work_count(cmd) == refused;
        return false;
    }
    const uint32_t n = uint32_t(slots);
    // Stage 0 spans the clear invocations, stages 1, 2 and 4 span one invocation per slot, and
    // stage 3 runs as a single group, in this order.
    record_stage(scene, cmd, 0, key.light, n, groups_of(kShadowGridClearInvocations));
    record_stage(scene, cmd, 1, key.light, n, groups_of(n));
    record_stage(scene, cmd, 2, key.light, n, groups_of(n));
    record_stage(scene, cmd, 3, key.light, n, 1);
    record_stage(scene, cmd, 4, key.light, n, groups_of(n));
    // If any stage was refused, mValid stays false and the next update builds again.
    if (backend::get_refused_work_count(cmd) != refused) return false;
    mKey = key;
    mValid = true;
    // The next update reads the total, and the first reuse sorts the lists.
    mAwaitingTotal = true;
    mAwaitingSort = true;
    ++mBuilds;
    return true;
}

}  // namespace qel

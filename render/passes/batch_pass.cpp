/*
 * Sorts the scene's instances into draw batches with four library programs in a row, starting at
 * kFirstProgram. init or reload loads them, and execute needs all four. Each execute takes a
 * scratch classification buffer from the transient pool. It records, in order, one group over the
 * scratch, then one group per 32 instances, then one group over the scratch, then one group per 32
 * instances again. Each step declares what it reads and writes, which places the barriers between
 * the steps.
 */
#include "render/passes/batch_pass.h"

#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "render/global_resources.h"
#include "render/passes/pass_resources.h"
#include "render/scene/rendering_scene.h"
#include "render/transient_pool.h"

namespace qel {

bool BatchPass::init(VulkanDevice* device) {
    mDevice = device;
    reload();
    return true;
}

void BatchPass::reload() {
    release();
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    // Without a library or device every slot stays null, and execute then returns false.
    if (!library || !mDevice) return;
    for (uint32_t i = 0; i < kProgramCount; ++i) {
        const ShaderCode* code = library->get_shader(kFirstProgram + i);
        // A missing shader leaves only its own slot null.
        mPrograms[i] = code ? backend::create_compute_shader(mDevice, code) : nullptr;
    }
}

void BatchPass::release() {
    for (ComputeShader*& program : mPrograms) {
        if (program) backend::destroy_compute_shader(program);
        program = nullptr;
    }
}

bool BatchPass::execute(const BatchPassArgs& args) {
    const uint32_t n = args.scene ? args.scene->instance_count() : 0;
    // Nothing is recorded, and the caller's buffers keep what they held.
    if (n == 0) return true;  // nothing to sort
    if (!args.cmd || !args.pool || !args.globals || !args.batchArguments || !args.batchIndirection) return false;
    for (ComputeShader* program : mPrograms)
        if (!program) return false;
    // For n = 100: group_count is 4, so the scratch takes 16 * 4 + 16 = 80 bytes.
    ScopedTransient classification = acquire_scoped_buffer(*args.pool, classification_bytes(n), 4, 0, 0);
    if (!classification.valid()) return false;  // the pool reported it
    CommandBuffer* cmd = args.cmd;
    GraphicsBuffer* scratch = classification.buffer();
    ConstantBuffer* globals = args.globals->mGlobalConstants;
    GraphicsBuffer* instances = args.scene->instance_buffer();
    // Used by the two per-instance dispatches; for example, 33 instances give (33 + 31) >> 5 = 2
    // groups.
    const uint32_t groups = group_count(n);

    // Each program states what it reads and writes; the barriers between them
    // (and before the draws that read the two results) follow from that.
    GraphicsBuffer* drawArgs = args.batchArguments;
    GraphicsBuffer* indirection = args.batchIndirection;
    // The first program sees only the scratch and runs a single group before any other program
    // reads it.
    PassResources(EShaderStages::Compute).storage_write(scratch).declare(cmd);
    backend::cmdb_set_compute_shader_buffer(cmd, mPrograms[0], "_ClassificationBufferRW", scratch);
    backend::cmdb_dispatch(cmd, mPrograms[0], 1, 1, 1, true);

    // The second program reads the instances and writes the scratch, one group per 32 instances.
    PassResources(EShaderStages::Compute).storage_read(instances).storage_write(scratch).declare(cmd);
    backend::cmdb_set_compute_shader_cbuffer(cmd, mPrograms[1], "_GlobalCB", globals);
    backend::cmdb_set_compute_shader_buffer(cmd, mPrograms[1], "_InstanceBuffer", instances);
    backend::cmdb_set_compute_shader_buffer(cmd, mPrograms[1], "_ClassificationBufferRW", scratch);
    backend::cmdb_dispatch(cmd, mPrograms[1], groups, 1, 1, true);

    // Programs 28 and 29 each write both caller buffers.
    PassResources(EShaderStages::Compute).storage_read(scratch).storage_write(drawArgs).storage_write(indirection).declare(cmd);
    // The third program runs as a single group.
    backend::cmdb_set_compute_shader_buffer(cmd, mPrograms[2], "_ClassificationBufferRW", scratch);
    backend::cmdb_set_compute_shader_buffer(cmd, mPrograms[2], "_IndDrawBuffRW", drawArgs);
    backend::cmdb_set_compute_shader_buffer(cmd, mPrograms[2], "_IndirectionBufferRW", indirection);
    backend::cmdb_dispatch(cmd, mPrograms[2], 1, 1, 1, true);

    // The last program reads the instances and the scratch again, one group per 32 instances.
    PassResources(EShaderStages::Compute)
        .storage_read(instances)
        .storage_read(scratch)
        .storage_write(indirection)
        .storage_write(drawArgs)
        .declare(cmd);
    backend::cmdb_set_compute_shader_cbuffer(cmd, mPrograms[3], "_GlobalCB", globals);
    backend::cmdb_set_compute_shader_buffer(cmd, mPrograms[3], "_InstanceBuffer", instances);
    backend::cmdb_set_compute_shader_buffer(cmd, mPrograms[3], "_ClassificationBufferRW", scratch);
    backend::cmdb_set_compute_shader_buffer(cmd, mPrograms[3], "_IndirectionBufferRW", indirection);
    backend::cmdb_set_compute_shader_buffer(cmd, mPrograms[3], "_IndDrawBuffRW", drawArgs);
    backend::cmdb_dispatch(cmd, mPrograms[3], groups, 1, 1, true);
    return true;
}

}  // namespace qel

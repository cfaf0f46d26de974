#include "render/passes/gpu_radix_sort.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "processing/pipeline_release.h"
#include "render/passes/pass_programs.h"
#include "render/passes/pass_resources.h"
#include "render/transient_pool.h"

namespace qel {

namespace {
constexpr const char* kTag = "GpuRadixSort";
constexpr uint32_t kRadix = 256;
constexpr uint32_t kPasses = 4;
}  // namespace

bool GpuRadixSort::init(VulkanDevice* dev) {
    release();
    device = dev;
    if (!device) return false;
    for (uint32_t i = 0; i < 4; ++i) programs[i] = create_library_compute_shader(device, kInitProgram + i);
    return programs[0] && programs[1] && programs[2] && programs[3];
}

void GpuRadixSort::release() {
    for (ComputeShader*& program : programs) release_compute_shader(&program);
}

bool GpuRadixSort::sort(const RadixSortArgs& args) {
    if (!args.pool || !args.commandBuffer || !args.keys || !args.payload) return false;
    if (args.count == 0) return true;
    for (ComputeShader* program : programs)
        if (!program) return false;
    const uint64_t partitions = partition_count(args.count);
    if (partitions > kMaxPartitions) {
        QEL_LOG_ERROR(kTag, "Cannot sort %u keys: at most %u partitions of %u keys fit one dispatch.", args.count,
                      kMaxPartitions, kPartitionSize);
        return false;
    }
    const uint32_t n = args.count, p = uint32_t(partitions);
    TransientPool& pool = *args.pool;
    const uint32_t gpu = uint32_t(EGraphicsBufferType::GPU);
    ScopedTransient altKeys = acquire_scoped_buffer(pool, 4 * n, 4, 0, gpu);
    ScopedTransient altPayload = acquire_scoped_buffer(pool, 4 * n, 4, 0, gpu);
    ScopedTransient passHist = acquire_scoped_buffer(pool, 4 * kRadix * p, 4, 0, gpu);
    ScopedTransient globalHist = acquire_scoped_buffer(pool, 4 * kRadix * kPasses, 4, 0, gpu);
    if (!altKeys.valid() || !altPayload.valid() || !passHist.valid() || !globalHist.valid()) {
        QEL_LOG_ERROR(kTag, "The transient pool has no buffers left for the sort.");
        return false;
    }
    CommandBuffer* cmd = args.commandBuffer;
    ComputeShader* init = programs[0];
    ComputeShader* upsweep = programs[1];
    ComputeShader* scan = programs[2];
    ComputeShader* downsweep = programs[3];

    PassResources(EShaderStages::Compute).storage_write(globalHist.buffer()).declare(cmd);
    backend::cmdb_set_compute_shader_buffer(cmd, init, "b_globalHist", globalHist.buffer());
    backend::cmdb_dispatch(cmd, init, 1, 1, 1, true);

    GraphicsBuffer* srcKeys = args.keys;
    GraphicsBuffer* srcPayload = args.payload;
    GraphicsBuffer* dstKeys = altKeys.buffer();
    GraphicsBuffer* dstPayload = altPayload.buffer();
    for (uint32_t shift = 0; shift < 32; shift += 8) {
        const uint32_t constants[16] = {n, p, shift};

        PassResources(EShaderStages::Compute)
            .storage_read(srcKeys)
            .storage_write(passHist.buffer())
            .storage_write(globalHist.buffer())
            .declare(cmd);
        backend::cmdb_set_compute_shader_constants(cmd, upsweep, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, upsweep, "b_sort", srcKeys);
        backend::cmdb_set_compute_shader_buffer(cmd, upsweep, "b_passHist", passHist.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, upsweep, "b_globalHist", globalHist.buffer());
        backend::cmdb_dispatch(cmd, upsweep, p, 1, 1, true);

        PassResources(EShaderStages::Compute).storage_write(passHist.buffer()).declare(cmd);
        backend::cmdb_set_compute_shader_constants(cmd, scan, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, scan, "b_passHist", passHist.buffer());
        backend::cmdb_dispatch(cmd, scan, kRadix, 1, 1, true);

        PassResources(EShaderStages::Compute)
            .storage_read(passHist.buffer())
            .storage_read(globalHist.buffer())
            .storage_read(srcKeys)
            .storage_read(srcPayload)
            .storage_write(dstKeys)
            .storage_write(dstPayload)
            .declare(cmd);
        backend::cmdb_set_compute_shader_constants(cmd, downsweep, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, downsweep, "b_passHist", passHist.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, downsweep, "b_globalHist", globalHist.buffer());
        backend::cmdb_set_compute_shader_buffer(cmd, downsweep, "b_sort", srcKeys);
        backend::cmdb_set_compute_shader_buffer(cmd, downsweep, "b_sortPayload", srcPayload);
        backend::cmdb_set_compute_shader_buffer(cmd, downsweep, "b_alt", dstKeys);
        backend::cmdb_set_compute_shader_buffer(cmd, downsweep, "b_altPayload", dstPayload);
        backend::cmdb_dispatch(cmd, downsweep, p, 1, 1, true);

        std::swap(srcKeys, dstKeys);
        std::swap(srcPayload, dstPayload);
    }
    return true;
}

}  // namespace qel

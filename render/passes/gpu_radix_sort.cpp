/*
 * Builds and records a four-program radix sort: init loads programs 70 to 73, prepare checks a
 * count and takes its scratch from the pool, and record writes the dispatches using that scratch.
 * sort runs prepare then record and logs a refusal. record must get scratch that prepare gave for
 * the same count, since it derives the partition count again from args.count. Each of the four
 * 8-bit passes runs upsweep, scan and downsweep, reading one key and payload pair and writing the
 * other, then swaps the pair.
 */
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
    // Releasing first lets init run again without leaking programs; with no device it returns
    // false and creates nothing.
    release();
    device = dev;
    if (!device) return false;
    // Slots 0 to 3 hold init, upsweep, scan and downsweep, in the order record names them.
    for (uint32_t i = 0; i < 4; ++i) programs[i] = create_library_compute_shader(device, kInitProgram + i);
    return programs[0] && programs[1] && programs[2] && programs[3];
}

void GpuRadixSort::release() {
    for (ComputeShader*& program : programs) release_compute_shader(&program);
}

const char* radix_sort_refusal_text(ERadixSortRefusal refusal) {
    switch (refusal) {
        case ERadixSortRefusal::None: return "nothing is wrong";
        case ERadixSortRefusal::NoPrograms: return "the sort's programs are missing";
        case ERadixSortRefusal::TooManyKeys: return "at most 65535 partitions of 3840 keys fit one dispatch";
        case ERadixSortRefusal::NoScratch: return "the transient pool has no buffers left for the sort";
    }
    // Reached only for a value outside the enum.
    return "unknown";
}
static_assert(GpuRadixSort::kMaxPartitions == 65535 && GpuRadixSort::kPartitionSize == 3840,
              "the refusal text names both");

ERadixSortRefusal GpuRadixSort::prepare(TransientPool& pool, uint32_t count, RadixSortScratch& scratch) const {
    for (ComputeShader* program : programs)
        if (!program) return ERadixSortRefusal::NoPrograms;
    // Computed in 64 bits so a count near 2^32 cannot wrap: 4294967295 keys give 1118482
    // partitions, which is refused; the most accepted is 65535 x 3840 = 251654400 keys.
    const uint64_t partitions = partition_count(count);
    if (partitions > kMaxPartitions) return ERadixSortRefusal::TooManyKeys;
    const uint32_t n = count, p = uint32_t(partitions);
    const uint32_t gpu = uint32_t(EGraphicsBufferType::GPU);
    // The alternate pair matches the caller's keys and payload; the pass histogram holds 256
    // counters per partition and the global one 256 per pass, so 10000 keys (3 partitions) take
    // 3072 and 4096 bytes.
    scratch.altKeys = acquire_scoped_buffer(pool, 4 * n, 4, 0, gpu);
    scratch.altPayload = acquire_scoped_buffer(pool, 4 * n, 4, 0, gpu);
    scratch.passHist = acquire_scoped_buffer(pool, 4 * kRadix * p, 4, 0, gpu);
    scratch.globalHist = acquire_scoped_buffer(pool, 4 * kRadix * kPasses, 4, 0, gpu);
    if (!scratch.altKeys.valid() || !scratch.altPayload.valid() || !scratch.passHist.valid() ||
        !scratch.globalHist.valid()) {
        // Dropping the whole scratch gives back whatever was already taken, so a refusal holds no
        // pooled buffer.
        scratch = RadixSortScratch();
        return ERadixSortRefusal::NoScratch;
    }
    return ERadixSortRefusal::None;
}

bool GpuRadixSort::sort(const RadixSortArgs& args) {
    if (!args.pool || !args.commandBuffer || !args.keys || !args.payload) return false;
    // Zero keys are sorted by doing nothing, before prepare takes any scratch.
    if (args.count == 0) return true;
    RadixSortScratch scratch;
    const ERadixSortRefusal refusal = prepare(*args.pool, args.count, scratch);
    if (refusal != ERadixSortRefusal::None) {
        QEL_LOG_ERROR(kTag, "Cannot sort %u keys: %s.", args.count, radix_sort_refusal_text(refusal));
        return false;
    }
    record(args, scratch);
    return true;
}

void GpuRadixSort::record(const RadixSortArgs& args, const RadixSortScratch& scratch) const {
    const uint32_t n = args.count, p = uint32_t(partition_count(n));
    const ScopedTransient& altKeys = scratch.altKeys;
    const ScopedTransient& altPayload = scratch.altPayload;
    const ScopedTransient& passHist = scratch.passHist;
    const ScopedTransient& globalHist = scratch.globalHist;
    CommandBuffer* cmd = args.commandBuffer;
    ComputeShader* init = programs[0];
    ComputeShader* upsweep = programs[1];
    ComputeShader* scan = programs[2];
    ComputeShader* downsweep = programs[3];

    // Recorded once, before the passes, because all four upsweeps write into the same global
    // histogram buffer.
    PassResources(EShaderStages::Compute).storage_write(globalHist.buffer()).declare(cmd);
    backend::cmdb_set_compute_shader_buffer(cmd, init, "b_globalHist", globalHist.buffer());
    backend::cmdb_dispatch(cmd, init, 1, 1, 1, true);

    GraphicsBuffer* srcKeys = args.keys;
    GraphicsBuffer* srcPayload = args.payload;
    GraphicsBuffer* dstKeys = altKeys.buffer();
    GraphicsBuffer* dstPayload = altPayload.buffer();
    // Shifts 0, 8, 16 and 24 select the digit; with an even number of passes, pass 0 writes the
    // alternate pair, pass 1 the caller's, and pass 3 leaves the sorted result in the caller's
    // buffers.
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
        // One group per partition of 3840 keys.
        backend::cmdb_dispatch(cmd, upsweep, p, 1, 1, true);

        PassResources(EShaderStages::Compute).storage_write(passHist.buffer()).declare(cmd);
        backend::cmdb_set_compute_shader_constants(cmd, scan, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, scan, "b_passHist", passHist.buffer());
        // kRadix groups run over the pass histogram, which the downsweep then reads with the
        // global histogram.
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

        // Swapping makes this pass's output the next pass's input.
        std::swap(srcKeys, dstKeys);
        std::swap(srcPayload, dstPayload);
    }
}

}  // namespace qel

/*
 * Runs image-based-lighting jobs on the GPU and reads their results back into CPU assets.
 * convert_environment_map turns a 2D or cube source into a square RGBA16_Float radiance chain.
 * generate_env_map_cdf builds a distribution table from that chain; convolve_env_map and
 * project_env_map_sh take the chain with that table and produce a prefiltered chain and a
 * harmonics block. Every job shares the queue, the command buffer, the programs, mCellTotals and
 * mLdbn that init makes, so init must come first. Each job calls ready(), makes its own resources
 * in a JobResources, marks its readback, records, runs submit_and_wait, checks mDeviceRefused and
 * copies out only what a check accepts.
 */
#include "processing/texture_processor.h"

#include <cmath>
#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "processing/pipeline_release.h"
#include "processing/texture_mips.h"
#include "shaders/env_map_layout.h"

namespace qel {

namespace {

constexpr const char* kTag = "TextureProcessor";
// Half-precision 1.0: the check functions require it in each written texel's alpha and at the last
// entry of each distribution row.
constexpr uint16_t kHalfOne = 0x3C00;
// Read-back buffers are filled with this before a job: all-ones halves are NaN.
constexpr uint8_t kUnwrittenByte = 0xFF;

// Size of a square level, clamped to 1: width 32 gives 16 at level 1, and both level 5 and level 7
// give 1.
uint32_t level_size(uint32_t width, uint32_t level) {
    const uint32_t size = width >> level;
    return size ? size : 1u;
}

// Rounds up: div_up(100, 8) is 13 groups, enough to cover 100 texels in steps of 8.
uint32_t div_up(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// A chain may repeat its 1 x 1 level (7 levels of a 32-wide map); the GPU
// texture takes the levels a full chain has, the first ones of the bytes.
uint32_t gpu_mips(const TextureAsset& t) {
    // Counts levels until the shift empties the width: width 32 stops at full = 6 (32, 16, 8, 4,
    // 2, 1), so a 7-level chain is given 6. Only the width is used, as radiance maps are square.
    uint32_t full = 1;
    while ((t.width >> full) != 0) ++full;
    return t.mips < full ? t.mips : full;
}

// Linear wrap sampling; maxLod bounds the levels a program may read (15 for the conversion's
// one-level texture, 7 for the radiance chains).
SamplerDesc job_sampler(uint8_t maxLod) {
    SamplerDesc desc;
    desc.filter = ESamplerFilter::Linear;
    desc.addressU = desc.addressV = desc.addressW = ESamplerAddressMode::Wrap;
    desc.maxAnisotropy = 1;
    desc.minLod = 0;
    desc.maxLod = maxLod;
    desc.borderColor = float4(0.0f, 0.0f, 0.0f, 1.0f);
    return desc;
}

// The formats convert_environment_map accepts as its source.
bool is_source_format(ETextureFormat format) {
    return format == ETextureFormat::RGBA8 || format == ETextureFormat::RGBA8_SRGB ||
           format == ETextureFormat::RGBA16_Float || format == ETextureFormat::RGBA32_Float;
}

// A square RGBA16_Float Tex2D whose bytes hold exactly its mip chain.
bool is_radiance_map(const TextureAsset& t) {
    // The byte-size test means every job can upload the bytes whole and trust that each level sits
    // where mip_chain_byte_size puts it.
    return t.format == ETextureFormat::RGBA16_Float && t.dimension == ETextureDimension::Tex2D && t.width != 0 &&
           t.width == t.height && t.width <= TextureProcessor::kMaxWidth && t.depthOrLayers == 1 && t.mips >= 1 &&
           t.mips <= 16 && t.bytes.size() == mip_chain_byte_size(t.width, t.mips);
}

// The index counts halves, not bytes; memcpy reads it at any alignment.
uint16_t half_at(const uint8_t* bytes, uint64_t index) {
    uint16_t h;
    std::memcpy(&h, bytes + 2 * index, 2);
    return h;
}

// Resources a job makes; all destroyed when it ends, whatever happened.
struct JobResources {
    // Whatever is non-null here at scope exit is destroyed, so each early return in a job frees
    // what was made.
    Texture* texture = nullptr;
    Sampler* sampler = nullptr;
    // Room for six buffers; the jobs here make at most five.
    GraphicsBuffer* buffers[6] = {};
    uint32_t bufferCount = 0;

    GraphicsBuffer* buffer(VulkanDevice* device, uint64_t size, uint32_t stride, EGraphicsBufferType type,
                           const char* name) {
        GraphicsBuffer* b = backend::create_graphics_buffer(device, size, stride, type, EGraphicsBufferFlags::None, name);
        // Stored even when null, so made() sees the failure and the destructor skips it.
        buffers[bufferCount++] = b;
        return b;
    }
    // False (and logged) when the device could not make one of them: nothing
    // may be recorded on a resource without memory.
    bool made(const char* jobName, bool sampled = true) const {
        // The distribution job makes no sampler and passes sampled = false.
        bool ok = texture && (sampler || !sampled);
        for (uint32_t i = 0; i < bufferCount; ++i) ok = ok && buffers[i];
        if (!ok) QEL_LOG_ERROR(kTag, "%s: the device could not make the job's texture and buffers.", jobName);
        return ok;
    }
    ~JobResources() {
        for (uint32_t i = 0; i < bufferCount; ++i)
            if (buffers[i]) backend::destroy_graphics_buffer(buffers[i]);
        if (sampler) backend::destroy_sampler(sampler);
        if (texture) backend::destroy_texture(texture);
    }
};

// Fills the readback with 0xFF so the checks can tell unwritten bytes: 0xFFFF is a NaN half, never
// kHalfOne, so a job whose GPU work did not write fails its check instead of returning stale
// bytes.
bool mark_unwritten(GraphicsBuffer* readback, uint64_t size) {
    void* mapped = backend::map_buffer(readback);
    if (!mapped) return false;
    std::memset(mapped, kUnwrittenByte, size);
    backend::unmap_buffer(readback);
    return true;
}

}  // namespace

// The shader library index for each program slot, read in slot order by init.
const uint32_t TextureProcessor::kProgramIndex[ProgramCount] = {2, 1, 3, 6, 7, 4, 5};

// 8 bytes per RGBA16_Float texel over square levels: width 4 with 3 mips is 16 + 4 + 1 = 21
// texels, 168 bytes.
uint64_t mip_chain_byte_size(uint32_t width, uint32_t mips) {
    uint64_t texels = 0;
    for (uint32_t i = 0; i < mips; ++i) texels += uint64_t(level_size(width, i)) * level_size(width, i);
    return texels * 8;
}

// Picks the level whose width is 128 or just above it: the truncated log2 of the width minus 7,
// clamped to [0, mips - 1]. Width 1024 gives 3, width 1000 gives 9 - 7 = 2, width 64 gives 0; with
// mips 2 a result of 3 becomes 1.
uint32_t env_map_cdf_level(uint32_t width, uint32_t mips) {
    if (width == 0 || mips == 0) return 0;
    const int32_t wanted = static_cast<int32_t>(std::log2f(static_cast<float>(width))) -
                           static_cast<int32_t>(std::log2f(128.0f));
    const uint32_t level = wanted > 0 ? static_cast<uint32_t>(wanted) : 0u;
    return level < mips - 1 ? level : mips - 1;
}

// Each texel's fourth half must be 1.0, so one texel left at the 0xFF mark fails the whole chain.
bool is_written_chain(const uint8_t* bytes, uint64_t size) {
    if (!bytes || size == 0 || size % 8 != 0) return false;
    for (uint64_t texel = 0; texel < size / 8; ++texel)
        if (half_at(bytes, texel * 4 + 3) != kHalfOne) return false;
    return true;
}

// Checks the last entry of every conditional row and of the marginal row. The env_map word offsets
// are doubled to index halves.
bool is_written_distribution(const uint8_t* bytes, uint64_t size) {
    using namespace env_map;
    if (!bytes || size != TextureProcessor::kDistributionBytes) return false;
    const uint32_t grid = kDistributionGrid;
    for (uint32_t row = 0; row < grid; ++row)
        if (half_at(bytes, 2 * kConditionalWord + row * grid + grid - 1) != kHalfOne) return false;
    return half_at(bytes, 2 * kMarginalWord + grid - 1) == kHalfOne;
}

// Harmonics may hold any finite value, so only a NaN (all exponent bits set, mantissa non-zero)
// counts as unwritten; the 0xFFFF mark is such a NaN.
bool is_written_harmonics(const uint8_t* bytes, uint64_t size) {
    if (!bytes || size != TextureProcessor::kHarmonicsBytes) return false;
    for (uint64_t i = 0; i < size / 2; ++i) {
        const uint16_t h = half_at(bytes, i);
        if ((h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0) return false;  // NaN
    }
    return true;
}

TextureProcessor::TextureProcessor(Allocator* allocator) : mAllocator(allocator), mLdbn(allocator) {}

TextureProcessor::~TextureProcessor() = default;

// A null device leaves the processor incomplete, so ready() rejects every job. A missing library
// or shader leaves its program slot null with the same effect.
void TextureProcessor::init(VulkanDevice* device, const char* resourcesPath) {
    if (!device) return;
    mDevice = device;
    mQueue = backend::request_command_queue(device, ECommandBufferType::Graphics, 0);
    if (!mQueue) QEL_ASSERT_MSG("TextureProcessor: Failed to request command queue 0.");
    mCmd = backend::create_command_buffer(device, ECommandBufferType::Graphics);
    if (!mCmd) QEL_ASSERT_MSG("TextureProcessor: Failed to create command buffer.");
    // The LDBN upload records on mCmd and submits on mQueue, so both must exist before it.
    mLdbn.init(device, resourcesPath);
    mLdbn.upload(mQueue, mCmd);
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    for (uint32_t i = 0; i < ProgramCount && library; ++i) {
        const ShaderCode* code = library->get_shader(kProgramIndex[i]);
        mPrograms[i] = code ? backend::create_compute_shader(device, code) : nullptr;
    }
    mCellTotals = backend::create_graphics_buffer(device, kCellTotalsBytes, 4, EGraphicsBufferType::GPU,
                                                  EGraphicsBufferFlags::None, "Cell Totals");
}

// Does nothing without a device. Clearing the pointers lets complete() report false afterwards and
// makes a second call return at once.
void TextureProcessor::shutdown() {
    if (!mDevice) return;
    for (ComputeShader*& program : mPrograms) release_compute_shader(&program);
    mLdbn.release();
    if (mCellTotals) backend::destroy_graphics_buffer(mCellTotals);
    if (mCmd) backend::destroy_command_buffer(mCmd);
    mCellTotals = nullptr;
    mCmd = nullptr;
    mQueue = nullptr;
    mDevice = nullptr;
}

bool TextureProcessor::complete() const {
    // Every shared piece a job relies on, including the LDBN buffers the convolution binds.
    bool ok = mDevice && mQueue && mCmd && mCellTotals && mLdbn.uploaded();
    for (ComputeShader* program : mPrograms) ok = ok && program;
    return ok;
}

bool TextureProcessor::ready(const char* job) {
    // Cleared at the start of each job, so a refusal left from an earlier job cannot fail this
    // one.
    mDeviceRefused = false;
    const bool ok = complete();
    if (!ok)
        QEL_LOG_ERROR(kTag, "%s: the processor has no device or no programs, or its shared buffers were not made.",
                      job);
    return ok;
}

bool TextureProcessor::refused_by_device() {
    // Returns false so a job can `return refused_by_device();`; the flag marks the failure as the
    // device's rather than bad input.
    mDeviceRefused = true;
    return false;
}

// A staging or readback buffer that did not map: the job would run on bytes
// nobody wrote. The device refused it, as when it cannot make the buffers.
bool TextureProcessor::unwritten_inputs(const char* job) {
    QEL_LOG_ERROR(kTag, "%s: the job's staging or readback buffers could not be written.", job);
    return refused_by_device();
}

// Copies the read-back bytes out when `check` accepts them.
bool TextureProcessor::read_back(const char* job, const char* what, GraphicsBuffer* readback, uint64_t size,
                                 bool (*check)(const uint8_t*, uint64_t), uint8_t* out) {
    // The check runs on the mapped bytes before any copy, so `out` is untouched when it fails.
    const uint8_t* mapped = static_cast<const uint8_t*>(backend::map_buffer(readback));
    if (!mapped) {
        QEL_LOG_ERROR(kTag, "%s: the %s could not be read back: its buffer did not map.", job, what);
        return refused_by_device();
    }
    const bool ok = check(mapped, size);
    if (ok) std::memcpy(out, mapped, size);
    backend::unmap_buffer(readback);
    // A failed check logs but leaves mDeviceRefused unset: the work ran and did not write.
    if (!ok) QEL_LOG_ERROR(kTag, "%s: the GPU did not write the %s.", job, what);
    return ok;
}

// Work that did not run leaves the readback as marked: a job checks
// device_refused() after this and fails as the device's refusal.
void TextureProcessor::submit_and_wait() {
    // The buffer is closed before submission. A failure here only sets the flag; the caller must
    // test mDeviceRefused before reading back.
    backend::close_command_buffer(mCmd);
    if (!backend::submit_command_buffer(mQueue, mCmd) || !backend::wait_command_queue(mQueue)) {
        QEL_LOG_ERROR(kTag, "The job's work did not run on the device: its submission or its wait failed.");
        refused_by_device();
    }
}

bool TextureProcessor::convert_environment_map(const TextureAsset& source, TextureAsset& radiance) {
    if (!ready("convert_environment_map")) return false;
    const bool cube = source.dimension == ETextureDimension::TexCube;
    const uint32_t layers = cube ? 6u : 1u;
    // Bytes per texel of the source format, which is 8 for RGBA16_Float.
    const uint32_t texel = source.texture_bytes_per_texel();
    // A 2D source may carry mips (only its top level is read); a cube's layers
    // must follow one another directly.
    const bool shaped = cube ? (source.width == source.height && source.depthOrLayers == 6 && source.mips == 1)
                             : (source.dimension == ETextureDimension::Tex2D && source.depthOrLayers == 1);
    // Only the top level is uploaded: a 2048 x 1024 RGBA16_Float long-lat source is 2048 * 1024 *
    // 8 = 16 MiB. A single-mip source must be exactly this size; one with mips may be longer.
    const uint64_t topBytes = uint64_t(source.width) * source.height * layers * texel;
    if (!is_source_format(source.format) || !shaped || source.width == 0 || source.height == 0 ||
        source.width > kMaxWidth || source.height > kMaxWidth || source.bytes.size() < topBytes ||
        (source.mips <= 1 && source.bytes.size() != topBytes)) {
        QEL_LOG_ERROR(kTag, "convert_environment_map: unsupported source image (%ux%u, %u layers, format %u).",
                      source.width, source.height, source.depthOrLayers, static_cast<uint32_t>(source.format));
        return false;
    }
    // The output is w x w whatever the source height, so a 2:1 long-lat map becomes a square chain
    // as wide as the source.
    const uint32_t w = source.width;
    const uint64_t chain = mip_chain_byte_size(w, kMips);
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);

    JobResources job;
    // One level with one layer per face; the upload below fills it from the staging buffer.
    job.texture = backend::create_texture(mDevice, source.dimension, w, source.height, layers, 1, ETextureFlags::None,
                                          source.format, &black, "");
    GraphicsBuffer* staging = job.buffer(mDevice, topBytes, 4, EGraphicsBufferType::Upload, "IBL Source");
    GraphicsBuffer* output = job.buffer(mDevice, chain, 8, EGraphicsBufferType::GPU, "IBL Radiance");
    GraphicsBuffer* readback = job.buffer(mDevice, chain, 8, EGraphicsBufferType::Readback, "IBL Radiance Readback");
    const SamplerDesc samplerDesc = job_sampler(15);
    job.sampler = backend::create_sampler(mDevice, &samplerDesc);
    if (!job.made("convert_environment_map")) return refused_by_device();
    // The readback is marked before any work is recorded, so bytes the GPU leaves unwritten stay
    // recognisable.
    if (!mark_unwritten(readback, chain) || !backend::set_buffer_data(staging, source.bytes.data(), topBytes, 0))
        return unwritten_inputs("convert_environment_map");

    backend::reset_command_buffer(mCmd);
    backend::cmdb_upload_texture(mCmd, staging, 0, job.texture);
    ComputeShader* convert = mPrograms[cube ? CubeToRadiance : LongLatToRadiance];
    // Padded to 16 words, the size of the constant block each job passes.
    struct {
        uint32_t width;
        float invWidth;
        uint32_t unused[14];
    } constants = {w, 1.0f / static_cast<float>(w), {}};
    backend::cmdb_set_compute_shader_constants(mCmd, convert, &constants);
    backend::cmdb_set_compute_shader_texture(mCmd, convert, cube ? "_InputTexCube" : "_InputTex2D", job.texture);
    backend::cmdb_set_compute_shader_sampler(mCmd, convert, "_LinearWrapSampler", job.sampler);
    backend::cmdb_set_compute_shader_buffer(mCmd, convert, "_OutputBufferRW", output);
    // 8 x 8 groups over the w x w top level.
    backend::cmdb_dispatch(mCmd, convert, div_up(w, 8), div_up(w, 8), 1, true);
    backend::cmdb_buffer_barrier(mCmd, output);

    ComputeShader* mipProgram = mPrograms[RadianceMips];
    uint32_t mipConstants[16] = {w};
    backend::cmdb_set_compute_shader_constants(mCmd, mipProgram, mipConstants);
    backend::cmdb_set_compute_shader_buffer(mCmd, mipProgram, "_OutputBufferRW", output);
    // Each group handles a 32-texel span of half the width: w = 1024 gives 512 / 32 = 16 groups
    // per axis; w = 1 gives 0, raised to 1.
    const uint32_t groups = ((w >> 1) + 31) >> 5;
    backend::cmdb_dispatch(mCmd, mipProgram, groups ? groups : 1, groups ? groups : 1, 1, true);
    backend::cmdb_buffer_barrier(mCmd, output);
    backend::cmdb_copy_buffer(mCmd, output, 0, readback, 0, chain);
    submit_and_wait();
    if (mDeviceRefused) return false;

    Vector<uint8_t> bytes(radiance.allocator);
    if (!bytes.resize(static_cast<uint32_t>(chain))) return false;
    if (!read_back("convert_environment_map", "radiance map", readback, chain, is_written_chain, bytes.data()))
        return false;
    // The output asset is written only after the readback passed its check, so a failed job leaves
    // `radiance` as it was.
    radiance.format = ETextureFormat::RGBA16_Float;
    radiance.dimension = ETextureDimension::Tex2D;
    radiance.width = w;
    radiance.height = w;
    radiance.depthOrLayers = 1;
    radiance.mips = kMips;
    radiance.bytes = static_cast<Vector<uint8_t>&&>(bytes);
    return true;
}

bool TextureProcessor::generate_env_map_cdf(const TextureAsset& radiance, Vector<uint8_t>& table, uint32_t* level) {
    if (!ready("generate_env_map_cdf")) return false;
    if (!is_radiance_map(radiance)) {
        QEL_LOG_ERROR(kTag, "generate_env_map_cdf: the input is not a radiance map.");
        return false;
    }
    // The level the distribution samples, passed as the first constant.
    const uint32_t L = env_map_cdf_level(radiance.width, radiance.mips);
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    JobResources job;
    // gpu_mips trims a repeated 1 x 1 level, so the texture takes only the first levels of the
    // uploaded bytes.
    job.texture = backend::create_texture(mDevice, radiance.dimension, radiance.width, radiance.height, 1, gpu_mips(radiance),
                                          ETextureFlags::None, radiance.format, &black, "");
    GraphicsBuffer* staging = job.buffer(mDevice, radiance.bytes.size(), 8, EGraphicsBufferType::Upload, "IBL Radiance");
    GraphicsBuffer* tableBuffer = job.buffer(mDevice, kDistributionBytes, 2, EGraphicsBufferType::GPU, "IBL CDF");
    GraphicsBuffer* readback = job.buffer(mDevice, kDistributionBytes, 2, EGraphicsBufferType::Readback, "IBL CDF Readback");
    // This job samples nothing, so no sampler is required.
    if (!job.made("generate_env_map_cdf", false)) return refused_by_device();
    if (!mark_unwritten(readback, kDistributionBytes) ||
        !backend::set_buffer_data(staging, radiance.bytes.data(), radiance.bytes.size(), 0))
        return unwritten_inputs("generate_env_map_cdf");

    backend::reset_command_buffer(mCmd);
    backend::cmdb_upload_texture(mCmd, staging, 0, job.texture);
    ComputeShader* rows = mPrograms[Distribution];
    uint32_t constants[16] = {L};
    backend::cmdb_set_compute_shader_constants(mCmd, rows, constants);
    backend::cmdb_set_compute_shader_texture(mCmd, rows, "_InputTexture", job.texture);
    backend::cmdb_set_compute_shader_buffer(mCmd, rows, "_CDFBufferRW", tableBuffer);
    // The shared cell-totals buffer carries per-row results from the first pass to the totals
    // pass; the barrier below orders the two.
    backend::cmdb_set_compute_shader_buffer(mCmd, rows, "_CellTotalsBufferRW", mCellTotals);
    // 64 groups on one axis, one program pass over the distribution rows.
    backend::cmdb_dispatch(mCmd, rows, 64, 1, 1, true);
    backend::cmdb_buffer_barrier(mCmd, tableBuffer);
    backend::cmdb_buffer_barrier(mCmd, mCellTotals);
    ComputeShader* totals = mPrograms[DistributionTotals];
    backend::cmdb_set_compute_shader_buffer(mCmd, totals, "_CDFBufferRW", tableBuffer);
    backend::cmdb_set_compute_shader_buffer(mCmd, totals, "_CellTotalsBufferRW", mCellTotals);
    backend::cmdb_dispatch(mCmd, totals, 1, 1, 1, true);
    backend::cmdb_buffer_barrier(mCmd, tableBuffer);
    backend::cmdb_copy_buffer(mCmd, tableBuffer, 0, readback, 0, kDistributionBytes);
    submit_and_wait();
    if (mDeviceRefused) return false;

    uint8_t bytes[kDistributionBytes];
    if (!read_back("generate_env_map_cdf", "distribution", readback, kDistributionBytes, is_written_distribution, bytes))
        return false;
    // The table is resized and filled only after the check, so on failure it keeps its old
    // contents.
    if (!table.resize(kDistributionBytes)) return false;
    std::memcpy(table.data(), bytes, kDistributionBytes);
    // `level` is optional; when given it receives the sampled level.
    if (level) *level = L;
    return true;
}

bool TextureProcessor::convolve_env_map(const TextureAsset& radiance, const Vector<uint8_t>& table,
                                        TextureAsset& prefiltered) {
    if (!ready("convolve_env_map")) return false;
    if (!is_radiance_map(radiance) || table.size() != kDistributionBytes) {
        QEL_LOG_ERROR(kTag, "convolve_env_map: the input is not a radiance map with its distribution.");
        return false;
    }
    const uint32_t w = radiance.width, h = radiance.height;
    const uint64_t chain = mip_chain_byte_size(w, kMips);
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    JobResources job;
    job.texture = backend::create_texture(mDevice, radiance.dimension, w, h, 1, gpu_mips(radiance), ETextureFlags::None,
                                          ETextureFormat::RGBA16_Float, &black, "");
    GraphicsBuffer* staging = job.buffer(mDevice, radiance.bytes.size(), 8, EGraphicsBufferType::Upload, "IBL Radiance");
    GraphicsBuffer* output = job.buffer(mDevice, chain, 8, EGraphicsBufferType::GPU, "IBL Prefiltered");
    GraphicsBuffer* readback = job.buffer(mDevice, chain, 8, EGraphicsBufferType::Readback, "IBL Prefiltered Readback");
    GraphicsBuffer* tableStaging = job.buffer(mDevice, kDistributionBytes, 2, EGraphicsBufferType::Upload, "IBL CDF Upload");
    GraphicsBuffer* tableBuffer = job.buffer(mDevice, kDistributionBytes, 2, EGraphicsBufferType::GPU, "IBL CDF");
    const SamplerDesc samplerDesc = job_sampler(7);
    job.sampler = backend::create_sampler(mDevice, &samplerDesc);
    if (!job.made("convolve_env_map")) return refused_by_device();
    if (!mark_unwritten(readback, chain) ||
        !backend::set_buffer_data(staging, radiance.bytes.data(), radiance.bytes.size(), 0) ||
        !backend::set_buffer_data(tableStaging, table.data(), kDistributionBytes, 0))
        return unwritten_inputs("convolve_env_map");

    backend::reset_command_buffer(mCmd);
    backend::cmdb_upload_texture(mCmd, staging, 0, job.texture);
    backend::cmdb_copy_buffer(mCmd, tableStaging, 0, tableBuffer, 0, kDistributionBytes);
    // Level 0 of the prefiltered chain is the radiance top level copied unchanged; only levels 1
    // and up are convolved.
    backend::cmdb_copy_buffer(mCmd, staging, 0, output, 0, uint64_t(w) * h * 8);
    backend::cmdb_buffer_barrier(mCmd, tableBuffer);
    backend::cmdb_buffer_barrier(mCmd, output);
    ComputeShader* convolve = mPrograms[Convolution];
    // Texel offset of level 1 in the output. For w = 256 it is 65536; after level 1 (128 x 128) it
    // becomes 81920.
    uint32_t first = w * h;
    for (uint32_t i = 1; i < kMips; ++i) {
        const uint32_t size = level_size(w, i);
        // Level size, level index and texel offset, so each dispatch writes only its own level.
        uint32_t constants[16] = {size, i, first};
        backend::cmdb_set_compute_shader_constants(mCmd, convolve, constants);
        backend::cmdb_set_compute_shader_texture(mCmd, convolve, "_InputTexture", job.texture);
        backend::cmdb_set_compute_shader_buffer(mCmd, convolve, "_EnvMapCDFBuffer", tableBuffer);
        backend::cmdb_set_compute_shader_sampler(mCmd, convolve, "_LinearSampler", job.sampler);
        backend::cmdb_set_compute_shader_buffer(mCmd, convolve, "_OutputH4BufferRW", output);
        backend::cmdb_set_compute_shader_buffer(mCmd, convolve, "_Rank1Buffer", mLdbn.rank1_buffer());
        backend::cmdb_set_compute_shader_buffer(mCmd, convolve, "_ScramblingKeyBuffer", mLdbn.scrambling_key_buffer(256));
        backend::cmdb_set_compute_shader_buffer(mCmd, convolve, "_LDBNOffsetBuffer", mLdbn.offsets_buffer());
        backend::cmdb_dispatch(mCmd, convolve, div_up(size, 8), div_up(size, 8), 1, true);
        // A barrier after each level orders its writes before the next dispatch and before the
        // final copy.
        backend::cmdb_buffer_barrier(mCmd, output);
        first += size * size;
    }
    backend::cmdb_copy_buffer(mCmd, output, 0, readback, 0, chain);
    submit_and_wait();
    if (mDeviceRefused) return false;

    // As in the conversion, the output asset changes only after its check passes.
    Vector<uint8_t> bytes(prefiltered.allocator);
    if (!bytes.resize(static_cast<uint32_t>(chain))) return false;
    if (!read_back("convolve_env_map", "prefiltered map", readback, chain, is_written_chain, bytes.data()))
        return false;
    prefiltered.format = ETextureFormat::RGBA16_Float;
    prefiltered.dimension = ETextureDimension::Tex2D;
    prefiltered.width = w;
    prefiltered.height = h;
    prefiltered.depthOrLayers = 1;
    prefiltered.mips = kMips;
    prefiltered.bytes = static_cast<Vector<uint8_t>&&>(bytes);
    return true;
}

bool TextureProcessor::project_env_map_sh(const TextureAsset& radiance, const Vector<uint8_t>& table,
                                          Vector<uint8_t>& harmonics) {
    if (!ready("project_env_map_sh")) return false;
    if (!is_radiance_map(radiance) || table.size() != kDistributionBytes) {
        QEL_LOG_ERROR(kTag, "project_env_map_sh: the input is not a radiance map with its distribution.");
        return false;
    }
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    JobResources job;
    job.texture = backend::create_texture(mDevice, radiance.dimension, radiance.width, radiance.height, 1, gpu_mips(radiance),
                                          ETextureFlags::None, ETextureFormat::RGBA16_Float, &black, "");
    GraphicsBuffer* staging = job.buffer(mDevice, radiance.bytes.size(), 8, EGraphicsBufferType::Upload, "IBL Radiance");
    GraphicsBuffer* tableStaging = job.buffer(mDevice, kDistributionBytes, 2, EGraphicsBufferType::Upload, "IBL CDF Upload");
    GraphicsBuffer* tableBuffer = job.buffer(mDevice, kDistributionBytes, 2, EGraphicsBufferType::GPU, "IBL CDF");
    // A stride of 6 bytes: three halves per entry.
    GraphicsBuffer* output = job.buffer(mDevice, kHarmonicsBytes, 6, EGraphicsBufferType::GPU, "IBL SH");
    GraphicsBuffer* readback = job.buffer(mDevice, kHarmonicsBytes, 6, EGraphicsBufferType::Readback, "IBL SH Readback");
    const SamplerDesc samplerDesc = job_sampler(7);
    job.sampler = backend::create_sampler(mDevice, &samplerDesc);
    if (!job.made("project_env_map_sh")) return refused_by_device();
    if (!mark_unwritten(readback, kHarmonicsBytes) ||
        !backend::set_buffer_data(staging, radiance.bytes.data(), radiance.bytes.size(), 0) ||
        !backend::set_buffer_data(tableStaging, table.data(), kDistributionBytes, 0))
        return unwritten_inputs("project_env_map_sh");

    backend::reset_command_buffer(mCmd);
    backend::cmdb_upload_texture(mCmd, staging, 0, job.texture);
    backend::cmdb_copy_buffer(mCmd, tableStaging, 0, tableBuffer, 0, kDistributionBytes);
    backend::cmdb_buffer_barrier(mCmd, tableBuffer);
    ComputeShader* project = mPrograms[Harmonics];
    backend::cmdb_set_compute_shader_texture(mCmd, project, "_InputTexture", job.texture);
    backend::cmdb_set_compute_shader_buffer(mCmd, project, "_EnvMapCDFBuffer", tableBuffer);
    backend::cmdb_set_compute_shader_sampler(mCmd, project, "_LinearSampler", job.sampler);
    backend::cmdb_set_compute_shader_buffer(mCmd, project, "_OutputH3BufferRW", output);
    // A single group projects the whole map.
    backend::cmdb_dispatch(mCmd, project, 1, 1, 1, true);
    backend::cmdb_buffer_barrier(mCmd, output);
    backend::cmdb_copy_buffer(mCmd, output, 0, readback, 0, kHarmonicsBytes);
    submit_and_wait();
    if (mDeviceRefused) return false;

    uint8_t bytes[kHarmonicsBytes];
    if (!read_back("project_env_map_sh", "harmonics", readback, kHarmonicsBytes, is_written_harmonics, bytes))
        return false;
    if (!harmonics.resize(kHarmonicsBytes)) return false;
    std::memcpy(harmonics.data(), bytes, kHarmonicsBytes);
    return true;
}

// The CPU path: it accepts only what generate_rgba8_mips accepts and makes no use of the device.
bool TextureProcessor::generate_mips(TextureAsset& texture) { return generate_rgba8_mips(texture); }

}  // namespace qel

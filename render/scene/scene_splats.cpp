/*
 * Collects the splats of a scene's loaded gaussian fields into one GPU array, plus one chunk
 * record per light field. `gather` counts the splats and checks the sizes against device limits.
 * It then makes the splat, chunk and staging buffers and writes both arrays straight into the
 * mapped staging memory. `upload` records the copies from staging into the two device buffers, so
 * it needs a `gather` before it. `release` zeroes the counts and destroys all three buffers;
 * `gather` calls it first, so each gather starts empty.
 */
#include "render/scene/scene_splats.h"

#include <cstddef>
#include <cstring>

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "core/math/half.h"
#include "core/math/matrix.h"
#include "core/math/quaternion.h"
#include "core/math/transform.h"
#include "core/math/vector_math.h"
#include "gpu/graphics_api.h"
#include "processing/gaussian_splat.h"
#include "render/scene/scene_instance.h"

namespace qel {

// The content processing record is what the GPU reads: same bytes.
static_assert(sizeof(GaussianSplat) == sizeof(GpuSplat));
// These offsets let `gather` copy each `GaussianSplat` whole into a `GpuSplat`; the `padding` slot
// lands on `chunk`, which `gather` then overwrites.
static_assert(offsetof(GaussianSplat, rotation) == offsetof(GpuSplat, rotation));
static_assert(offsetof(GaussianSplat, scale) == offsetof(GpuSplat, scale));
static_assert(offsetof(GaussianSplat, sh) == offsetof(GpuSplat, sh));
static_assert(offsetof(GaussianSplat, opacity) == offsetof(GpuSplat, opacity));
static_assert(offsetof(GaussianSplat, padding) == offsetof(GpuSplat, chunk));

namespace {

// This is sqrt(pi), which `tint_splat_sh` adds to the constant term before scaling and subtracts
// after.
constexpr float kSqrtPi = 1.7724538f;

// The gaussian field of a light field when it is loaded; the message otherwise.
const GaussianField* ready_field(AssetDB* db, AssetRef ref, const char* message) {
    // Other asset kinds return null silently; only a gaussian field that is not ready raises the
    // message with its decoded uri.
    const AssetRecord* record = db->find_record(ref);
    if (record->kind != EAssetType::GaussianField) return nullptr;
    if (record->status != EAssetStatus::Ready || !record->params.data) {
        DecodedAssetRef decoded = decode_asset_ref(ref, db->allocator());
        QEL_ASSERT_MSG(message, decoded.uri.c_str());
        return nullptr;
    }
    return static_cast<const GaussianField*>(record->params.data);
}

void destroy(GraphicsBuffer*& b) {
    if (b) backend::destroy_graphics_buffer(b);
    b = nullptr;
}

}  // namespace

void tint_splat_sh(uint16_t* c, float3 tint) {
    const float t[3] = {tint.x, tint.y, tint.z};
    // The constant term scales about -sqrt(pi), not zero: c = 0 with tint 0.5 gives (0 + 1.772) x
    // 0.5 - 1.772 = -0.886. `c` must hold 3 x `kMaxShCoefficients` halves.
    for (uint32_t ch = 0; ch < 3; ++ch) c[ch] = float_to_half((half_to_float(c[ch]) + kSqrtPi) * t[ch] - kSqrtPi);
    for (uint32_t k = 1; k < kMaxShCoefficients; ++k)
        for (uint32_t ch = 0; ch < 3; ++ch) c[3 * k + ch] = float_to_half(half_to_float(c[3 * k + ch]) * t[ch]);
}

GpuSplatChunk make_splat_chunk(float3 scale, quaternion rotation) {
    GpuSplatChunk chunk{};
    const float3x3 r = quaternion_to_float3x3(rotation);
    // Diagonal scale matrix, multiplied with the rotation; the chunk also keeps both factors
    // separately.
    const float3x3 s(scale.x, 0, 0, 0, scale.y, 0, 0, 0, scale.z);
    chunk.scaleRotation = float3x3_multiply(s, r);
    chunk.rotation = r;
    chunk.scale = scale;
    return chunk;
}

bool SceneSplats::gather(const SceneInstance& scene) {
    release();
    // Every light field gets a chunk slot, ready or not, so chunk j stays lightFields[j]; skipped
    // fields leave their chunk zeroed by the memset.
    const uint32_t chunkCount = scene.lightFields.size();
    AssetDB* db = Singleton<AssetDB>::get();
    uint64_t splatCount = 0;
    if (db)
        for (const LightFieldEntity* e : scene.lightFields)
            if (const GaussianField* field = ready_field(db, e->asset.uri, "Failed to load uri: %s"))
                splatCount += field->splats.size();

    // Both arrays are bound whole as storage buffers: past the device's reach
    // the programs would read out of bounds.
    const uint64_t splatBytes = (splatCount > 0 ? splatCount : 1) * sizeof(GpuSplat);
    // Each size is at least one element, so the buffers exist even when empty; `upload` sizes its
    // copies by the same rule.
    const uint64_t chunkBytes = static_cast<uint64_t>(chunkCount > 0 ? chunkCount : 1) * sizeof(GpuSplatChunk);
    const DeviceLimits limits = backend::get_device_limits(mDevice);
    // More than 32 bits of splats could not be stored in `mSplatCount`.
    if (splatCount > 0xFFFFFFFFull || splatBytes > limits.maxStorageBufferBytes) {
        QEL_LOG_ERROR("RenderingScene", "A splat set of %llu splats (%llu bytes) does not fit: the device binds at "
                      "most %llu bytes; refused.", static_cast<unsigned long long>(splatCount),
                      static_cast<unsigned long long>(splatBytes),
                      static_cast<unsigned long long>(limits.maxStorageBufferBytes));
        return false;
    }
    // The staging buffer holds both arrays, so their sum is checked against the general buffer
    // limit.
    if (chunkBytes > limits.maxStorageBufferBytes || splatBytes + chunkBytes > limits.maxBufferBytes) {
        QEL_LOG_ERROR("RenderingScene", "The scene's %llu splats and %u light fields need buffers larger than the "
                      "device holds; refused.", static_cast<unsigned long long>(splatCount), chunkCount);
        return false;
    }
    mSplatBuffer = backend::create_graphics_buffer(mDevice, splatBytes, sizeof(GpuSplat), EGraphicsBufferType::GPU,
                                                   EGraphicsBufferFlags::None, nullptr);
    mChunkBuffer = backend::create_graphics_buffer(mDevice, chunkBytes, sizeof(GpuSplatChunk),
                                                   EGraphicsBufferType::GPU, EGraphicsBufferFlags::None, nullptr);
    mStaging = backend::create_graphics_buffer(mDevice, splatBytes + chunkBytes, 4, EGraphicsBufferType::Upload,
                                               EGraphicsBufferFlags::None, nullptr);
    // Written straight into the mapped staging buffer: no host copy of the splats.
    uint8_t* mapped = mSplatBuffer && mChunkBuffer && mStaging ? static_cast<uint8_t*>(backend::map_buffer(mStaging))
                                                               : nullptr;
    // `release` destroys whichever of the three buffers were made.
    if (!mapped) {
        // No count without its buffers: nothing may bind what is not there.
        QEL_LOG_ERROR("RenderingScene", "The buffers of %llu splats could not be made or written.",
                      static_cast<unsigned long long>(splatCount));
        release();
        return false;
    }
    std::memset(mapped, 0, splatBytes + chunkBytes);
    auto* splats = reinterpret_cast<GpuSplat*>(mapped);
    // The chunks follow the splats in staging; `upload` copies them from offset splatBytes.
    auto* chunks = reinterpret_cast<GpuSplatChunk*>(mapped + splatBytes);
    uint32_t c = 0;
    for (uint32_t j = 0; j < chunkCount && db; ++j) {
        const LightFieldAsset& e = scene.lightFields[j]->asset;
        const GaussianField* field = ready_field(db, e.uri, "Failed to load texture: %s");
        if (!field) continue;
        chunks[j] = make_splat_chunk(e.scale, e.rotation);
        // The `c < splatCount` bound keeps writes within the counted array if a field has more
        // splats now than in the counting pass.
        for (uint32_t s = 0; s < field->splats.size() && c < splatCount; ++s, ++c) {
            GpuSplat& out = splats[c];
            std::memcpy(static_cast<void*>(&out), &field->splats[s], sizeof(GpuSplat));
            // World position is the field position plus the rotated, scaled local position. With
            // scale (2,2,2), local (1,0,0), identity rotation and position (0,5,0), the result is
            // (2,5,0).
            out.position = e.position + quaternion_rotate(e.scale * field->splats[s].position, e.rotation);
            out.chunk = j;
            tint_splat_sh(reinterpret_cast<uint16_t*>(out.sh), e.tint);
        }
    }
    backend::unmap_buffer(mStaging);
    mSplatCount = static_cast<uint32_t>(splatCount);
    mChunkCount = chunkCount;
    return true;
}

bool SceneSplats::upload(CommandBuffer* cmd) {
    // Without buffers there is nothing gathered (see gather) to copy.
    if (!mStaging || !mSplatBuffer || !mChunkBuffer) return mSplatCount == 0 && mChunkCount == 0;
    const uint64_t splatBytes = static_cast<uint64_t>(mSplatCount > 0 ? mSplatCount : 1) * sizeof(GpuSplat);
    const uint64_t chunkBytes = static_cast<uint64_t>(mChunkCount > 0 ? mChunkCount : 1) * sizeof(GpuSplatChunk);
    backend::cmdb_copy_buffer(cmd, mStaging, 0, mSplatBuffer, 0, splatBytes);
    backend::cmdb_copy_buffer(cmd, mStaging, splatBytes, mChunkBuffer, 0, chunkBytes);
    return true;
}

void SceneSplats::release() {
    mSplatCount = 0;
    mChunkCount = 0;
    destroy(mSplatBuffer);
    destroy(mChunkBuffer);
    destroy(mStaging);
}

}  // namespace qel

/*
 * Keeps the blue-noise tables on the host and mirrors them in GPU buffers. init sizes the three
 * host vectors and fills the offsets from a fixed seed. It then reads the rank-1 file and the nine
 * key files and, given a device, creates empty GPU buffers. upload copies all three tables through
 * one staging buffer and waits for the copy. sample evaluates a dimension on the host from the
 * same tables and returns 0 when they are empty.
 */
#include "processing/ldbn_data.h"

#include <cmath>
#include <cstring>
#include <random>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/string.h"
#include "gpu/graphics_api.h"

namespace qel {

namespace {

// Entry j holds the keys for 2^j samples per pixel, from 1 to 256, in the order key_table_index
// returns.
const char* const kKeyFiles[LDBNData::kKeyTables] = {
    "/noise/scrambling_key_1spp.bin",  "/noise/scrambling_key_2spp.bin",  "/noise/scrambling_key_4spp.bin",
    "/noise/scrambling_key_8spp.bin",  "/noise/scrambling_key_16spp.bin", "/noise/scrambling_key_32spp.bin",
    "/noise/scrambling_key_64spp.bin", "/noise/scrambling_key_128spp.bin", "/noise/scrambling_key_256spp.bin"};

}  // namespace

bool load_ldbn_file(const char* resourcesPath, const char* relativePath, void* destination, uint32_t byteCount) {
    // Zeroing first gives defined contents when the file is missing or short.
    std::memset(destination, 0, byteCount);
    Allocator* allocator = memory_globals::system_allocator();
    String path(allocator, resourcesPath ? resourcesPath : "");
    // A String whose length differs from resourcesPath's is taken as a failed allocation, since
    // its constructor reports nothing.
    if ((resourcesPath && path.length() != std::strlen(resourcesPath)) || !path.append(relativePath)) {
        QEL_LOG_ERROR("LDBN", "Out of memory while reading %s: no room for its path.", relativePath);
        return false;
    }
    FileBlock block;
    if (read_file(path.c_str(), block, allocator) != EFileResult::Success) {
        QEL_ASSERT_MSG("Failed to load ldbn data.");
        return false;
    }
    // At most byteCount bytes are copied. For example, a 100-byte file read into 512 bytes fills
    // 100 of them, leaves 412 zero and still returns false below.
    const uint64_t copied = block.size < byteCount ? block.size : byteCount;
    std::memcpy(destination, block.data, copied);
    allocator->deallocate(block.data);
    if (block.size != byteCount) {
        QEL_ASSERT_MSG("LDBN: buffer had the wrong size %s.", relativePath);
        return false;
    }
    return true;
}

LDBNData::LDBNData(Allocator* allocator)
    : mAllocator(allocator), mRank1(allocator), mScramblingKeys(allocator), mOffsets(allocator) {}

LDBNData::~LDBNData() = default;

void LDBNData::init(VulkanDevice* device, const char* resourcesPath) {
    release();  // a second init replaces the buffers of the first
    mDevice = device;
    if (!mRank1.resize(kPoints * kDimensions) || !mScramblingKeys.resize(kKeyTables * kKeysPerTable) ||
        !mOffsets.resize(kOffsetCount)) {
        QEL_LOG_ERROR("LDBN", "Out of memory: no room for the blue-noise tables (%u bytes).",
                      kRank1Bytes + kKeyTables * kKeyTableBytes + kOffsetBytes);
        // Empty tables sample as 0, and without a device nothing is made or uploaded.
        mRank1.clear();
        mScramblingKeys.clear();
        mOffsets.clear();
        mDevice = nullptr;
        return;
    }

    // The fixed seed gives the same offsets on every run. Each value is masked to 0..127, a shift
    // inside the 128-texel tile, and entries 2k and 2k+1 are the x and y shift of pair k.
    std::mt19937 random(kOffsetSeed);
    for (uint32_t pair = 0; pair < kOffsetCount / 2; ++pair) {
        mOffsets[2 * pair] = static_cast<uint32_t>(random()) & 0x7Fu;
        mOffsets[2 * pair + 1] = static_cast<uint32_t>(random()) & 0x7Fu;
    }
    load_ldbn_file(resourcesPath, "/noise/rank1_sequence.bin", mRank1.data(), kRank1Bytes);
    for (uint32_t j = 0; j < kKeyTables; ++j)
        load_ldbn_file(resourcesPath, kKeyFiles[j], mScramblingKeys.data() + j * kKeysPerTable, kKeyTableBytes);

    // Without a device the host tables still serve sample().
    if (!device) return;
    const EGraphicsBufferType gpu = EGraphicsBufferType::GPU;
    const EGraphicsBufferFlags none = EGraphicsBufferFlags::None;
    // The buffers start empty: their contents arrive only in upload(), which also checks for
    // buffers the device could not make.
    mRank1Buffer = backend::create_graphics_buffer(device, kRank1Bytes, 4, gpu, none, "LDBN Rank1GPU");
    mOffsetsBuffer = backend::create_graphics_buffer(device, kOffsetBytes, 4, gpu, none, "LDBN OffsetsGPU");
    for (GraphicsBuffer*& keys : mKeyBuffers)
        keys = backend::create_graphics_buffer(device, kKeyTableBytes, 4, gpu, none, "LDBN ScrambleGPU");
}

bool LDBNData::upload(CommandQueue* queue, CommandBuffer* cmd) {
    mUploaded = false;
    if (!mDevice || !queue || !cmd) return false;
    // Staging layout: rank-1 at 0 (163840 bytes), offsets at 163840 (512 bytes), then the nine key
    // tables from 164352 at 131072 bytes each, 1344000 bytes in all. The copies below use the same
    // offsets.
    const uint64_t keysAt = kRank1Bytes + kOffsetBytes;
    const uint64_t total = keysAt + uint64_t(kKeyTables) * kKeyTableBytes;
    GraphicsBuffer* staging = backend::create_graphics_buffer(mDevice, total, 4, EGraphicsBufferType::Upload,
                                                              EGraphicsBufferFlags::None, "LDBN Upload Buffer");
    bool made = staging && mRank1Buffer && mOffsetsBuffer;
    for (GraphicsBuffer* keys : mKeyBuffers) made = made && keys;
    if (!made) {
        // Programs would sample tables that were never written.
        QEL_LOG_ERROR("LDBN", "The device could not make the blue-noise tables' buffers.");
        if (staging) backend::destroy_graphics_buffer(staging);
        return false;
    }
    if (!backend::set_buffer_data(staging, mRank1.data(), kRank1Bytes, 0) ||
        !backend::set_buffer_data(staging, mOffsets.data(), kOffsetBytes, kRank1Bytes) ||
        !backend::set_buffer_data(staging, mScramblingKeys.data(), uint64_t(kKeyTables) * kKeyTableBytes, keysAt)) {
        // Copies from unwritten staging would fill the tables with garbage.
        QEL_LOG_ERROR("LDBN", "The blue-noise tables could not be written to their upload buffer.");
        backend::destroy_graphics_buffer(staging);
        return false;
    }
    // The command buffer is reset, recorded with every copy, closed and submitted. Waiting on the
    // queue keeps staging alive until the copies have read it.
    backend::reset_command_buffer(cmd);
    backend::cmdb_copy_buffer(cmd, staging, 0, mRank1Buffer, 0, kRank1Bytes);
    backend::cmdb_copy_buffer(cmd, staging, kRank1Bytes, mOffsetsBuffer, 0, kOffsetBytes);
    for (uint32_t j = 0; j < kKeyTables; ++j)
        backend::cmdb_copy_buffer(cmd, staging, keysAt + uint64_t(j) * kKeyTableBytes, mKeyBuffers[j], 0, kKeyTableBytes);
    backend::close_command_buffer(cmd);
    const bool done = backend::submit_command_buffer(queue, cmd) && backend::wait_command_queue(queue);
    backend::destroy_graphics_buffer(staging);
    if (!done) {
        QEL_LOG_ERROR("LDBN", "The blue-noise tables' upload did not run on the device.");
        return false;
    }
    mUploaded = true;
    return true;
}

// Only the GPU buffers go; the host tables and mDevice stay, so sample() still works after
// release.
void LDBNData::release() {
    if (mRank1Buffer) backend::destroy_graphics_buffer(mRank1Buffer);
    if (mOffsetsBuffer) backend::destroy_graphics_buffer(mOffsetsBuffer);
    for (GraphicsBuffer*& keys : mKeyBuffers) {
        if (keys) backend::destroy_graphics_buffer(keys);
        keys = nullptr;
    }
    mRank1Buffer = nullptr;
    mOffsetsBuffer = nullptr;
    mUploaded = false;
}

// Examples: n = 3 gives j = 1 (2 <= 3 < 4), a tie of 1 against 1, so table 1 (2 spp). n = 7 lies 3
// above 4 and 1 below 8, so table 3 (8 spp). n = 0 or 1 gives table 0, and 256 or more gives table
// 8.
uint32_t LDBNData::key_table_index(uint32_t n) {
    if (n <= 1) return 0;
    if (n >= 256) return kKeyTables - 1;
    uint32_t j = 0;
    while ((2u << j) <= n) ++j;  // 2^j <= n < 2^(j+1)
    const uint32_t below = 1u << j, above = 2u << j;
    return (n - below <= above - n) ? j : j + 1;
}

GraphicsBuffer* LDBNData::scrambling_key_buffer(uint32_t samplesPerPixel) const {
    return mKeyBuffers[key_table_index(samplesPerPixel)];
}

float LDBNData::sample(uint32_t n, uint32_t x, uint32_t y, uint32_t sampleIndex, uint32_t d) const {
    if (mRank1.empty() || mScramblingKeys.empty() || mOffsets.empty()) return 0.0f;
    const uint32_t j = key_table_index(n);
    // d & 0x7E is the even index of pair d / 2, so dimensions 2k and 2k+1 share one shift. For
    // example, d = 5 reads mOffsets[4] and mOffsets[5].
    const uint32_t ox = mOffsets[d & 0x7Eu], oy = mOffsets[(d & 0x7Eu) + 1];
    // Table j starts at kKeysPerTable * j, and each tile texel holds two keys, x-major, with d & 1
    // picking one. For example, a shifted x of 3, y of 5 and odd d gives 2 * (128 * 3 + 5) + 1 =
    // 779.
    const uint32_t key =
        mScramblingKeys[kKeysPerTable * j + 2 * (kTile * ((x + ox) & 127u) + ((y + oy) & 127u)) + (d & 1u)];
    // Group 0 uses the sample index as it is. Later groups XOR it with a constant derived from g,
    // which after the 12-bit mask is still a permutation of the 4096 points.
    const uint32_t g = d / kDimensions;
    uint32_t s = sampleIndex;
    if (g != 0) {
        const uint32_t h = g * 0x9E3779B1u;
        s = s ^ h ^ (h >> 16);
    }
    s &= 0xFFFu;
    // In double, so the 32-bit key keeps its precision; key * 2^-32 lies in [0, 1), and taking the
    // fraction wraps the shifted coordinate mod 1.
    double value = key * (1.0 / 4294967296.0) + static_cast<double>(mRank1[kDimensions * s + d % kDimensions]);
    value -= std::floor(value);
    if (!(value >= 0.0)) value = 0.0;  // a damaged table may hold NaN or infinities
    const float result = static_cast<float>(value);
    // Rounding to float can turn a value just below 1 into 1.0f; that case returns the largest
    // float below 1, so results stay in [0, 1).
    return result < 1.0f ? result : 0x1.fffffep-1f;
}

}  // namespace qel

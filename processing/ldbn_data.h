#pragma once
// LDBNData: the blue-noise sampling tables (a 10-dimensional rank-1 sequence of
// 4096 points, per-pixel scrambling keys of a 128 x 128 tile for 1 to 256
// samples per pixel, and 64 tile offsets) on the host and on the GPU.
//
// Dimension d of sample s of pixel (x, y) at n samples per pixel is
//   (key * 2^-32 + rank1[10 s' + d % 10]) mod 1
// with the key of pixel (x, y) shifted by the offsets of pair d / 2 and s'
// the sample index hashed by the group d / 10 (see sample()). The path tracers
// and the texture processor's programs read the same buffers.
#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"

namespace qel {

struct VulkanDevice;
struct CommandQueue;
struct CommandBuffer;
struct GraphicsBuffer;

class LDBNData {
public:
    static constexpr uint32_t kPoints = 4096;
    static constexpr uint32_t kDimensions = 10;
    static constexpr uint32_t kTile = 128;
    static constexpr uint32_t kKeyTables = 9;
    static constexpr uint32_t kKeysPerTable = 2 * kTile * kTile;
    static constexpr uint32_t kOffsetCount = 128;
    static constexpr uint32_t kRank1Bytes = kPoints * kDimensions * 4;  // 163840
    static constexpr uint32_t kKeyTableBytes = kKeysPerTable * 4;       // 131072
    static constexpr uint32_t kOffsetBytes = kOffsetCount * 4;          // 512
    static constexpr uint32_t kOffsetSeed = 666;

    explicit LDBNData(Allocator* allocator);
    ~LDBNData();
    LDBNData(const LDBNData&) = delete;
    LDBNData& operator=(const LDBNData&) = delete;

    // Sizes the tables, draws the offsets, reads the ten files below the
    // resources path and creates the GPU buffers. Missing or mis-sized files are
    // reported and leave (part of) their table zero; start-up goes on. Tables
    // that cannot be had are reported and leave the object empty: nothing is
    // uploaded then.
    void init(VulkanDevice* device, const char* resourcesPath);
    // Copies the host tables into the GPU buffers; submits and waits. False
    // (logged) when a buffer is missing: the device could not make it.
    bool upload(CommandQueue* queue, CommandBuffer* cmd);
    // Every GPU buffer was made and written.
    bool uploaded() const { return mUploaded; }
    void release();

    GraphicsBuffer* rank1_buffer() const { return mRank1Buffer; }
    GraphicsBuffer* offsets_buffer() const { return mOffsetsBuffer; }
    GraphicsBuffer* scrambling_key_buffer(uint32_t samplesPerPixel) const;
    // The table for n samples per pixel: the nearest power of two 1..256, the smaller on a tie.
    static uint32_t key_table_index(uint32_t samplesPerPixel);

    float sample(uint32_t samplesPerPixel, uint32_t x, uint32_t y, uint32_t sampleIndex, uint32_t dimension) const;

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    Vector<float> mRank1;
    Vector<uint32_t> mScramblingKeys;
    Vector<uint32_t> mOffsets;
    GraphicsBuffer* mRank1Buffer = nullptr;
    GraphicsBuffer* mOffsetsBuffer = nullptr;
    GraphicsBuffer* mKeyBuffers[kKeyTables] = {};
    bool mUploaded = false;
};

// Reads resourcesPath + relativePath whole; byteCount bytes go to destination,
// zero-filled where the file is short or missing. False when the file could not
// be read or had another size (both reported on the assertion channel).
bool load_ldbn_file(const char* resourcesPath, const char* relativePath, void* destination, uint32_t byteCount);

}  // namespace qel

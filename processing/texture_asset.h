#pragma once
// The CPU image of a texture: layers one after another, each with its mips from
// the top level down, rows from the top, tightly packed.
#include <cstdint>

#include "core/allocator.h"
#include "core/math/types.h"
#include "core/vector.h"
#include "gpu/texture_types.h"
#include "processing/binary_buffer.h"

namespace qel {

inline constexpr uint32_t kTextureHeaderBytes = 26;

struct TextureAsset {
    explicit TextureAsset(Allocator* owner) : allocator(owner), bytes(owner) {}

    // 4, 8 or 16 for RGBA8, RGBA8_SRGB, RGBA16_Float, RGBA32_Float; 0 otherwise.
    uint32_t texture_bytes_per_texel() const;

    // Texel (x, y) of slice or layer z of the top level (index x + (y + z * height) * width).
    float4 load_f4(uint32_t x, uint32_t y, uint32_t z) const;
    void store(float4 value, uint32_t x, uint32_t y, uint32_t z);

    // Bilinear samples of the top level of layer 0.
    float4 sample_bilinear_clamp(float2 uv) const;
    float4 sample_bilinear_wrap(float2 uv) const;

    uint32_t serialized_size() const { return kTextureHeaderBytes + bytes.size(); }
    bool write_to_buffer(BinaryBuffer mBuff, uint32_t& offset) const;
    // False, with `out` unchanged, when it could not grow.
    [[nodiscard]] bool append_to_byte_array(Vector<uint8_t>& out) const;
    // False when the buffer is too short, or (with `*outOfMemory` set when
    // given) when the bytes could not be held.
    bool read_from_buffer(BinaryBuffer mBuff, uint32_t& offset, bool* outOfMemory = nullptr);
    // Trusts the cursor to cover a whole record; false when the bytes could not be held.
    [[nodiscard]] bool read_from_bytes(const uint8_t*& cursor);

    Allocator* allocator;
    ETextureFormat format = ETextureFormat::None;
    ETextureDimension dimension = ETextureDimension::None;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depthOrLayers = 0;
    uint32_t mips = 0;
    Vector<uint8_t> bytes;
};

// (b + a % b) % b with the signed remainder; 0 when b is 0.
int32_t positive_modulo(int32_t a, int32_t b);

}  // namespace qel

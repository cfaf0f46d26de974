#pragma once
// One gaussian splat as the splatting programs read it, and the splat set of a
// gaussian-field asset.
#include <cstdint>

#include "core/allocator.h"
#include "core/math/types.h"
#include "core/vector.h"

namespace qel {

// Three binary16 values (R, G, B).
struct half3 {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t z = 0;
};

inline constexpr uint32_t kMaxShCoefficients = 16;

struct GaussianSplat {
    float3 position;
    float4 rotation = float4(0.0f, 0.0f, 0.0f, 1.0f);  // x, y, z, w
    float3 scale;
    half3 sh[kMaxShCoefficients];  // triplet 0 is the DC term
    float opacity = 0.0f;
    uint32_t padding = 0;  // the light-field index in the GPU copy

    // The DC triplet as floats.
    float3 get_sh_dc() const;
};
static_assert(sizeof(GaussianSplat) == 144, "GaussianSplat is a GPU record of 144 bytes");

struct GaussianField {
    explicit GaussianField(Allocator* owner) : allocator(owner), splats(owner) {}
    Allocator* allocator;
    Vector<GaussianSplat> splats;
};

}  // namespace qel

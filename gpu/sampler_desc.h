#pragma once
// The description a sampler is made from.
#include <cstdint>

#include "core/math/types.h"

namespace qel {

enum class ESamplerFilter : uint32_t {
    Point = 0,
    Linear = 1,
    Anisotropic = 2,
};

enum class ESamplerAddressMode : uint32_t {
    Wrap = 0,
    Mirror = 1,
    Clamp = 2,
    Border = 3,
    MirrorOnce = 4,
};

struct SamplerDesc {
    ESamplerFilter filter = ESamplerFilter::Linear;
    ESamplerAddressMode addressU = ESamplerAddressMode::Wrap;
    ESamplerAddressMode addressV = ESamplerAddressMode::Wrap;
    ESamplerAddressMode addressW = ESamplerAddressMode::Wrap;
    uint8_t maxAnisotropy = 1;
    uint8_t minLod = 0;
    uint8_t maxLod = 15;
    uint8_t reserved = 0;
    // Not honoured: the border is always opaque black (no custom border colours).
    float4 borderColor = float4(0.0f, 0.0f, 0.0f, 1.0f);
};

}  // namespace qel

/*
 * Declares blend, comparison and stencil enumerations and one struct holding a pipeline's target
 * formats, depth, stencil, blend, culling and topology settings. Its defaults give one
 * RGBA16_Float target, a D32_Float_S8_UInt depth format, no depth or stencil test, no blending,
 * back-face culling and triangles.
 */
#pragma once
// The fixed-function state of a graphics pipeline, filled by the render passes.
#include <cstdint>

#include "gpu/texture_types.h"

namespace qel {

enum class EBlendFactor : uint32_t {
    Zero = 0,
    One = 1,
    SrcColor = 2,
    InvSrcColor = 3,
    SrcAlpha = 4,
    InvSrcAlpha = 5,
    DestAlpha = 6,
    InvDestAlpha = 7,
    DestColor = 8,
    InvDestColor = 9,
};

enum class EBlendOp : uint32_t {
    Add = 0,
    Subtract = 1,
    RevSubtract = 2,
    Min = 3,
    Max = 4,
};

enum class EDepthTest : uint32_t {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

enum class EStencilOp : uint32_t {
    Keep = 0,
    Zero = 1,
    Replace = 2,
    IncrementClamp = 3,
    DecrementClamp = 4,
    Invert = 5,
    IncrementWrap = 6,
    DecrementWrap = 7,
};

struct GraphicsPipelineDesc {
    uint32_t targetCount = 1;
    // Only the first entry has a format; the other seven hold the enum's zero value, so raising
    // targetCount needs their formats set as well.
    ETextureFormat colorFormats[8] = {ETextureFormat::RGBA16_Float, ETextureFormat(0), ETextureFormat(0),
                                      ETextureFormat(0),            ETextureFormat(0), ETextureFormat(0),
                                      ETextureFormat(0),            ETextureFormat(0)};
    ETextureFormat depthFormat = ETextureFormat::D32_Float_S8_UInt;
    bool depthTest = false;
    // With Always, turning on depthTest alone lets every fragment pass and, with depthWrite,
    // overwrite depth.
    EDepthTest depthCompare = EDepthTest::Always;
    bool depthWrite = true;
    uint32_t reserved = 0;  // not read by pipeline creation
    bool stencilTest = false;
    EDepthTest stencilCompare = EDepthTest::Always;  // front face only
    uint8_t stencilCompareMask = 0xFF;
    // Keep leaves the stencil unchanged; with Replace, stencilReference 0 would be written through
    // the 0xFF mask.
    EStencilOp stencilPassOp = EStencilOp::Keep;
    uint8_t stencilWriteMask = 0xFF;
    uint8_t stencilReference = 0;
    bool blendEnable = false;  // one blend state for every target
    // One and Zero with Add give src*1 + dst*0, so the source replaces the target.
    EBlendFactor colorSrcFactor = EBlendFactor::One;
    EBlendFactor colorDstFactor = EBlendFactor::Zero;
    EBlendOp colorOp = EBlendOp::Add;
    EBlendFactor alphaSrcFactor = EBlendFactor::One;
    EBlendFactor alphaDstFactor = EBlendFactor::Zero;
    EBlendOp alphaOp = EBlendOp::Add;
    uint32_t cullMode = 2;  // 2 culls back faces, any other value nothing
    EPrimitiveTopology topology = EPrimitiveTopology::Triangles;
};

}  // namespace qel

#pragma once
// The renderer's stages and the payload each one carries. A stage callback is
// a CallbackFunction (core/callbacks.h) called with (renderer, payload, user):
// a is the Renderer*, b the payload pointer (null for stages without one).
#include <cstdint>

#include "core/callbacks.h"
#include "gpu/gpu_types.h"

namespace qel {

class Renderer;

struct InitPayload {
    uint32_t colorFormat = 0;  // ETextureFormat of "ColorRT"
    uint32_t width = 0;
    uint32_t height = 0;
    const char* resourcesPath = nullptr;
};

struct ResizePayload {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct UpdatePayload {
    float deltaSeconds = 0.0f;
};

// PreRender and PostRender: the open command buffer; what a callback records
// goes out with the stage's submission.
struct RenderPayload {
    CommandBuffer* commandBuffer = nullptr;
    void* reserved = nullptr;       // always null
    uint32_t cameraIndex = 0xFFFFFFFFu;  // 0xFFFFFFFF: the main camera (always so in PreRender)
};

using StageCallback = CallbackFunction;

inline Renderer* stage_renderer(uint64_t a) { return reinterpret_cast<Renderer*>(static_cast<uintptr_t>(a)); }
template <typename Payload>
inline const Payload* stage_payload(uint64_t b) {
    return reinterpret_cast<const Payload*>(static_cast<uintptr_t>(b));
}

}  // namespace qel

#pragma once
// GlobalConstants: the 48-byte per-view record every pass reads as "_GlobalCB".
#include <cstddef>
#include <cstdint>

namespace qel {

struct GlobalConstants {
    uint32_t cameraIndex = 0;        // the camera record; for the main camera the scene camera count
    uint32_t lightCount = 0;
    uint32_t entityCount = 0;
    uint32_t instanceCount = 0;      // one per meshlet
    uint32_t rendererParameter = 0;  // 3 once the renderer is initialised
    uint32_t debugView = 0;
    int32_t envMapIndex = -1;
    uint32_t reserved = 0;
    float renderWidth = 0.0f;
    float renderHeight = 0.0f;
    float invRenderWidth = 0.0f;
    float invRenderHeight = 0.0f;
};
static_assert(sizeof(GlobalConstants) == 48);
static_assert(offsetof(GlobalConstants, envMapIndex) == 24);
static_assert(offsetof(GlobalConstants, renderWidth) == 32);
static_assert(offsetof(GlobalConstants, invRenderHeight) == 44);

}  // namespace qel

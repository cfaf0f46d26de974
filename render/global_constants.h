#pragma once
// GlobalConstants: the 48-byte per-view record every pass reads as "_GlobalCB"
// (shaders/shared/global_constants.h, shared with the programs).
#include <cstddef>
#include <cstdint>

#include "shaders/shared/global_constants.h"

namespace qel {

static_assert(sizeof(GlobalConstants) == 48);
static_assert(offsetof(GlobalConstants, envMapIndex) == 24);
static_assert(offsetof(GlobalConstants, frameIndex) == 28);
static_assert(offsetof(GlobalConstants, renderWidth) == 32);
static_assert(offsetof(GlobalConstants, invRenderHeight) == 44);

}  // namespace qel

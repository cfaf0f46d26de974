// What the splat projection leaves for the draw of one visible splat
// ("_SplatViewDataRW", "_SplatViewData"), 32 bytes, in sorted order.
#ifndef QEL_GPU_SPLAT_VIEW_H
#define QEL_GPU_SPLAT_VIEW_H
#include "shader_types.h"

QEL_SHARED_BEGIN

struct GpuSplatView {
    vec2 center;  // pixels, from the viewport's top-left corner
    float depth;  // clip depth of the centre, for the depth test
    float conicXX;  // inverse of the screen-space covariance (pixels^-2)
    float conicXY;
    float conicYY;
    uint colorRG;         // halves: colour, not premultiplied
    uint colorBOpacity;   // halves: blue, opacity
};

QEL_SHARED_END
#endif

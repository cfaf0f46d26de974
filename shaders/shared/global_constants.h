// The per-view record every pass reads as "_GlobalCB", 48 bytes of single
// words (a constant block: no arrays, no vectors).
#ifndef QEL_GLOBAL_CONSTANTS_H
#define QEL_GLOBAL_CONSTANTS_H
#include "shader_types.h"

QEL_SHARED_BEGIN

struct GlobalConstants {
    uint cameraIndex QEL_INIT(0);        // the camera record; for the main camera the scene camera count
    uint lightCount QEL_INIT(0);
    uint entityCount QEL_INIT(0);
    uint instanceCount QEL_INIT(0);      // one per meshlet
    uint rendererParameter QEL_INIT(0);  // 3 once the renderer is initialised
    uint debugView QEL_INIT(0);
    int envMapIndex QEL_INIT(-1);        // -1: no environment map
    uint frameIndex QEL_INIT(0);         // frames rendered from this camera since its record was filled
    float renderWidth QEL_INIT(0.0f);
    float renderHeight QEL_INIT(0.0f);
    float invRenderWidth QEL_INIT(0.0f);
    float invRenderHeight QEL_INIT(0.0f);
};

QEL_SHARED_END
#endif

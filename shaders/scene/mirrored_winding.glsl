// An entity whose world matrix turns space inside out (a negative
// determinant, as one negative scale axis does) reverses the winding of every
// triangle it places, so the rasteriser would take its outside for its back.
// Programs that hand its triangles to the rasteriser swap two corners of each:
// the same triangle, wound as the unmirrored one is.
#ifndef QEL_MIRRORED_WINDING_GLSL
#define QEL_MIRRORED_WINDING_GLSL
#include "shared/gpu_entity.h"

bool entity_mirrored(GpuEntity e) { return determinant(mat3(e.world)) < 0.0; }

// Corner (0, 1 or 2) of a triangle as the rasteriser should take it.
uint wound_corner(uint corner, bool mirrored) { return mirrored && corner != 0u ? 3u - corner : corner; }

#endif

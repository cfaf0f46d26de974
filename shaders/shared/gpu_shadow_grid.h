// The light-space grid of the Forward mode's sun shadows ("_ShadowGridCells",
// "_ShadowGridTriangles", "_ShadowGridEntries"): every ray towards a
// directional light runs parallel to the light, so in coordinates across the
// light (u, v) and along it (h) it stays in one column, and only the
// triangles whose outline in (u, v) holds the ray's start can stop it. The
// grid lists, per cell, the triangles whose (u, v) bounds touch it: fine
// cells for small triangles, coarse ones of kShadowGridCoarseSpan^2 fine cells
// for those that would touch more than kShadowGridFineLimit fine cells.
//
// "_ShadowGridCells" is words: the header (kShadowGridHeaderWords), then the
// cells' counts, then their first entries, fine cells row by row first.
// "_ShadowGridTriangles" holds three vec4 per triangle slot (64 per meshlet
// instance): (u, v, h) of each corner, then the meshlet instance, the slot in
// it and whether the triangle is listed (1) or has no outline (0).
// "_ShadowGridEntries" holds two words per entry: the triangle slot and the
// height of its highest corner. A build lists them as they come; the first
// frame that reuses the grid sorts each cell's entries highest first.
#ifndef QEL_GPU_SHADOW_GRID_H
#define QEL_GPU_SHADOW_GRID_H
#include "shader_types.h"

QEL_SHARED_BEGIN

QEL_CONST_UINT(kShadowGridSide, 256u)
QEL_CONST_UINT(kShadowGridCoarseSpan, 16u)
QEL_CONST_UINT(kShadowGridCoarseSide, 16u)  // kShadowGridSide / kShadowGridCoarseSpan
QEL_CONST_UINT(kShadowGridFineLimit, 64u)
QEL_CONST_UINT(kShadowGridCellCount, 65792u)  // 256^2 + 16^2
QEL_CONST_UINT(kShadowGridHeaderWords, 32u)
QEL_CONST_UINT(kShadowGridGroup, 256u)
QEL_CONST_UINT(kShadowGridClearInvocations, 4096u)  // the first stage's, 16 groups
// A ray whose cells list more triangles than this takes the ray query.
QEL_CONST_UINT(kShadowGridRayLimit, 256u)
QEL_CONST_UINT(kShadowGridNoLight, 0xFFFFFFFFu)

// Header words.
QEL_CONST_UINT(kShadowGridLightWord, 0u)     // the light it was built for; kShadowGridNoLight: none
QEL_CONST_UINT(kShadowGridEntriesWord, 1u)   // entries listed
QEL_CONST_UINT(kShadowGridSortedWord, 2u)    // 1 once every cell's entries come highest first
QEL_CONST_UINT(kShadowGridBoundsWord, 4u)    // min u, min v, max u, max v as ordered words
QEL_CONST_UINT(kShadowGridAxesWord, 8u)      // u, v and h axes, world space, 4 words each
QEL_CONST_UINT(kShadowGridMappingWord, 20u)  // u and v of cell (0, 0)'s corner, cells per unit in u and v

QEL_SHARED_END
#endif

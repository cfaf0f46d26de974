// The per-tile environment distribution ("_EnvMapTileCDFBuffer", 144 bytes a
// tile, 36 words): the environment's octahedral square in 8 x 8 cells (cell k
// at column k % 8, row k / 8 of the map's own frame), weighted by the cells'
// radiance times how much the tile's mean normal faces them (never below a
// floor, so every lit cell stays reachable).
//   words 0-31  64 halves, the inclusive CDF over the cells (last = 1), cell 2w
//               in the low half of word w
//   word 32     float, the weight sum (0: no environment)
//   words 33-35 zero
// Every cell covers the same solid angle (the map is equal-area), 4 pi / 64.
#ifndef QEL_FPT_TILE_CDF_LAYOUT_GLSL
#define QEL_FPT_TILE_CDF_LAYOUT_GLSL

const uint kTileCdfWords = 36u;
const uint kTileCdfCells = 64u;
const uint kTileCdfSide = 8u;
const uint kTileCdfTotalWord = 32u;

#endif

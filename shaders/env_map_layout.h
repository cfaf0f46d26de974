// Layout of the environment map's distribution table (34,960 bytes), shared by
// the C++ code and the GPU programs. The radiance map is an equal-area
// octahedral square, so every texel covers the same solid angle (4 pi / w^2);
// the table is a piecewise-constant 2D distribution over a 128 x 128 grid of
// that square, by luminance. In 32-bit words:
//   [0, 8192)       per row y, 128 halves: the conditional CDF of the row, inclusive (last = 1)
//   [8192, 8256)    128 halves: the marginal CDF over rows, inclusive (last = 1)
//   8256            float: the sum of all cell weights
//   [8257, 8385)    128 floats: the weight sum of each row
//   [8385, 8740)    zero
// A row (or the whole grid) without weight is uniform.
#ifdef __cplusplus
#pragma once
#include <cstdint>
#define QEL_LAYOUT_CONST inline constexpr uint32_t
namespace qel::env_map {
#else
#define QEL_LAYOUT_CONST const uint
#endif

QEL_LAYOUT_CONST kDistributionGrid = 128;
QEL_LAYOUT_CONST kConditionalWord = 0;
QEL_LAYOUT_CONST kMarginalWord = 8192;
QEL_LAYOUT_CONST kTotalWeightWord = 8256;
QEL_LAYOUT_CONST kRowWeightWord = 8257;
QEL_LAYOUT_CONST kZeroWord = 8385;
QEL_LAYOUT_CONST kTableWords = 8740;  // 34,960 bytes
// Levels of the radiance, prefiltered and convolution chains.
QEL_LAYOUT_CONST kEnvMapMips = 7;

#ifdef __cplusplus
}  // namespace qel::env_map
#endif
#undef QEL_LAYOUT_CONST

#pragma once
// Real spherical harmonics of degree up to 3, shared by splats and light-field
// voxels. Colour seen from a direction = 0.5 + the sum of the weighted terms.
#include <cstdint>

#include "core/math/types.h"

namespace qel {

inline constexpr float kShC0 = 0.28209481f;
inline constexpr float kShDcTintOffset = 1.7724538f;  // 0.5 / kShC0

// (degree + 1)^2: 1, 4, 9 or 16.
constexpr uint32_t sh_coefficient_count(uint32_t degree) { return (degree + 1) * (degree + 1); }

// Basis value of coefficient i (0 to 15) for the direction.
float sh_basis(uint32_t i, float3 d);

// Not clamped; degrees above 3 are reported and evaluated as 3.
float3 evaluate_sh(const float3* coefficients, uint32_t degree, float3 direction);

}  // namespace qel

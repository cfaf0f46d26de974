/*
 * Evaluates real spherical harmonics up to degree 3, turning coefficient triples into a colour for
 * a direction, and widens a Gaussian splat's stored first coefficient.
 */
#include "processing/spherical_harmonics.h"

#include "core/log.h"
#include "core/math/half.h"
#include "processing/gaussian_splat.h"

namespace qel {

// Indices go by band: 0, then 1 to 3, 4 to 8 and 9 to 15; any other index gives 0.
float sh_basis(uint32_t i, float3 d) {
    const float x = d.x, y = d.y, z = d.z;
    const float xx = x * x, yy = y * y, zz = z * z;
    switch (i) {
        case 0: return 0.28209481f;
        case 1: return -0.48860252f * y;
        case 2: return 0.48860252f * z;
        case 3: return -0.48860252f * x;
        case 4: return 1.0925485f * x * y;
        case 5: return -1.0925485f * y * z;
        case 6: return 0.31539157f * (2.0f * zz - xx - yy);
        case 7: return -1.0925485f * x * z;
        case 8: return 0.54627424f * (xx - yy);
        case 9: return -0.59004360f * y * (3.0f * xx - yy);
        case 10: return 2.8906114f * x * y * z;
        case 11: return -0.45704579f * y * (4.0f * zz - xx - yy);
        case 12: return 0.37317634f * z * (2.0f * zz - 3.0f * xx - 3.0f * yy);
        case 13: return -0.45704579f * x * (4.0f * zz - xx - yy);
        case 14: return 1.4453057f * z * (xx - yy);
        case 15: return -0.59004360f * x * (xx - 3.0f * yy);
        default: return 0.0f;
    }
}

float3 evaluate_sh(const float3* c, uint32_t degree, float3 d) {
    // Clamped after the assert, so c must still hold 16 triples.
    if (degree > 3) {
        QEL_ASSERT_MSG("Spherical Harmonics: Unsupported SH degree for evaluation.");
        degree = 3;
    }
    const uint32_t count = sh_coefficient_count(degree);
    // Band 0 uses kShC0 and a 0.5 offset, so the loop starts at 1 and degree 0 ignores the
    // direction.
    float3 result(0.5f + kShC0 * c[0].x, 0.5f + kShC0 * c[0].y, 0.5f + kShC0 * c[0].z);
    for (uint32_t i = 1; i < count; ++i) {
        const float b = sh_basis(i, d);
        result = float3(result.x + b * c[i].x, result.y + b * c[i].y, result.z + b * c[i].z);
    }
    return result;
}

float3 GaussianSplat::get_sh_dc() const {
    return float3(half_to_float(sh[0].x), half_to_float(sh[0].y), half_to_float(sh[0].z));
}

}  // namespace qel

#pragma once
// CPU references of the IBL jobs, written from their definitions and not from
// the GPU programs: the equal-area octahedral map (+Y at the centre), the
// long-lat mapping (top row up), the luminance distribution over a 128 x 128
// grid, the SH projection and the GGX-lobe prefilter.
#include <algorithm>
#include <cmath>
#include <functional>

#include "core/math/types.h"

namespace qel::test::reference {

constexpr double kPi = 3.14159265358979323846;

struct Dir {
    double x, y, z;
};

// Equal-area square -> sphere (Clarberg's octahedral map), pole axis y.
inline Dir octahedral_decode(double u, double v) {
    const double a = 2 * u - 1, b = 2 * v - 1;
    const double sd = 1 - (std::fabs(a) + std::fabs(b));
    const double r = 1 - std::fabs(sd);
    const double phi = (r == 0 ? 1 : (std::fabs(b) - std::fabs(a)) / r + 1) * kPi / 4;
    const double ring = r * std::sqrt(std::max(0.0, 2 - r * r));
    const double pole = std::copysign(1 - r * r, sd);
    return {std::copysign(std::cos(phi) * ring, a), pole, std::copysign(std::sin(phi) * ring, b)};
}

inline void longlat_uv(Dir d, double& u, double& v) {
    u = (std::atan2(d.z, d.x) + kPi) / (2 * kPi);
    v = std::acos(std::clamp(d.y, -1.0, 1.0)) / kPi;
}

inline double luminance(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }

inline double ggx_d(double alpha, double nh) {
    const double a2 = alpha * alpha, t = nh * nh * (a2 - 1) + 1;
    return a2 / (kPi * t * t);
}

// Normalised GGX-lobe average of f around n (n = v), by quadrature over an
// n x n equal-area grid: sum f(l) K(l) / sum K(l), K = D(h) (n.l).
inline double lobe_average(Dir n, double alpha, const std::function<double(Dir)>& f, int grid = 512) {
    double num = 0, den = 0;
    for (int j = 0; j < grid; ++j)
        for (int i = 0; i < grid; ++i) {
            const Dir l = octahedral_decode((i + 0.5) / grid, (j + 0.5) / grid);
            const double nl = n.x * l.x + n.y * l.y + n.z * l.z;
            if (nl <= 0) continue;
            Dir h{n.x + l.x, n.y + l.y, n.z + l.z};
            const double len = std::sqrt(h.x * h.x + h.y * h.y + h.z * h.z);
            const double nh = (n.x * h.x + n.y * h.y + n.z * h.z) / len;
            const double k = ggx_d(alpha, nh) * nl;
            num += k * f(l);
            den += k;
        }
    return num / den;
}

}  // namespace qel::test::reference

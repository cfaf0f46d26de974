#pragma once
// Scalar helpers shared by the vector, quaternion and camera code.
#include <cmath>
#include <cstdint>

namespace qel {

inline constexpr float kPi = 3.1415927f;
inline constexpr float kHalfPi = 1.5707964f;
inline constexpr float kTwoPi = 6.2831855f;

// |magnitude| with the sign of `source`. With `non_negative_test` the sign is
// decided by source >= 0, so -0 counts as positive; otherwise by the sign bit.
inline float copy_sign(float magnitude, float source, bool non_negative_test) {
    const float a = std::fabs(magnitude);
    if (non_negative_test) return source >= 0.0f ? a : -a;
    return std::signbit(source) ? -a : a;
}

// 1 or -1, decided as in copy_sign.
inline float sign_of(float value, bool non_negative_test) {
    if (non_negative_test) return value >= 0.0f ? 1.0f : -1.0f;
    return std::signbit(value) ? -1.0f : 1.0f;
}

inline float fmod_positive(float a, float b) {
    const float r = fmodf(a, b);
    return r < 0.0f ? r + b : r;
}

inline float wrap_pi(float angle) { return fmod_positive(angle, kPi); }
inline float wrap_two_pi(float angle) { return fmod_positive(angle, kTwoPi); }

inline float sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

inline float scaled_angle_from_half_tan(float angle, float b, uint32_t c) {
    return atanf(2.0f * tanf(angle * 0.5f) / static_cast<float>(c)) * (0.5f / b + 0.5f);
}

}  // namespace qel

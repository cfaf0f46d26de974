#pragma once
// Conversions between 32-bit floats and IEEE 754 binary16 bits. Subnormal
// halves are flushed to signed zero in both directions.
#include <cstdint>

namespace qel {

float half_to_float(uint16_t h);
uint16_t float_to_half(float f);

}  // namespace qel

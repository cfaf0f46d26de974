#pragma once
// Number formatting shared by the representations of the bound types.
#include <cstdint>
#include <string>

namespace qel::sdk {

// printf "%f" of the value widened to double: six decimals, never an exponent,
// however many integer digits the value needs.
std::string fixed_text(float value);
// Six significant digits in general notation, as a default output stream
// writes a float (1, 0.5, 1e-07, inf).
std::string general_text(float value);

}  // namespace qel::sdk

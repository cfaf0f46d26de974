#include "python/sdk/text_format.h"

#include <cstdio>

namespace qel::sdk {

namespace {

// Measures first, so a value of any size is printed whole.
std::string format_double(const char* format, double value) {
    const int length = std::snprintf(nullptr, 0, format, value);
    if (length <= 0) return std::string();
    std::string text(static_cast<size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format, value);
    return text;
}

}  // namespace

std::string fixed_text(float value) { return format_double("%f", static_cast<double>(value)); }

std::string general_text(float value) { return format_double("%g", static_cast<double>(value)); }

}  // namespace qel::sdk

#pragma once
// A screenshot of the X display, read from the server, as 8-bit RGB.
#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

struct ScreenImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // rows top to bottom

    Rgb at(int x, int y) const {
        const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
        return Rgb{p[0], p[1], p[2]};
    }
};

// The whole root window; empty on failure.
ScreenImage capture_screen();
// Writes a region of the image as PNG, for a person to look at.
bool write_png(const ScreenImage& image, int x, int y, int width, int height, const std::string& path);

}  // namespace qel::test

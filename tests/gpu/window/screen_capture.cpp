#include "screen_capture.h"

#include <cstdio>

namespace qel::test {

namespace {

// The next number of a PPM header, skipping white space and comment lines.
bool read_header_number(FILE* file, int& value) {
    int c = std::fgetc(file);
    while (c == '#' || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        if (c == '#')
            while (c != '\n' && c != EOF) c = std::fgetc(file);
        c = std::fgetc(file);
    }
    if (c < '0' || c > '9') return false;
    value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        c = std::fgetc(file);
    }
    return true;  // the one white-space character after the number is consumed
}

// Reads a binary PPM (P6, maxval 255) from `file`.
bool read_ppm(FILE* file, ScreenImage& image) {
    int maxval = 0;
    if (std::fgetc(file) != 'P' || std::fgetc(file) != '6') return false;
    if (!read_header_number(file, image.width) || !read_header_number(file, image.height) ||
        !read_header_number(file, maxval) || maxval != 255)
        return false;
    image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    return std::fread(image.rgb.data(), 1, image.rgb.size(), file) == image.rgb.size();
}

}  // namespace

ScreenImage capture_screen() {
    ScreenImage image;
    FILE* pipe = popen("xwd -root -silent | convert xwd:- -depth 8 ppm:-", "r");
    if (!pipe) return image;
    if (!read_ppm(pipe, image)) image = ScreenImage{};
    pclose(pipe);
    return image;
}

bool write_png(const ScreenImage& image, int x, int y, int width, int height, const std::string& path) {
    const std::string command = "convert ppm:- -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
                                std::to_string(x) + "+" + std::to_string(y) + " +repage png:" + path;
    FILE* pipe = popen(command.c_str(), "w");
    if (!pipe) return false;
    std::fprintf(pipe, "P6\n%d %d\n255\n", image.width, image.height);
    std::fwrite(image.rgb.data(), 1, image.rgb.size(), pipe);
    return pclose(pipe) == 0;
}

}  // namespace qel::test

#include "screen_capture.h"

#include <cstdio>

namespace qel::test {

namespace {

// Reads a binary PPM (P6, maxval 255) header and pixels from `file`.
bool read_ppm(FILE* file, ScreenImage& image) {
    int maxval = 0;
    if (std::fscanf(file, "P6 %d %d %d", &image.width, &image.height, &maxval) != 3 || maxval != 255) return false;
    std::fgetc(file);  // the single whitespace before the pixels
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

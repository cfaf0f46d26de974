/*
 * Reads the root window's pixels from the X server into packed 8-bit RGB, and writes a rectangle
 * of such an image to a PNG file with stb_image_write. Each pixel's channels are taken out with
 * the image's own colour masks.
 */
#include "screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb/stb_image_write.h>

namespace qel::test {

namespace {

// One colour channel of an X pixel, scaled to 8 bits.
uint8_t channel(unsigned long pixel, unsigned long mask) {
    // A zero mask would make the bit count undefined and the scaling divide by zero.
    if (mask == 0) return 0;
    // Example: a 5-bit mask 0xF800 shifts by 11 and has top 31, so a raw 31 gives 255 and 16 gives
    // 131.
    const unsigned long value = (pixel & mask) >> __builtin_ctzl(mask);
    const unsigned long top = mask >> __builtin_ctzl(mask);
    return static_cast<uint8_t>(value * 255 / top);
}

}  // namespace

// Read straight from the X server: no screenshot tool on the search path is
// trusted to be the one we mean.
ScreenImage capture_screen() {
    ScreenImage image;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return image;
    const ::Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XImage* pixels = nullptr;
    if (XGetWindowAttributes(display, root, &attributes))
        pixels = XGetImage(display, root, 0, 0, static_cast<unsigned int>(attributes.width),
                           static_cast<unsigned int>(attributes.height), AllPlanes, ZPixmap);
    if (pixels) {
        image.width = attributes.width;
        image.height = attributes.height;
        image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
        uint8_t* out = image.rgb.data();
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x, out += 3) {
                const unsigned long p = XGetPixel(pixels, x, y);
                out[0] = channel(p, pixels->red_mask);
                out[1] = channel(p, pixels->green_mask);
                out[2] = channel(p, pixels->blue_mask);
            }
        XDestroyImage(pixels);
    }
    XCloseDisplay(display);
    return image;
}

bool write_png(const ScreenImage& image, int x, int y, int width, int height, const std::string& path) {
    // The region must lie wholly inside the image; otherwise nothing is written.
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > image.width || y + height > image.height)
        return false;
    const uint8_t* first = image.rgb.data() + (static_cast<size_t>(y) * image.width + x) * 3;
    // The stride is the full image row, so the region is read in place without copying.
    return stbi_write_png(path.c_str(), width, height, 3, first, image.width * 3) != 0;
}

}  // namespace qel::test

/*
 * Decodes a JPEG held in memory into RGBA8 through a single TurboJPEG decompressor handle.
 * Decompressor owns that handle, so every return path destroys it. The header is read first, and
 * check_image_content weighs the declared size against the file's bytes before the caller's target
 * allocates. The full decode then writes straight into the placed pixels.
 */
#include "processing/jpeg_reader.h"

#include <turbojpeg.h>

#include "processing/image_input_check.h"

namespace qel {

namespace {

// Copying is deleted so the handle is destroyed exactly once; a null handle means the library
// could not create one.
struct Decompressor {
    Decompressor() : handle(tjInitDecompress()) {}
    ~Decompressor() {
        if (handle) tjDestroy(handle);
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    tjhandle handle;
};

bool fail(tjhandle handle) {
    set_image_failure_reason("corrupt JPEG: %s", tjGetErrorStr2(handle));
    return false;
}

}  // namespace

bool read_jpeg(const uint8_t* data, uint64_t size, const Rgba8Target& target, Rgba8Image& out) {
    // The TurboJPEG calls take the size as unsigned long, which may be only 32 bits wide, so
    // larger inputs are refused before the narrowing casts below.
    if (size > 0xFFFFFFFFull) {
        set_image_failure_reason("JPEG file too large");
        return false;
    }
    Decompressor decompressor;
    tjhandle handle = decompressor.handle;
    if (!handle) {
        set_image_failure_reason("out of memory");
        return false;
    }
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(size), &width, &height, &subsampling,
                            &colorspace) != 0)
        return fail(handle);
    if (width <= 0 || height <= 0) {
        set_image_failure_reason("corrupt JPEG: no frame header");
        return false;
    }
    const char* reason = nullptr;
    // Declared sizes that the file's bytes could never hold are refused here, before the target
    // allocates width * height texels.
    if (!check_image_content(data, size, uint32_t(width), uint32_t(height), &reason)) {
        set_image_failure_reason("%s", reason);
        return false;
    }
    if (colorspace != TJCS_GRAY && colorspace != TJCS_YCbCr && colorspace != TJCS_RGB) {
        set_image_failure_reason("JPEG colour space not supported");
        return false;
    }
    uint8_t* pixels = target.place(target.context, uint32_t(width), uint32_t(height));
    // The placed pointer is stored before the null check and before decoding, so the caller sees
    // it even when a later step fails.
    out.pixels = pixels;
    if (!pixels) {
        set_image_failure_reason("out of memory");
        return false;
    }
    // Accurate DCT and smooth upsampling are the library's defaults.
    if (tjDecompress2(handle, data, static_cast<unsigned long>(size), pixels, width, width * 4, height, TJPF_RGBA,
                      TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
        return fail(handle);
    out.width = uint32_t(width);
    out.height = uint32_t(height);
    // Records the file's own channel count, 1 for grey and 3 otherwise, although 4 channels are
    // always written.
    out.storedChannels = colorspace == TJCS_GRAY ? 1 : 3;
    out.sixteenBit = false;
    return true;
}

}  // namespace qel

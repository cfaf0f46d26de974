/*
 * Builds test inputs: one scratch folder for written files, whole-file reads, and PNG, Radiance
 * and EXR files assembled byte by byte in memory. Tests write a file under temp_path and read it
 * back with read_bytes. png_chunk frames each body with its big-endian length and a zlib CRC, so
 * png_rgb16 only has to emit the signature and then IHDR, IDAT and IEND in order. make_exr builds
 * one plane per channel and hands pointers to them to tinyexr.
 */
#pragma once
// Small image files built in memory or written to the test's temporary directory.
#include <gtest/gtest.h>
#include <tinyexr.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/math/half.h"
#include "support/temp_dir.h"

namespace qel::test {

// A path in this process's own scratch folder, which goes with everything in
// it when the process ends.
inline std::string temp_path(const std::string& name) {
    // A function-local static, so the folder is created on the first call and every later call
    // puts its file in the same folder.
    static TempDir dir("qel_processing");
    return dir.file(name);
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    // A missing or unreadable file gives an empty vector, not an error; fixture_bytes relies on
    // this to report missing fixtures.
    if (!f) return out;
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return out;
}

// A file of tests/processing/fixtures (empty when it is missing).
inline std::vector<uint8_t> fixture_bytes(const std::string& name) {
    const std::vector<uint8_t> bytes = read_bytes(std::string(QEL_PROCESSING_FIXTURES) + "/" + name);
    // EXPECT rather than ASSERT: the test goes on with an empty vector, and its own checks on the
    // decode then fail.
    EXPECT_FALSE(bytes.empty()) << "missing fixture " << name;
    return bytes;
}

inline bool file_exists(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

inline void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    // Most significant byte first: 0x00000110 is pushed as 00 00 01 10.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

inline void png_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
    put_be32(out, static_cast<uint32_t>(body.size()));
    // The CRC covers the four type bytes and the body but not the length, so they are gathered in
    // one buffer first; type must point to at least four characters.
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put_be32(out, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// An RGB PNG of 16 bits per sample; samples are given row by row, big-endian in the file.
inline std::vector<uint8_t> png_rgb16(uint32_t width, uint32_t height, const std::vector<uint16_t>& samples) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // Bit depth 16 and colour type 2 (RGB), then compression, filter and interlace fields of 0, in
    // the PNG header layout.
    ihdr.insert(ihdr.end(), {16, 2, 0, 0, 0});
    png_chunk(out, "IHDR", ihdr);
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < height; ++y) {
        // Each scanline starts with filter type 0, so the raw samples follow unchanged.
        raw.push_back(0);
        for (uint32_t i = 0; i < width * 3; ++i) {
            // samples must hold width * height * 3 values; each is written high byte first, so
            // 0x8000 becomes 0x80, 0x00.
            const uint16_t s = samples[y * width * 3 + i];
            raw.push_back(static_cast<uint8_t>(s >> 8));
            raw.push_back(static_cast<uint8_t>(s));
        }
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    // compress lowers packedSize to the real output length, and the resize then trims the
    // compressBound worst case down to it.
    compress(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(packedSize);
    png_chunk(out, "IDAT", packed);
    png_chunk(out, "IEND", {});
    return out;
}

// A flat (not run-length encoded) Radiance file with the short "#?RGBE" signature.
inline std::vector<uint8_t> hdr_rgbe(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgbe) {
    // The resolution line "-Y h +X w" gives rows top to bottom; rgbe must then supply four bytes
    // per texel, stored flat.
    const std::string header = "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
                                std::to_string(width) + "\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), rgbe.begin(), rgbe.end());
    return out;
}

struct ExrChannel {
    const char* name;
    int type;  // TINYEXR_PIXELTYPE_HALF or _FLOAT
    std::vector<float> values;
};

// Writes a scanline EXR with the given channels (in file order) through tinyexr.
inline std::vector<uint8_t> make_exr(int width, int height, std::vector<ExrChannel> channels) {
    EXRHeader header;
    InitEXRHeader(&header);
    EXRImage image;
    InitEXRImage(&image);
    const int n = static_cast<int>(channels.size());
    std::vector<EXRChannelInfo> infos(n);
    std::vector<int> types(n), requested(n);
    std::vector<std::vector<uint8_t>> planes(n);
    std::vector<unsigned char*> pointers(n);
    for (int c = 0; c < n; ++c) {
        std::memset(&infos[c], 0, sizeof(EXRChannelInfo));
        // At most 255 characters are copied over the zeroed struct, so the name stays terminated.
        std::strncpy(infos[c].name, channels[c].name, 255);
        // Requested types equal the stored ones, so tinyexr writes each channel without converting
        // it.
        types[c] = requested[c] = channels[c].type;
        if (channels[c].type == TINYEXR_PIXELTYPE_HALF) {
            planes[c].resize(width * height * 2);
            for (int i = 0; i < width * height; ++i) {
                const uint16_t h = float_to_half(channels[c].values[i]);
                // Halves are copied in host byte order, two bytes per value.
                std::memcpy(planes[c].data() + 2 * i, &h, 2);
            }
        } else {
            planes[c].resize(width * height * 4);
            // values must hold at least width * height floats for either channel type.
            std::memcpy(planes[c].data(), channels[c].values.data(), width * height * 4);
        }
        // The planes, infos and type arrays are locals that outlive SaveEXRImageToMemory, which
        // reads them through these pointers.
        pointers[c] = planes[c].data();
    }
    header.num_channels = n;
    header.channels = infos.data();
    header.pixel_types = types.data();
    header.requested_pixel_types = requested.data();
    header.compression_type = TINYEXR_COMPRESSIONTYPE_ZIP;
    image.num_channels = n;
    image.images = pointers.data();
    image.width = width;
    image.height = height;
    unsigned char* memory = nullptr;
    const char* err = nullptr;
    const size_t size = SaveEXRImageToMemory(&image, &header, &memory, &err);
    // Any error text is released and not reported; callers see only the returned bytes.
    if (err) FreeEXRErrorMessage(err);
    std::vector<uint8_t> out(memory, memory + size);
    std::free(memory);
    return out;
}

}  // namespace qel::test

#include "processing/image_input_check.h"

#include <algorithm>
#include <cstring>

namespace qel {

namespace {

bool refuse(const char** reason, const char* text) {
    if (reason) *reason = text;
    return false;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
int32_t le32s(const uint8_t* p) { return static_cast<int32_t>(le32(p)); }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

bool starts_with(const uint8_t* data, uint64_t size, const char* magic, uint64_t length) {
    return size >= length && std::memcmp(data, magic, length) == 0;
}

// stb_image reads zeros past the end of its input: so does this.
uint8_t byte_at(const uint8_t* data, uint64_t size, uint64_t at) { return at < size ? data[at] : 0; }

// Radiance scanlines walked the way stb_image decodes them: a literal count of
// 0 (which is also what it reads past the end) never advances its loop.
bool check_hdr_runs(const uint8_t* data, uint64_t size, uint32_t width, uint32_t height, const char** reason) {
    if (width < 8 || width >= 32768) return true;  // stored flat
    // The header's lines end with an empty one; the resolution line follows.
    uint64_t at = 0;
    bool previousEmpty = false;
    for (;;) {
        const uint64_t start = at;
        while (at < size && data[at] != '\n') ++at;
        if (at >= size) return true;  // stb_image finds no resolution either
        ++at;
        if (previousEmpty) break;
        previousEmpty = at - start == 1 || data[start] == 0;  // stb_image reads a NUL-led line as empty
    }
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t c1 = byte_at(data, size, at), c2 = byte_at(data, size, at + 1), c3 = byte_at(data, size, at + 2);
        if (c1 != 2 || c2 != 2 || (c3 & 0x80)) return true;  // flat from here on
        if ((uint32_t(c3) << 8 | byte_at(data, size, at + 3)) != width) return true;  // refused by stb_image
        at += 4;
        for (uint32_t channel = 0; channel < 4; ++channel) {
            for (uint32_t i = 0; i < width;) {
                const uint32_t count = byte_at(data, size, at++);
                if (count == 0) return refuse(reason, "corrupt HDR run length");
                const uint32_t n = count > 128 ? count - 128 : count;
                if (n > width - i) return true;  // refused by stb_image
                at += count > 128 ? 1 : n;
                i += n;
            }
        }
    }
    return true;
}

}  // namespace

bool check_image_content(const uint8_t* data, uint64_t size, uint32_t width, uint32_t height, const char** reason) {
    if (width == 0 || height == 0) return refuse(reason, "empty image");
    if (width > kMaxImageSide || height > kMaxImageSide) return refuse(reason, "image too large");
    // The most texels a valid file of each format can hold per byte: deflate
    // expands at most 1032 times and a PNG texel may be one bit; a JPEG block of
    // 8 x 8 texels takes at least one bit; the run-length and raw formats (BMP,
    // TGA, HDR) stay below 128.
    uint64_t perByte = 128;
    if (starts_with(data, size, "\x89PNG", 4)) perByte = 1032 * 8;
    else if (starts_with(data, size, "\xFF\xD8", 2)) perByte = 1024;
    if (uint64_t(width) * height > size * perByte) return refuse(reason, "image larger than its data can hold");
    if (starts_with(data, size, "#?RADIANCE\n", 11) || starts_with(data, size, "#?RGBE\n", 7))
        return check_hdr_runs(data, size, width, height, reason);
    return true;
}

// --- OpenEXR ---------------------------------------------------------------

namespace {

constexpr uint32_t kExrMagic = 20000630u;

// Compression kinds that tinyexr decodes, with their scanlines per chunk.
uint32_t exr_lines_per_chunk(uint8_t compression) {
    switch (compression) {
        case 0:  // none
        case 1:  // RLE
        case 2: return 1;  // ZIPS
        case 3: return 16;  // ZIP
        case 4: return 32;  // PIZ
        default: return 0;
    }
}

// A NUL-terminated text of at most `limit` characters at `at`; `end` is past its NUL.
bool exr_text(const uint8_t* data, uint64_t size, uint64_t at, uint64_t limit, uint64_t& end) {
    for (uint64_t i = 0; i <= limit && at + i < size; ++i) {
        if (data[at + i] == 0) {
            end = at + i + 1;
            return true;
        }
    }
    return false;
}

// The packed code lengths of a PIZ Huffman block (after its 20-byte header),
// walked as tinyexr unpacks them. tinyexr ignores a failed unpack and decodes
// with the half-read lengths (a run marker of 63 read as a length overflows its
// decoder), so every way that unpacking can fail is refused here, and so is
// reading past the block.
bool check_exr_huffman_table(const uint8_t* block, uint64_t length) {
    constexpr int64_t kEncodingSize = (1 << 16) + 1;
    constexpr uint64_t kShortZeroRun = 59, kLongZeroRun = 63, kShortestLongRun = 2 + kLongZeroRun - kShortZeroRun;
    const int64_t first = le32s(block), last = le32s(block + 4);
    if (first < 0 || first >= kEncodingSize || last < 0 || last >= kEncodingSize) return false;
    const uint8_t* table = block + 20;
    const uint64_t available = length - 20;
    uint64_t used = 0, buffer = 0;
    uint32_t buffered = 0;
    auto bits = [&](uint32_t count, uint64_t& out) {
        while (buffered < count) {
            if (used >= available) return false;
            buffer = (buffer << 8) | table[used++];
            buffered += 8;
        }
        buffered -= count;
        out = (buffer >> buffered) & ((1u << count) - 1);
        return true;
    };
    for (int64_t symbol = first; symbol <= last; ++symbol) {
        if (used >= available) return false;
        uint64_t code = 0;
        if (!bits(6, code)) return false;
        if (code == kLongZeroRun) {
            uint64_t run = 0;
            if (!bits(8, run)) return false;
            run += kShortestLongRun;
            if (symbol + int64_t(run) > last + 1) return false;
            symbol += int64_t(run) - 1;
        } else if (code >= kShortZeroRun) {
            const uint64_t run = code - kShortZeroRun + 2;
            if (symbol + int64_t(run) > last + 1) return false;
            symbol += int64_t(run) - 1;
        }
    }
    return true;
}

// The head of a PIZ chunk that is stored packed: the used-value bitmap's range
// and bytes, then the Huffman block's length and its 20-byte header, whose bit
// count tinyexr takes as it is (a negative one overflows its decoder).
bool check_exr_piz(const uint8_t* data, uint64_t at, uint64_t end, const char** reason) {
    constexpr uint32_t kBitmapSize = 8192;
    if (end - at < 4) return refuse(reason, "EXR PIZ chunk malformed");
    const uint32_t minNonZero = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8;
    const uint32_t maxNonZero = uint32_t(data[at + 2]) | uint32_t(data[at + 3]) << 8;
    at += 4;
    if (maxNonZero >= kBitmapSize) return refuse(reason, "EXR PIZ chunk malformed");
    if (minNonZero <= maxNonZero) {
        if (end - at < maxNonZero - minNonZero + 1) return refuse(reason, "EXR PIZ chunk malformed");
        at += maxNonZero - minNonZero + 1;
    } else if (minNonZero != kBitmapSize - 1 || maxNonZero != 0) {
        return refuse(reason, "EXR PIZ chunk malformed");
    }
    if (end - at < 4) return refuse(reason, "EXR PIZ chunk malformed");
    const int32_t length = le32s(data + at);
    at += 4;
    if (length < 20 || uint64_t(length) > end - at) return refuse(reason, "EXR PIZ chunk malformed");
    const int32_t bits = le32s(data + at + 12);
    if (bits < 0 || uint64_t(bits) > 8 * uint64_t(length - 20)) return refuse(reason, "EXR PIZ chunk malformed");
    if (!check_exr_huffman_table(data + at, uint64_t(length)))
        return refuse(reason, "EXR PIZ chunk malformed");
    return true;
}

struct ExrHeader {
    bool hasChannels = false, hasCompression = false, hasDataWindow = false;
    uint64_t bytesPerPixel = 0;  // summed over the channels
    uint32_t channelCount = 0;
    uint8_t compression = 0;
    int32_t box[4] = {0, 0, 0, 0};  // xMin, yMin, xMax, yMax
};

// Channel list: name, pixel type, linear flag, 3 reserved bytes, x and y
// sampling; a NUL ends it.
bool exr_channels(const uint8_t* data, uint64_t at, uint64_t end, ExrHeader& header, const char** reason) {
    if (header.hasChannels) return refuse(reason, "EXR header repeats its channel list");
    header.hasChannels = true;
    while (at < end && data[at] != 0) {
        uint64_t nameEnd = 0;
        if (!exr_text(data, end, at, 255, nameEnd) || end - nameEnd < 16)
            return refuse(reason, "EXR channel list runs past its attribute");
        const int32_t type = le32s(data + nameEnd);
        const int32_t xSampling = le32s(data + nameEnd + 8);
        const int32_t ySampling = le32s(data + nameEnd + 12);
        if (type < 0 || type > 2) return refuse(reason, "EXR channel of an unknown pixel type");
        if (xSampling != 1 || ySampling != 1) return refuse(reason, "EXR channel subsampled");
        header.bytesPerPixel += type == 1 ? 2 : 4;
        if (++header.channelCount > 1024) return refuse(reason, "EXR image of too many channels");
        at = nameEnd + 16;
    }
    if (at >= end) return refuse(reason, "EXR channel list runs past its attribute");
    if (header.channelCount == 0) return refuse(reason, "EXR image without channels");
    return true;
}

bool exr_header(const uint8_t* data, uint64_t size, uint64_t& at, ExrHeader& header, const char** reason) {
    for (;;) {
        if (at >= size) return refuse(reason, "EXR header runs past the file");
        if (data[at] == 0) {
            ++at;
            break;
        }
        uint64_t nameEnd = 0, typeEnd = 0;
        if (!exr_text(data, size, at, 255, nameEnd) || !exr_text(data, size, nameEnd, 255, typeEnd) ||
            size - typeEnd < 4)
            return refuse(reason, "EXR header runs past the file");
        const int32_t length = le32s(data + typeEnd);
        const uint64_t value = typeEnd + 4;
        if (length < 0 || uint64_t(length) > size - value) return refuse(reason, "EXR attribute runs past the file");
        const char* name = reinterpret_cast<const char*>(data + at);
        const char* type = reinterpret_cast<const char*>(data + nameEnd);
        if (std::strcmp(name, "channels") == 0) {
            if (std::strcmp(type, "chlist") != 0) return refuse(reason, "EXR channel list of another type");
            if (!exr_channels(data, value, value + uint64_t(length), header, reason)) return false;
        } else if (std::strcmp(name, "compression") == 0) {
            if (header.hasCompression || length != 1) return refuse(reason, "EXR compression attribute malformed");
            header.hasCompression = true;
            header.compression = data[value];
        } else if (std::strcmp(name, "dataWindow") == 0) {
            if (header.hasDataWindow || length != 16 || std::strcmp(type, "box2i") != 0)
                return refuse(reason, "EXR data window malformed");
            header.hasDataWindow = true;
            for (int i = 0; i < 4; ++i) header.box[i] = le32s(data + value + 4 * i);
        }
        at = value + uint64_t(length);
    }
    if (!header.hasChannels || !header.hasCompression || !header.hasDataWindow)
        return refuse(reason, "EXR header lacks channels, compression or data window");
    return true;
}

}  // namespace

bool check_exr_input(const uint8_t* data, uint64_t size, const char** reason) {
    if (!data || size < 8 || le32(data) != kExrMagic || data[4] != 2) return refuse(reason, "not an EXR file");
    if (data[5] & (0x2 | 0x8 | 0x10)) return refuse(reason, "tiled, deep or multi-part EXR file");
    if (data[5] & ~0x4) return refuse(reason, "EXR file of unknown version flags");
    if (data[6] != 0 || data[7] != 0) return refuse(reason, "EXR file of unknown version flags");

    uint64_t at = 8;
    ExrHeader header;
    if (!exr_header(data, size, at, header, reason)) return false;

    const uint32_t linesPerChunk = exr_lines_per_chunk(header.compression);
    if (linesPerChunk == 0) return refuse(reason, "EXR compression not supported");
    const int64_t xMin = header.box[0], yMin = header.box[1], xMax = header.box[2], yMax = header.box[3];
    if (xMax < xMin || yMax < yMin) return refuse(reason, "EXR data window empty");
    const uint64_t width = uint64_t(xMax - xMin + 1), height = uint64_t(yMax - yMin + 1);
    if (width > kMaxImageSide || height > kMaxImageSide) return refuse(reason, "EXR image too large");

    // The offset table, then every chunk: its first scanline, its byte count,
    // and its bytes inside the file. A packed chunk is never larger than the
    // scanlines it holds (writers store those that do not shrink as they are),
    // an uncompressed one is exactly as large, and none of the compressions
    // expands its bytes more than deflate does (1032 times).
    const uint64_t chunks = (height + linesPerChunk - 1) / linesPerChunk;
    if (chunks > (size - at) / 8) return refuse(reason, "EXR offset table runs past the file");
    const uint64_t tableEnd = at + chunks * 8;
    const uint64_t lineBytes = width * header.bytesPerPixel;
    for (uint64_t i = 0; i < chunks; ++i) {
        const uint64_t offset = le64(data + at + 8 * i);
        if (offset < tableEnd || offset > size || size - offset < 8) return refuse(reason, "EXR chunk offset outside the file");
        const int64_t firstLine = le32s(data + offset);
        const int64_t packed = le32s(data + offset + 4);
        if (firstLine != yMin + int64_t(i * linesPerChunk)) return refuse(reason, "EXR chunk of the wrong scanline");
        const uint64_t lines = std::min<uint64_t>(linesPerChunk, height - i * linesPerChunk);
        const uint64_t unpacked = lines * lineBytes;
        if (packed <= 0 || uint64_t(packed) > size - offset - 8) return refuse(reason, "EXR chunk runs past the file");
        if (uint64_t(packed) > unpacked || (header.compression == 0 && uint64_t(packed) != unpacked))
            return refuse(reason, "EXR chunk of the wrong size");
        if (unpacked > uint64_t(packed) * 1032 + 1032) return refuse(reason, "EXR chunk larger than its data can hold");
        if (header.compression == 4 && uint64_t(packed) < unpacked &&
            !check_exr_piz(data, offset + 8, offset + 8 + uint64_t(packed), reason))
            return false;
    }
    return true;
}

}  // namespace qel

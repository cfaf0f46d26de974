#include "importers/spz_gaussian_importer.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/math/half.h"
#include "core/math/quaternion.h"
#include "core/memory_globals.h"
#include "core/parallel_for.h"
#include "core/vector.h"

namespace qel {

namespace {

constexpr const char* kTag = "SPZ Importer";
constexpr uint32_t kMagic = 0x5053474E;  // "NGSP"
constexpr uint32_t kLegacyHeaderSize = 16;
constexpr uint32_t kContainerHeaderSize = 32;
constexpr uint32_t kContainerVersion = 4;
constexpr uint32_t kGrowStep = 1u << 20;
constexpr uint64_t kTrailerAllowance = 64ull << 20;

uint32_t load_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t load_u64(const uint8_t* p) { return load_u32(p) | (static_cast<uint64_t>(load_u32(p + 4)) << 32); }

uint32_t sh_bytes_for_degree(uint32_t degree) {
    static const uint32_t kBytes[4] = {0, 9, 24, 45};
    return kBytes[degree];
}

struct SpzHeader {
    uint32_t version = 0;
    uint32_t count = 0;
    uint32_t degree = 0;
    uint32_t fractionalBits = 0;
};

SpzHeader read_header(const uint8_t* p) {
    SpzHeader h;
    h.version = load_u32(p + 4);
    h.count = load_u32(p + 8);
    h.degree = p[12];
    h.fractionalBits = p[13];
    return h;
}

// The checks every header goes through, in this order, each with its message.
bool check_header(const uint8_t* p, bool (*versionAccepted)(uint32_t)) {
    const SpzHeader h = read_header(p);
    if (load_u32(p) != kMagic) {
        QEL_LOG_WARNING(kTag, "Invalid SPZ magic number.");
        return false;
    }
    if (!versionAccepted(h.version)) {
        QEL_LOG_WARNING(kTag, "Unsupported SPZ version: %u", h.version);
        return false;
    }
    if (h.degree > 3) {
        QEL_LOG_WARNING(kTag, "The importer only supports up to 3 bands of spherical harmonics: %u.", h.degree);
        return false;
    }
    if (h.fractionalBits >= 24) {
        QEL_LOG_WARNING(kTag, "Invalid fractional bits: %u", h.fractionalBits);
        return false;
    }
    return true;
}

bool is_legacy_version(uint32_t v) { return v == 2 || v == 3; }
bool is_container_version(uint32_t v) { return v == kContainerVersion; }
bool is_known_version(uint32_t v) { return is_legacy_version(v) || is_container_version(v); }

uint32_t rotation_bytes(uint32_t version) { return version == 2 ? 3u : 4u; }

// Bytes of the arrays after the header.
uint64_t array_bytes(const SpzHeader& h) {
    return static_cast<uint64_t>(h.count) * (9 + 1 + 3 + 3 + rotation_bytes(h.version) + sh_bytes_for_degree(h.degree));
}

// The next piece of output to make room for: as much as is there already (at
// least 4 KiB, at most 1 MiB), never past `target`. A header that claims more
// than the stream holds costs no more than the stream.
uint32_t grow_step(uint32_t at, uint64_t target) {
    const uint64_t step = std::min<uint64_t>(std::max<uint32_t>(at, 4096u), kGrowStep);
    return static_cast<uint32_t>(std::min<uint64_t>(step, target - at));
}

bool log_decompress_failure() {
    QEL_LOG_WARNING(kTag, "Failed to decompress gzip data.");
    return false;
}

bool log_too_small(uint64_t expected, uint64_t got) {
    QEL_LOG_WARNING(kTag, "Decompressed data too small: expected %zu bytes, got %zu.", static_cast<size_t>(expected),
                    static_cast<size_t>(got));
    return false;
}

bool log_too_large(uint64_t expected) {
    QEL_LOG_WARNING(kTag, "SPZ data too large for this importer: %llu bytes.",
                    static_cast<unsigned long long>(expected));
    return false;
}

// One parse's file name, for messages, and whether it ran out of memory.
struct SpzRead {
    const char* path;
    bool outOfMemory = false;
};

bool log_out_of_memory(SpzRead& read, const char* what, uint64_t bytes) {
    read.outOfMemory = true;
    QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for %s (%llu bytes).", read.path, what,
                  static_cast<unsigned long long>(bytes));
    return false;
}

bool size_splats(GaussianField& field, uint32_t count, SpzRead& read) {
    if (field.splats.resize(count)) return true;
    char what[48];
    std::snprintf(what, sizeof(what), "%u splats", count);
    return log_out_of_memory(read, what, static_cast<uint64_t>(count) * sizeof(GaussianSplat));
}

// One gzip member inflated on demand: the output grows in 1 MiB steps only up
// to what the caller asks for, so a header cannot make it allocate more than
// the stream really holds.
class GzipReader {
public:
    GzipReader(const uint8_t* data, uint32_t length) {
        std::memset(&mStream, 0, sizeof(mStream));
        mStream.next_in = const_cast<Bytef*>(data);
        mStream.avail_in = length;
        const int init = inflateInit2(&mStream, 31);  // gzip wrapper, 32 KiB window
        mOk = init == Z_OK;
        mOutOfMemory = init == Z_MEM_ERROR;
        mInitialised = mOk;
    }
    ~GzipReader() {
        if (mInitialised) inflateEnd(&mStream);
    }
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    bool broken() const { return !mOk; }
    bool out_of_memory() const { return mOutOfMemory; }

    // Grows `out` to `size` bytes; false when the stream fails or ends first, or
    // when `out` cannot grow (then out_of_memory()).
    bool fill(RawVector<uint8_t>& out, uint32_t size) {
        while (out.size() < size) {
            if (!mOk || mEnded) return false;
            const uint32_t at = out.size();
            const uint32_t chunk = grow_step(at, size);
            if (!out.resize(at + chunk)) {
                mOutOfMemory = true;
                return false;
            }
            mStream.next_out = out.data() + at;
            mStream.avail_out = chunk;
            const int r = inflate(&mStream, Z_NO_FLUSH);
            out.shrink(at + chunk - mStream.avail_out);
            step(r);
        }
        return true;
    }

    // Inflates the rest without keeping it, at most `budget` bytes of it; true
    // when the member ends cleanly (its checksum included) within the budget.
    bool finish(uint64_t budget) {
        uint8_t sink[16384];
        while (mOk && !mEnded) {
            if (budget == 0) return false;
            const uInt chunk = static_cast<uInt>(std::min<uint64_t>(sizeof(sink), budget));
            mStream.next_out = sink;
            mStream.avail_out = chunk;
            step(inflate(&mStream, Z_NO_FLUSH));
            budget -= chunk - mStream.avail_out;
        }
        return mOk;
    }

private:
    void step(int r) {
        if (r == Z_STREAM_END) {
            mEnded = true;
        } else if (r != Z_OK) {
            mOk = false;  // corrupt, or no progress possible (truncated)
            mOutOfMemory = r == Z_MEM_ERROR;  // the window is allocated on first use
        }
    }

    z_stream mStream;
    bool mOk = false;
    bool mOutOfMemory = false;
    bool mInitialised = false;
    bool mEnded = false;
};

// Appends one zstd stream of exactly `size` decompressed bytes to `out`; false,
// with `outOfMemory` set, also when `out` cannot grow.
bool zstd_append(ZSTD_DCtx* context, const uint8_t* data, uint64_t length, uint64_t size, RawVector<uint8_t>& out,
                 bool& outOfMemory) {
    ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
    ZSTD_inBuffer in{data, static_cast<size_t>(length), 0};
    const uint64_t target = out.size() + size;
    bool ok = true;
    size_t pending = 1;  // 0 once a frame is complete
    while (ok) {
        if (out.size() == target) {
            // Every byte is there: the frame must end here, with no input left.
            uint8_t probe = 0;
            while (pending != 0 && ok) {
                ZSTD_outBuffer o{&probe, 1, 0};
                const size_t before = in.pos;
                pending = ZSTD_decompressStream(context, &o, &in);
                if (ZSTD_isError(pending) || o.pos != 0 || (pending != 0 && in.pos == before)) ok = false;
            }
            ok = ok && in.pos == in.size;
            break;
        }
        const uint32_t at = out.size();
        const uint32_t chunk = grow_step(at, target);
        if (!out.resize(at + chunk)) {
            outOfMemory = true;
            ok = false;
            break;
        }
        ZSTD_outBuffer o{out.data() + at, chunk, 0};
        const size_t before = in.pos;
        pending = ZSTD_decompressStream(context, &o, &in);
        out.shrink(at + static_cast<uint32_t>(o.pos));
        if (ZSTD_isError(pending)) ok = false;
        else if (o.pos == 0 && in.pos == before) ok = false;  // truncated or ended early
    }
    return ok;
}

void decode_splats(const uint8_t* arrays, const SpzHeader& h, GaussianField& field) {
    const uint64_t n = h.count;
    const uint8_t* positions = arrays;
    const uint8_t* alphas = positions + 9 * n;
    const uint8_t* colors = alphas + n;
    const uint8_t* scales = colors + 3 * n;
    const uint8_t* rotations = scales + 3 * n;
    const uint8_t* harmonics = rotations + rotation_bytes(h.version) * n;
    const uint32_t shBytes = sh_bytes_for_degree(h.degree);
    const uint32_t shCount = shBytes / 3;
    const float positionScale = 1.0f / static_cast<float>(1u << h.fractionalBits);
    const bool smallestThree = h.version >= 3;
    GaussianSplat* out = field.splats.data();

    // Other threads only pay off past a few thousand splats.
    parallel_for(n, 4096, [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) {
            GaussianSplat& s = out[i];
            float p[3];
            for (int c = 0; c < 3; ++c) {
                const uint8_t* b = positions + 9 * i + 3 * c;
                int32_t fixed = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16));
                if (fixed & 0x800000) fixed -= 0x1000000;
                p[c] = static_cast<float>(fixed) * positionScale;
            }
            s.position = float3(p[0], p[1], p[2]);

            quaternion q;
            if (smallestThree) {
                q = decode_spz_rotation(rotations, static_cast<uint32_t>(i));
            } else {
                const uint8_t* r = rotations + 3 * i;
                const float x = r[0] / 127.5f - 1.0f;
                const float y = r[1] / 127.5f - 1.0f;
                const float z = r[2] / 127.5f - 1.0f;
                q = quaternion(x, y, z, sqrtf(std::max(0.0f, 1.0f - x * x - y * y - z * z)));
            }
            q = quaternion_normalize(q);
            s.rotation = float4(q.x, q.y, q.z, q.w);

            const uint8_t* sc = scales + 3 * i;
            s.scale = float3(std::fabs(expf(sc[0] / 16.0f - 10.0f)), std::fabs(expf(sc[1] / 16.0f - 10.0f)),
                             std::fabs(expf(sc[2] / 16.0f - 10.0f)));
            s.opacity = alphas[i] / 255.0f;

            const uint8_t* col = colors + 3 * i;
            s.sh[0] = half3{float_to_half((col[0] / 255.0f - 0.5f) / 0.15f),
                            float_to_half((col[1] / 255.0f - 0.5f) / 0.15f),
                            float_to_half((col[2] / 255.0f - 0.5f) / 0.15f)};
            const uint8_t* sh = harmonics + static_cast<uint64_t>(shBytes) * i;
            for (uint32_t k = 1; k < kMaxShCoefficients; ++k) {
                if (k > shCount) {
                    s.sh[k] = half3{};
                    continue;
                }
                const uint8_t* t = sh + 3 * (k - 1);
                s.sh[k] = half3{float_to_half((t[0] - 128) / 128.0f), float_to_half((t[1] - 128) / 128.0f),
                                float_to_half((t[2] - 128) / 128.0f)};
            }
            s.padding = 0;
        }
    });
}

// Arrays stored after a 16-byte header; `bytes` holds at least the header.
bool decode_legacy(const uint8_t* bytes, uint64_t size, GaussianField& field, SpzRead& read) {
    const SpzHeader h = read_header(bytes);
    const uint64_t expected = kLegacyHeaderSize + array_bytes(h);
    if (size < expected) return log_too_small(expected, size);
    if (!size_splats(field, h.count, read)) return false;
    decode_splats(bytes + kLegacyHeaderSize, h, field);
    return true;
}

bool parse_gzip(const uint8_t* data, uint32_t length, GaussianField& field, SpzRead& read) {
    GzipReader stream(data, length);
    RawVector<uint8_t> bytes(memory_globals::system_allocator());
    if (!stream.fill(bytes, kLegacyHeaderSize)) {
        if (stream.out_of_memory()) return log_out_of_memory(read, "its decompressed header", kLegacyHeaderSize);
        if (stream.broken()) return log_decompress_failure();
        QEL_LOG_WARNING(kTag, "Decompressed data too small for header.");
        return false;
    }
    if (!check_header(bytes.data(), is_legacy_version)) return false;
    const uint64_t expected = kLegacyHeaderSize + array_bytes(read_header(bytes.data()));
    const uint32_t kept = static_cast<uint32_t>(std::min<uint64_t>(expected, 0xFFFFFFFFull));
    if (!stream.fill(bytes, kept)) {
        if (stream.out_of_memory()) return log_out_of_memory(read, "its decompressed arrays", kept);
        if (stream.broken()) return log_decompress_failure();
        return log_too_small(expected, bytes.size());
    }
    if (expected > kept) return log_too_large(expected);
    // Bytes past the arrays are not kept, but the stream must still be whole;
    // a trailer far larger than the arrays is taken for a decompression bomb.
    if (!stream.finish(expected + kTrailerAllowance)) {
        if (stream.out_of_memory()) return log_out_of_memory(read, "its decompression window", 32768);
        return log_decompress_failure();
    }
    return decode_legacy(bytes.data(), bytes.size(), field, read);
}

// Version 4: a 32-byte header, a table of (compressed, decompressed) sizes at
// the header's offset, then one zstd stream per non-empty array, in order.
bool parse_container(const uint8_t* data, uint32_t length, GaussianField& field, SpzRead& read) {
    if (length < kContainerHeaderSize) {
        QEL_LOG_WARNING(kTag, "Decompressed data too small for header.");
        return false;
    }
    const SpzHeader h = read_header(data);
    const uint64_t n = h.count;
    const uint64_t sections[6] = {9 * n, n, 3 * n, 3 * n, 4 * n, sh_bytes_for_degree(h.degree) * n};
    // Writers differ on empty arrays (no points): some leave their streams out,
    // some store empty ones. The harmonics have a stream only with degree 1 up.
    const uint32_t declaredStreams = data[15];
    const uint32_t allStreams = h.degree > 0 ? 6u : 5u;
    uint32_t filledStreams = 0;
    for (uint64_t s : sections) filledStreams += s > 0 ? 1u : 0u;
    const bool withEmpty = declaredStreams == allStreams;
    const uint64_t tableOffset = load_u32(data + 16);
    const uint64_t tableEnd = tableOffset + 16ull * declaredStreams;
    if ((!withEmpty && declaredStreams != filledStreams) || tableOffset < kContainerHeaderSize || tableEnd > length) {
        QEL_LOG_WARNING(kTag, "Invalid SPZ stream table.");
        return false;
    }
    const uint64_t total = array_bytes(h);
    if (total > 0xFFFFFFFFull) return log_too_large(total);

    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (!context) {
        read.outOfMemory = true;
        QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for a zstd decompression context.", read.path);
        return false;
    }
    RawVector<uint8_t> bytes(memory_globals::system_allocator());
    bool ok = true;
    uint64_t offset = tableEnd;
    uint32_t entry = 0;
    for (uint32_t section = 0; section < allStreams; ++section) {
        const uint64_t expected = sections[section];
        if (expected == 0 && !withEmpty) continue;
        const uint8_t* row = data + tableOffset + 16ull * entry++;
        const uint64_t compressed = load_u64(row);
        const uint64_t decompressed = load_u64(row + 8);
        if (decompressed != expected || compressed > length - offset) {
            QEL_LOG_WARNING(kTag, "Invalid SPZ stream table.");
            ok = false;
            break;
        }
        bool outOfMemory = false;
        if (!zstd_append(context, data + offset, compressed, decompressed, bytes, outOfMemory)) {
            if (outOfMemory) {
                log_out_of_memory(read, "its decompressed arrays", total);
            } else {
                QEL_LOG_WARNING(kTag, "Failed to decompress zstd data.");
            }
            ok = false;
            break;
        }
        offset += compressed;
    }
    ZSTD_freeDCtx(context);
    if (!ok || !size_splats(field, h.count, read)) return false;
    decode_splats(bytes.data(), h, field);
    return true;
}

}  // namespace

quaternion decode_spz_rotation(const uint8_t* rotations, uint32_t index) {
    const uint32_t packed = load_u32(rotations + 4ull * index);
    const uint32_t largest = packed >> 30;
    float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    uint32_t bits = packed;
    float sum = 0.0f;
    for (int i = 3; i >= 0; --i) {
        if (static_cast<uint32_t>(i) == largest) continue;
        const uint32_t magnitude = bits & 511u;
        const bool negative = (bits >> 9) & 1u;
        bits >>= 10;
        const float value = static_cast<float>(magnitude) * (0.70710677f / 511.0f);
        c[i] = negative ? -value : value;
        sum += value * value;
    }
    // Three stored components can square to more than 1 in a damaged file.
    c[largest] = sqrtf(std::max(0.0f, 1.0f - sum));
    return quaternion(c[0], c[1], c[2], c[3]);
}

EAssetResult parse_spz_gaussian_field(const uint8_t* data, uint32_t length, GaussianField* field, const char* path) {
    SpzRead read{path ? path : ""};
    bool ok = false;
    if (!field || !data) {
        log_decompress_failure();
    } else if (length >= 2 && data[0] == 0x1F && data[1] == 0x8B) {
        ok = parse_gzip(data, length, *field, read);
    } else if (length >= kLegacyHeaderSize && load_u32(data) == kMagic) {
        // Stored without gzip: version 4 always is; older versions are read too.
        if (check_header(data, is_known_version)) {
            ok = is_container_version(load_u32(data + 4)) ? parse_container(data, length, *field, read)
                                                          : decode_legacy(data, length, *field, read);
        }
    } else {
        log_decompress_failure();
    }
    if (ok) return EAssetResult::Success;
    return read.outOfMemory ? EAssetResult::OutOfMemory : EAssetResult::InvalidData;
}

}  // namespace qel

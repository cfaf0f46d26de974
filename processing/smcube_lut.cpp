/*
 * Parses the binary table format into a CubeLutFile in one pass over its chunks. read_smcube_lut
 * resets the outputs and hands the bytes to a Reader: run checks the magic and walks the chunks,
 * table checks a table's header and exact size and appends a CubeLutTable, and values decodes the
 * entries into that table's floats. Each failure writes a reason with the chunk's byte offset into
 * the shared error string. A separate flag tells memory failures apart from malformed bytes.
 */
#include "processing/smcube_lut.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/math/half.h"

namespace qel {

namespace {

constexpr uint64_t kChunkHeaderBytes = 12;  // type, 64-bit data size
constexpr uint64_t kTableHeaderBytes = 28;  // seven 32-bit numbers
constexpr uint32_t kMaxEntryBytes = 16;     // four float32 channels

// Built byte by byte, so the little-endian order holds on any host; p needs four readable bytes.
uint32_t read_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t read_u64(const uint8_t* p) { return uint64_t(read_u32(p)) | uint64_t(read_u32(p + 4)) << 32; }

class Reader {
public:
    Reader(CubeLutFile& out, String& error) : mOut(out), mError(error) {}

    bool out_of_memory() const { return mOutOfMemory; }

    bool run(const uint8_t* bytes, uint64_t length) {
        if (length < 4 || std::memcmp(bytes, "SML1", 4) != 0) return fail("not a table file (no \"SML1\" magic)");
        uint64_t at = 4;
        // Each pass consumes one whole chunk; a chunk of unknown type is skipped only by the
        // advance at the bottom. A file holding just the magic reads as empty, with no title and
        // no table.
        while (at < length) {
            const uint64_t remaining = length - at;
            // Fewer than 12 bytes cannot hold a type and a size, so stray bytes after the last
            // chunk are an error, not padding.
            if (remaining < kChunkHeaderBytes) return fail_at(at, "chunk header cut short");
            const uint8_t* chunk = bytes + at;
            const uint64_t size = read_u64(chunk + 4);
            // Compared with what is left, never added to the offset first: a size
            // near 2^64 would wrap the sum.
            if (size > remaining - kChunkHeaderBytes) {
                char what[128];
                std::snprintf(what, sizeof(what), "chunk claims %llu bytes, %llu remain",
                              static_cast<unsigned long long>(size),
                              static_cast<unsigned long long>(remaining - kChunkHeaderBytes));
                return fail_at(at, what);
            }
            const uint8_t* data = chunk + kChunkHeaderBytes;
            if (std::memcmp(chunk, "Titl", 4) == 0) {
                // Clamped so the length fits the 32-bit count the String constructor takes.
                const uint32_t length = static_cast<uint32_t>(size > 0xFFFFFFFEull ? 0xFFFFFFFEull : size);
                const String title(mOut.title.allocator(), reinterpret_cast<const char*>(data), length);
                // A shorter copy means the title could not be allocated; a failed assign is the
                // same case, and both count as out of memory.
                if (title.length() != length || !mOut.title.assign(title)) {
                    mOutOfMemory = true;
                    return fail_at(at, "no memory for the title");
                }
            } else if (std::memcmp(chunk, "ALut", 4) == 0) {
                if (!table(at, data, size)) return false;
            }
            // Cannot pass length, since size was checked against the bytes remaining.
            at += kChunkHeaderBytes + size;
        }
        return true;
    }

private:
    // A reason that has no room is lost; the failure stands all the same.
    bool fail(const char* what) {
        (void)mError.assign(what);
        return false;
    }

    bool fail_at(uint64_t at, const char* what) {
        char buffer[192];
        std::snprintf(buffer, sizeof(buffer), "chunk at byte %llu: %s", static_cast<unsigned long long>(at), what);
        (void)mError.assign(buffer);
        return false;
    }

    bool table(uint64_t at, const uint8_t* data, uint64_t size) {
        char what[160];
        // Checked before the seven reads below, which touch bytes 0 to 27 of data.
        if (size < kTableHeaderBytes) {
            std::snprintf(what, sizeof(what), "table header cut short (%llu of 28 bytes)",
                          static_cast<unsigned long long>(size));
            return fail_at(at, what);
        }
        const uint32_t channels = read_u32(data);
        const uint32_t dimension = read_u32(data + 4);
        const uint32_t dataType = read_u32(data + 8);
        const uint32_t filter = read_u32(data + 12);
        const uint32_t sides[3] = {read_u32(data + 16), read_u32(data + 20), read_u32(data + 24)};
        if (channels != 3 && channels != 4) {
            std::snprintf(what, sizeof(what), "%u channels (3 or 4 expected)", channels);
            return fail_at(at, what);
        }
        if (dimension < 1 || dimension > 3) {
            std::snprintf(what, sizeof(what), "dimension %u (1 to 3 expected)", dimension);
            return fail_at(at, what);
        }
        if (dataType > 1) {
            std::snprintf(what, sizeof(what), "unknown data type %u", dataType);
            return fail_at(at, what);
        }
        if (filter > 1) {
            std::snprintf(what, sizeof(what), "unknown filter %u", filter);
            return fail_at(at, what);
        }
        // The text format's caps: a 3D side up to 256, a 1D (or 2D) one up to
        // 65536. They keep the byte count well inside 64 bits.
        const uint32_t cap = dimension == 3 ? kCubeLutMax3DSize : kCubeLutMax1DSize;
        for (uint32_t side : sides) {
            if (side < 1 || side > cap) {
                std::snprintf(what, sizeof(what), "size %u x %u x %u outside 1 to %u", sides[0], sides[1], sides[2],
                              cap);
                return fail_at(at, what);
            }
        }
        // Example: 3 channels, float16, sides 2 x 2 x 2 give 8 entries, 24 values and an expected
        // size of 28 + 24 x 2 = 76 bytes. An exact match lets values read without further bound
        // checks.
        const uint64_t entries = uint64_t(sides[0]) * sides[1] * sides[2];
        const uint32_t valueBytes = dataType == 0 ? 4 : 2;
        const uint64_t count = entries * channels;
        const uint64_t expected = kTableHeaderBytes + count * valueBytes;
        if (size != expected) {
            std::snprintf(what, sizeof(what), "table data of %llu bytes, its header asks %llu",
                          static_cast<unsigned long long>(size), static_cast<unsigned long long>(expected));
            return fail_at(at, what);
        }
        // resize below takes a 32-bit count, so a larger count is refused rather than cut by the
        // cast.
        if (count > 0xFFFFFFFFull) return fail_at(at, "table too large");

        // Appended before decoding; when decoding fails, read_smcube_lut clears every table, so no
        // half-filled one survives.
        CubeLutTable* added = mOut.tables.emplace_back();
        if (!added) {
            mOutOfMemory = true;
            return fail_at(at, "no memory for the table");
        }
        CubeLutTable& t = *added;
        t.dimension = dimension;
        t.channels = channels;
        t.dataType = dataType == 0 ? ECubeLutDataType::Float32 : ECubeLutDataType::Float16;
        t.sizeX = sides[0];
        t.sizeY = sides[1];
        t.sizeZ = sides[2];
        if (!t.values.resize(static_cast<uint32_t>(count))) {
            mOutOfMemory = true;
            return fail_at(at, "no memory for the table");
        }
        return values(at, data + kTableHeaderBytes, entries, channels, valueBytes, filter == 1, t.values.data());
    }

    // Entry k's bytes: in place, or byte b of every entry in stream b, each
    // stream holding differences from the previous entry's byte.
    bool values(uint64_t at, const uint8_t* in, uint64_t entries, uint32_t channels, uint32_t valueBytes,
                bool delta, float* out) {
        const uint32_t entryBytes = channels * valueBytes;
        // Zeroed so that in delta mode the first entry's differences are taken from zero.
        uint8_t entry[kMaxEntryBytes] = {};
        for (uint64_t k = 0; k < entries; ++k) {
            for (uint32_t b = 0; b < entryBytes; ++b)
                entry[b] = delta ? static_cast<uint8_t>(entry[b] + in[b * entries + k]) : in[k * entryBytes + b];
            for (uint32_t c = 0; c < channels; ++c) {
                float v;
                if (valueBytes == 4) {
                    std::memcpy(&v, entry + 4 * c, 4);
                } else {
                    v = half_to_float(static_cast<uint16_t>(entry[2 * c] | entry[2 * c + 1] << 8));
                }
                // NaNs and infinities, including those widened from half precision, stop the read
                // and report the entry's index.
                if (!std::isfinite(v)) {
                    char what[96];
                    std::snprintf(what, sizeof(what), "entry %llu holds a value that is not a finite number",
                                  static_cast<unsigned long long>(k));
                    return fail_at(at, what);
                }
                *out++ = v;
            }
        }
        return true;
    }

    CubeLutFile& mOut;
    String& mError;
    bool mOutOfMemory = false;
};

}  // namespace

bool read_smcube_lut(const uint8_t* bytes, uint64_t length, CubeLutFile& out, String& error, bool* outOfMemory) {
    // Cleared first so a previous read never mixes with this one.
    out.tables.clear();
    out.title.clear();
    error.clear();
    if (!bytes && length > 0) {
        (void)error.assign("no bytes");  // an empty reason when even that has no room
        return false;
    }
    // A null pointer with zero length gets a valid address instead; run then fails on the missing
    // magic before comparing any byte.
    static const uint8_t kNothing = 0;
    Reader reader(out, error);
    if (!reader.run(bytes ? bytes : &kNothing, length)) {
        // Tables from chunks before the failing one are dropped; a title already read stays.
        out.tables.clear();
        if (outOfMemory) *outOfMemory = reader.out_of_memory();
        return false;
    }
    return true;
}

bool is_smcube_lut_path(const char* path) { return lut_path_has_extension(path, ".smcube"); }

}  // namespace qel

/*
 * Builds PLY and SPZ files as byte vectors for the splat tests. write_ply takes PlyElem
 * descriptions, each a list of PlyProp with rows of doubles, and writes a header followed by every
 * row, converting each value to its declared type through put_ascii or put_binary. splat_vertices
 * fills a vertex element with the property names of a splat file and values from splat_value,
 * which set_value and prop_index can overwrite by name. For SPZ, SpzSplat holds one splat's stored
 * bytes. spz_arrays splits splats into six per-attribute arrays; spz_payload adds the 16-byte
 * header of versions 2 and 3, gzip_bytes compresses it, and spz_container packs the arrays as
 * version 4 zstd streams.
 */
#pragma once
// Small splat files built in memory: PLY files of any layout (ascii or either
// binary byte order, any scalar types, list properties, extra elements) and
// SPZ files from their quantised arrays (gzip or the zstd container).
#include <zlib.h>
#include <zstd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qel::test {

// With countType empty the property is a scalar of type; otherwise type is the item type and
// countType the type of the count written before the items.
struct PlyProp {
    std::string type;  // any PLY type name, aliases included
    std::string name;
    std::string countType;  // set for a list property
};

// A row holds one value per scalar property and, for a list, its count then its items.
struct PlyElem {
    std::string name;
    std::vector<PlyProp> props;
    // A double holds every int and uint value exactly. Each value is cast to its property's type
    // only when written.
    std::vector<std::vector<double>> rows;
};

enum class PlyFormat { Ascii, LittleEndian, BigEndian };

// These are the exact tokens that write_ply puts on its format line.
inline const char* ply_format_name(PlyFormat f) {
    return f == PlyFormat::Ascii ? "ascii" : f == PlyFormat::LittleEndian ? "binary_little_endian" : "binary_big_endian";
}

// Casts v to the C++ type that the PLY name maps to, copies its bytes and reverses them for
// big-endian output. Any unlisted name, double and float64 included, falls to the eight-byte
// double.
inline void put_binary(std::vector<uint8_t>& out, const std::string& type, double v, bool bigEndian) {
    uint8_t bytes[8];
    size_t n = 0;
    // Records the cast value's size in n, so the swap and the insert use 1, 2, 4 or 8 bytes.
    auto store = [&](auto value) {
        n = sizeof(value);
        std::memcpy(bytes, &value, n);
    };
    if (type == "char" || type == "int8") store(static_cast<int8_t>(v));
    else if (type == "uchar" || type == "uint8") store(static_cast<uint8_t>(v));
    else if (type == "short" || type == "int16") store(static_cast<int16_t>(v));
    else if (type == "ushort" || type == "uint16") store(static_cast<uint16_t>(v));
    else if (type == "int" || type == "int32") store(static_cast<int32_t>(v));
    else if (type == "uint" || type == "uint32") store(static_cast<uint32_t>(v));
    else if (type == "float" || type == "float32") store(static_cast<float>(v));
    else store(v);
    if (bigEndian) {
        for (size_t i = 0; i < n / 2; ++i) std::swap(bytes[i], bytes[n - 1 - i]);
    }
    out.insert(out.end(), bytes, bytes + n);
}

// Floating types print with %.17g, enough digits for a double to read back unchanged. Every other
// type goes through long long, which cuts toward zero, so 2.9 written as a uchar prints 2.
inline void put_ascii(std::string& out, const std::string& type, double v) {
    char text[64];
    if (type == "float" || type == "float32" || type == "double" || type == "float64") {
        std::snprintf(text, sizeof(text), "%.17g", v);
    } else {
        std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(v));
    }
    out += text;
}

// The header lists the elements in order, each with rows.size() as its count, and the rows follow
// element by element. An ascii row gets a space after every value and then the newline; binary
// values go straight into out, so newline only affects the header there.
inline std::vector<uint8_t> write_ply(PlyFormat format, const std::vector<PlyElem>& elements,
                                      const std::string& newline = "\n") {
    std::string text = "ply" + newline + "format " + ply_format_name(format) + " 1.0" + newline;
    // Every file gets a comment line, so every test also checks that the reader skips comments.
    text += "comment written by the splat tests" + newline;
    for (const PlyElem& e : elements) {
        text += "element " + e.name + " " + std::to_string(e.rows.size()) + newline;
        for (const PlyProp& p : e.props) {
            if (p.countType.empty()) text += "property " + p.type + " " + p.name + newline;
            else text += "property list " + p.countType + " " + p.type + " " + p.name + newline;
        }
    }
    text += "end_header" + newline;
    std::vector<uint8_t> out(text.begin(), text.end());
    for (const PlyElem& e : elements) {
        for (const std::vector<double>& row : e.rows) {
            std::string line;
            size_t at = 0;
            for (const PlyProp& p : e.props) {
                // A list takes its count from the row itself, and at moves past the count and then
                // each item. {3, 0, 1, 2} for vertex_indices is count 3 followed by 0, 1 and 2.
                // row.at throws std::out_of_range if a row is shorter than its properties need.
                const size_t count = p.countType.empty() ? 1 : static_cast<size_t>(row.at(at));
                if (!p.countType.empty()) {
                    if (format == PlyFormat::Ascii) put_ascii(line, p.countType, row[at]), line += " ";
                    else put_binary(out, p.countType, row[at], format == PlyFormat::BigEndian);
                    ++at;
                }
                for (size_t i = 0; i < count; ++i, ++at) {
                    if (format == PlyFormat::Ascii) put_ascii(line, p.type, row.at(at)), line += " ";
                    else put_binary(out, p.type, row.at(at), format == PlyFormat::BigEndian);
                }
            }
            if (format == PlyFormat::Ascii) {
                line += newline;
                out.insert(out.end(), line.begin(), line.end());
            }
        }
    }
    return out;
}

// The vertex element of a splat file: 14 splat properties, `rest` f_rest_*
// properties and optionally normals, all of `type`. Row i, property j holds a
// distinct value: value(i, name) below.
inline double splat_value(size_t row, size_t property) {
    // Row 0, property 0 gives 0.25 - 1 = -0.75. Row 1, property 2 gives 0.5 + 0.125 - 1 = -0.375.
    // Both steps are powers of two, so small indices give values that float holds exactly.
    return 0.25 * static_cast<double>(row + 1) + 0.0625 * static_cast<double>(property) - 1.0;
}

// Properties follow splat-file order: position, optional normals, f_dc_0 to f_dc_2, rest f_rest_j,
// opacity, three scales and four rotations. That is 14 + rest properties, or 17 + rest with
// normals. Row i, column j always gets splat_value(i, j).
inline PlyElem splat_vertices(size_t count, uint32_t rest, bool normals, const std::string& type = "float") {
    PlyElem e{"vertex", {}, {}};
    for (const char* n : {"x", "y", "z"}) e.props.push_back({type, n, ""});
    if (normals) {
        for (const char* n : {"nx", "ny", "nz"}) e.props.push_back({type, n, ""});
    }
    for (const char* n : {"f_dc_0", "f_dc_1", "f_dc_2"}) e.props.push_back({type, n, ""});
    for (uint32_t j = 0; j < rest; ++j) e.props.push_back({type, "f_rest_" + std::to_string(j), ""});
    for (const char* n : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"})
        e.props.push_back({type, n, ""});
    for (size_t i = 0; i < count; ++i) {
        std::vector<double> row;
        for (size_t j = 0; j < e.props.size(); ++j) row.push_back(splat_value(i, j));
        e.rows.push_back(row);
    }
    return e;
}

// Linear search by name that returns SIZE_MAX when the name is absent.
inline size_t prop_index(const PlyElem& e, const std::string& name) {
    for (size_t j = 0; j < e.props.size(); ++j) {
        if (e.props[j].name == name) return j;
    }
    return SIZE_MAX;
}

// The name must exist in e and row must be in range. The new value replaces whatever splat_value
// put there.
inline void set_value(PlyElem& e, size_t row, const std::string& name, double v) { e.rows[row][prop_index(e, name)] = v; }

// One SPZ splat as the file stores it.
struct SpzSplat {
    // Three 24-bit values, x then y then z, each low byte first, as set_spz_position writes them.
    uint8_t position[9] = {};
    uint8_t alpha = 0;
    uint8_t color[3] = {128, 128, 128};
    uint8_t scale[3] = {160, 160, 160};
    uint8_t rotation[4] = {128, 128, 128, 0};  // 3 bytes in version 2, a 32-bit word after
    std::vector<uint8_t> sh;                   // 0, 9, 24 or 45 bytes
};

// Keeps the low 24 bits of the two's-complement value and stores them low byte first, so -8388608
// becomes 00 00 80 and 4096 becomes 00 10 00.
inline void set_spz_position(SpzSplat& s, int axis, int32_t fixed) {
    const uint32_t v = static_cast<uint32_t>(fixed) & 0xFFFFFFu;
    s.position[3 * axis] = static_cast<uint8_t>(v);
    s.position[3 * axis + 1] = static_cast<uint8_t>(v >> 8);
    s.position[3 * axis + 2] = static_cast<uint8_t>(v >> 16);
}

// Copies the word into all four rotation bytes in host byte order.
inline void set_spz_rotation_word(SpzSplat& s, uint32_t word) { std::memcpy(s.rotation, &word, 4); }

// Little-endian whatever the host, one byte at a time. put_u64 writes the low word first.
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    put_u32(out, static_cast<uint32_t>(v));
    put_u32(out, static_cast<uint32_t>(v >> 32));
}

// The six arrays in file order.
inline std::vector<std::vector<uint8_t>> spz_arrays(uint32_t version, uint32_t degree,
                                                    const std::vector<SpzSplat>& splats) {
    // Harmonic bytes per splat by degree: 3, 8 and 15 coefficients of three bytes each above
    // degree 0.
    static const uint32_t kSh[4] = {0, 9, 24, 45};
    std::vector<std::vector<uint8_t>> a(6);
    for (const SpzSplat& s : splats) {
        a[0].insert(a[0].end(), s.position, s.position + 9);
        a[1].push_back(s.alpha);
        a[2].insert(a[2].end(), s.color, s.color + 3);
        a[3].insert(a[3].end(), s.scale, s.scale + 3);
        // Version 2 keeps three rotation bytes per splat and every other version keeps four.
        a[4].insert(a[4].end(), s.rotation, s.rotation + (version == 2 ? 3 : 4));
        std::vector<uint8_t> sh = s.sh;
        // Each splat's bytes are cut to the degree's size or padded with 128, and a degree above 3
        // gives no harmonic bytes at all.
        sh.resize(degree <= 3 ? kSh[degree] : 0, 128);
        a[5].insert(a[5].end(), sh.begin(), sh.end());
    }
    return a;
}

// The decompressed form of versions 2 and 3: 16-byte header then the arrays.
inline std::vector<uint8_t> spz_payload(uint32_t version, uint32_t degree, uint32_t fractionalBits,
                                        const std::vector<SpzSplat>& splats, uint32_t magic = 0x5053474E) {
    // Magic, version and splat count as little-endian u32s, then degree, fractional bits and two
    // zero bytes, 16 bytes in all, followed by the six arrays back to back. Overriding magic
    // builds a file the importer refuses.
    std::vector<uint8_t> out;
    put_u32(out, magic);
    put_u32(out, version);
    put_u32(out, static_cast<uint32_t>(splats.size()));
    out.push_back(static_cast<uint8_t>(degree));
    out.push_back(static_cast<uint8_t>(fractionalBits));
    out.push_back(0);
    out.push_back(0);
    for (const auto& a : spz_arrays(version, degree, splats)) out.insert(out.end(), a.begin(), a.end());
    return out;
}

inline std::vector<uint8_t> gzip_bytes(const std::vector<uint8_t>& raw) {
    z_stream z{};
    // windowBits 31 is 15 plus 16, which makes zlib write a gzip header and trailer instead of a
    // zlib stream.
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // Sizing with deflateBound plus spare bytes lets one Z_FINISH call finish the stream, after
    // which out is cut to total_out.
    std::vector<uint8_t> out(deflateBound(&z, raw.size()) + 32);
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Version 4: 32-byte header, the table of sizes, one zstd stream per non-empty array.
// With `emptyStreams` the arrays of no bytes get a stream too (the harmonics only from degree 1).
inline std::vector<uint8_t> spz_container(uint32_t degree, uint32_t fractionalBits, const std::vector<SpzSplat>& splats,
                                          bool emptyStreams = false) {
    // The header repeats the 16-byte layout with version 4 and the stream count in its last byte,
    // then a u32 table offset of 32 and zero padding. Each table entry is a u64 compressed size
    // followed by a u64 uncompressed size, and the streams follow in array order.
    std::vector<std::vector<uint8_t>> streams;
    std::vector<uint64_t> sizes;
    const auto arrays = spz_arrays(4, degree, splats);
    for (size_t i = 0; i < arrays.size(); ++i) {
        const auto& a = arrays[i];
        // An empty array is skipped unless emptyStreams is set, and even then the harmonics array,
        // index 5, gets a stream only above degree 0. With no splats this gives five empty streams
        // at degree 0 and six at degree 2, or none without emptyStreams.
        if (a.empty() && !(emptyStreams && (i < 5 || degree > 0))) continue;
        std::vector<uint8_t> c(ZSTD_compressBound(a.size()));
        // Compressed at level 3, and the return value becomes the size, so c holds exactly one
        // frame.
        c.resize(ZSTD_compress(c.data(), c.size(), a.data(), a.size(), 3));
        streams.push_back(c);
        sizes.push_back(a.size());
    }
    std::vector<uint8_t> out;
    put_u32(out, 0x5053474E);
    put_u32(out, 4);
    put_u32(out, static_cast<uint32_t>(splats.size()));
    out.push_back(static_cast<uint8_t>(degree));
    out.push_back(static_cast<uint8_t>(fractionalBits));
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(streams.size()));
    // The offset 32 lands at byte 16, and zero padding fills the header to 32 bytes, so the table
    // starts right after it.
    put_u32(out, 32);
    out.resize(32, 0);
    for (size_t i = 0; i < streams.size(); ++i) {
        put_u64(out, streams[i].size());
        put_u64(out, sizes[i]);
    }
    for (const auto& s : streams) out.insert(out.end(), s.begin(), s.end());
    return out;
}

}  // namespace qel::test

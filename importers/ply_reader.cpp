/*
 * Reads PLY files held in memory. parse_ply_header walks the text header and records elements and
 * properties into two flat arrays, each element naming its first property and a count. The header
 * parser also records the format and where the body starts. PlyRowReader::begin then maps the
 * wanted property indices to output slots and skips the rows of all earlier elements. It also
 * checks that the row count can fit in the bytes left. next reads one row at a time. Values arrive
 * as doubles from ASCII words or binary scalars of either byte order and are handed out as floats.
 * A list property is always skipped, never returned.
 */
#include "importers/ply_reader.h"

#include <charconv>
#include <cstring>

namespace qel {

namespace {

// A half-open span [begin, end) of one header line, which next_word consumes from the front.
struct Line {
    const char* begin;
    const char* end;
};

// '\r' counts as whitespace, so header lines ending in CRLF need no special handling.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The next whitespace-separated word of the line, advancing it; false at its end.
bool next_word(Line& line, PlyName& word) {
    while (line.begin < line.end && is_space(*line.begin)) ++line.begin;
    if (line.begin == line.end) return false;
    const char* start = line.begin;
    while (line.begin < line.end && !is_space(*line.begin)) ++line.begin;
    word.text = start;
    word.length = static_cast<uint32_t>(line.begin - start);
    return true;
}

bool word_is(const PlyName& word, const char* text) { return word.equals(text); }

// Both the classic type names and the sized ones are accepted; any other word gives None, which
// the header parser refuses.
EPlyScalar scalar_from_name(const PlyName& word) {
    static const struct {
        const char* name;
        EPlyScalar type;
    } kNames[] = {
        {"char", EPlyScalar::Int8},      {"int8", EPlyScalar::Int8},       {"uchar", EPlyScalar::UInt8},
        {"uint8", EPlyScalar::UInt8},    {"short", EPlyScalar::Int16},     {"int16", EPlyScalar::Int16},
        {"ushort", EPlyScalar::UInt16},  {"uint16", EPlyScalar::UInt16},   {"int", EPlyScalar::Int32},
        {"int32", EPlyScalar::Int32},    {"uint", EPlyScalar::UInt32},     {"uint32", EPlyScalar::UInt32},
        {"float", EPlyScalar::Float32},  {"float32", EPlyScalar::Float32}, {"double", EPlyScalar::Float64},
        {"float64", EPlyScalar::Float64},
    };
    for (const auto& entry : kNames) {
        if (word.equals(entry.name)) return entry.type;
    }
    return EPlyScalar::None;
}

uint32_t scalar_size(EPlyScalar type) {
    switch (type) {
        case EPlyScalar::Int8:
        case EPlyScalar::UInt8: return 1;
        case EPlyScalar::Int16:
        case EPlyScalar::UInt16: return 2;
        case EPlyScalar::Int32:
        case EPlyScalar::UInt32:
        case EPlyScalar::Float32: return 4;
        case EPlyScalar::Float64: return 8;
        case EPlyScalar::None: break;
    }
    return 0;
}

bool is_float_type(EPlyScalar type) { return type == EPlyScalar::Float32 || type == EPlyScalar::Float64; }

bool parse_count(const PlyName& word, uint64_t& value) {
    const auto r = std::from_chars(word.text, word.text + word.length, value);
    return r.ec == std::errc() && r.ptr == word.text + word.length;
}

// Smallest number of body bytes one row of the element can take.
uint64_t min_row_bytes(const PlyFile& file, const PlyElement& element) {
    uint64_t bytes = 0;
    for (uint32_t p = 0; p < element.propertyCount; ++p) {
        const PlyProperty& property = file.properties[element.firstProperty + p];
        if (file.format == EPlyFormat::Ascii) {
            bytes += 2;  // one character and a separator
        } else {
            bytes += scalar_size(property.is_list() ? property.countType : property.type);
        }
    }
    return bytes;
}

// Only elements without lists have a fixed row size in binary files; false sends the caller to
// row-by-row skipping.
bool fixed_row_size(const PlyFile& file, const PlyElement& element, uint64_t& size) {
    size = 0;
    for (uint32_t p = 0; p < element.propertyCount; ++p) {
        const PlyProperty& property = file.properties[element.firstProperty + p];
        if (property.is_list()) return false;
        size += scalar_size(property.type);
    }
    return true;
}

template <typename T>
T load_scalar(const uint8_t* at, bool swap) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, at, sizeof(T));
    if (swap) {
        for (size_t i = 0; i < sizeof(T) / 2; ++i) {
            const uint8_t t = bytes[i];
            bytes[i] = bytes[sizeof(T) - 1 - i];
            bytes[sizeof(T) - 1 - i] = t;
        }
    }
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// Only integer types are checked; float types accept any value.
bool in_range(EPlyScalar type, double v) {
    switch (type) {
        case EPlyScalar::Int8: return v >= -128.0 && v <= 127.0;
        case EPlyScalar::UInt8: return v >= 0.0 && v <= 255.0;
        case EPlyScalar::Int16: return v >= -32768.0 && v <= 32767.0;
        case EPlyScalar::UInt16: return v >= 0.0 && v <= 65535.0;
        case EPlyScalar::Int32: return v >= -2147483648.0 && v <= 2147483647.0;
        case EPlyScalar::UInt32: return v >= 0.0 && v <= 4294967295.0;
        default: return true;
    }
}

// A row that runs past the end of the data fails with this reason.
constexpr const char* kTruncated = "the data ends before the element's rows do";

}  // namespace

const char* const kPlyOutOfMemory = "out of memory";

bool PlyName::equals(const char* name) const {
    const size_t n = std::strlen(name);
    // Compares lengths first, since the name is not NUL-terminated; n == 0 avoids memcmp on an
    // empty word.
    return n == length && (n == 0 || std::memcmp(text, name, n) == 0);
}

bool parse_ply_header(const uint8_t* data, uint64_t size, PlyFile& file, const char** error) {
    const char* reason = nullptr;
    file.elements.clear();
    file.properties.clear();
    file.data = data;
    file.size = size;
    const char* const begin = reinterpret_cast<const char*>(data);
    // A null data pointer is read as zero bytes and fails as an empty file.
    const char* const end = begin + (data ? size : 0);
    const char* cursor = begin;
    bool formatSeen = false;
    bool ended = false;
    uint32_t lineNumber = 0;
    while (!ended) {
        if (cursor >= end) {
            reason = lineNumber == 0 ? "empty file" : "the header has no end_header line";
            break;
        }
        // Lines end at '\n' only; a '\r' before it is trimmed as whitespace by next_word.
        const char* newline = static_cast<const char*>(std::memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
        Line line{cursor, newline ? newline : end};
        cursor = newline ? newline + 1 : end;
        ++lineNumber;
        if (lineNumber == 1) {
            PlyName magic;
            Line rest = line;
            // The first line must be the single word "ply", so "ply extra" is refused too.
            if (!next_word(rest, magic) || !word_is(magic, "ply") || next_word(rest, magic)) {
                reason = "not a PLY file";
                break;
            }
            continue;
        }
        PlyName keyword;
        Line rest = line;
        if (!next_word(rest, keyword)) continue;  // blank line
        if (word_is(keyword, "comment") || word_is(keyword, "obj_info")) continue;
        if (word_is(keyword, "format")) {
            PlyName kind, version;
            // A second format line is refused, so the format cannot change partway through the
            // header.
            if (formatSeen || !next_word(rest, kind) || !next_word(rest, version)) {
                reason = "bad format line";
                break;
            }
            if (word_is(kind, "ascii")) {
                file.format = EPlyFormat::Ascii;
            } else if (word_is(kind, "binary_little_endian")) {
                file.format = EPlyFormat::BinaryLittleEndian;
            } else if (word_is(kind, "binary_big_endian")) {
                file.format = EPlyFormat::BinaryBigEndian;
            } else {
                reason = "unknown format";
                break;
            }
            formatSeen = true;
            continue;
        }
        if (word_is(keyword, "element")) {
            PlyElement element;
            PlyName countWord;
            if (!next_word(rest, element.name) || !next_word(rest, countWord) ||
                !parse_count(countWord, element.count)) {
                reason = "bad element line";
                break;
            }
            // Properties that follow are appended to one shared array, so each element owns the
            // contiguous run starting here.
            element.firstProperty = file.properties.size();
            if (!file.elements.push_back(element)) {
                reason = kPlyOutOfMemory;
                break;
            }
            continue;
        }
        if (word_is(keyword, "property")) {
            if (file.elements.empty()) {
                reason = "a property before any element";
                break;
            }
            PlyProperty property;
            PlyName typeWord;
            if (!next_word(rest, typeWord)) {
                reason = "bad property line";
                break;
            }
            if (word_is(typeWord, "list")) {
                PlyName countType, itemType;
                if (!next_word(rest, countType) || !next_word(rest, itemType)) {
                    reason = "bad list property line";
                    break;
                }
                property.countType = scalar_from_name(countType);
                property.type = scalar_from_name(itemType);
                // A list's count must be an integer type, because its value says how many items to
                // skip.
                if (property.countType == EPlyScalar::None || is_float_type(property.countType)) {
                    reason = "a list count must be of an integer type";
                    break;
                }
            } else {
                property.type = scalar_from_name(typeWord);
            }
            if (property.type == EPlyScalar::None) {
                reason = "unknown property type";
                break;
            }
            if (!next_word(rest, property.name)) {
                reason = "a property without name";
                break;
            }
            if (!file.properties.push_back(property)) {
                reason = kPlyOutOfMemory;
                break;
            }
            ++file.elements.back().propertyCount;
            continue;
        }
        if (word_is(keyword, "end_header")) {
            ended = true;
            // The body starts right after the end_header line's newline, or at the end of the data
            // when that line is last.
            file.bodyOffset = static_cast<uint64_t>(cursor - begin);
            continue;
        }
        reason = "unknown header line";
        break;
    }
    if (!reason && !formatSeen) reason = "the header has no format line";
    if (reason) {
        // On any failure both arrays are emptied so no partly parsed header is left behind.
        file.elements.clear();
        file.properties.clear();
        if (error) *error = reason;
        return false;
    }
    return true;
}

int32_t find_ply_element(const PlyFile& file, const char* name) {
    for (uint32_t i = 0; i < file.elements.size(); ++i) {
        if (file.elements[i].name.equals(name)) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t find_ply_property(const PlyFile& file, uint32_t element, const char* name) {
    if (element >= file.elements.size()) return -1;
    const PlyElement& e = file.elements[element];
    for (uint32_t p = 0; p < e.propertyCount; ++p) {
        if (file.properties[e.firstProperty + p].name.equals(name)) return static_cast<int32_t>(p);
    }
    return -1;
}

// Each wanted[i] is a property index within the element; row values come out in wanted order.
bool PlyRowReader::begin(const PlyFile& file, uint32_t element, const int32_t* wanted, uint32_t wantedCount,
                         const char** error) {
    mFile = &file;
    mRowsLeft = 0;
    if (element >= file.elements.size()) {
        *error = "no such element";
        return false;
    }
    const PlyElement& target = file.elements[element];
    if (!mSlots.resize(target.propertyCount)) {
        *error = kPlyOutOfMemory;
        return false;
    }
    for (int32_t& slot : mSlots) slot = -1;
    for (uint32_t i = 0; i < wantedCount; ++i) {
        const int32_t p = wanted[i];
        if (p < 0 || static_cast<uint32_t>(p) >= target.propertyCount ||
            file.properties[target.firstProperty + static_cast<uint32_t>(p)].is_list()) {
            *error = "a wanted property is missing or is a list";
            return false;
        }
        // A property listed twice in wanted sends its value to the later slot only.
        mSlots[static_cast<uint32_t>(p)] = static_cast<int32_t>(i);
    }
    mCursor = file.bodyOffset;
    // The rows of every element before this one are skipped to find where its own rows begin.
    for (uint32_t e = 0; e < element; ++e) {
        if (!skip_rows(file.elements[e], file.elements[e].count, error)) return false;
    }
    mElement = element;
    // Rows that cannot all fit in what is left are refused before anyone sizes
    // an array by the count.
    const uint64_t left = file.size - mCursor;
    const uint64_t minRow = min_row_bytes(file, target);
    // The +1 lets an ASCII last row lack its final separator. Example: three properties give
    // minRow 6, and the 5 bytes "1 2 3" still pass for a count of 1, since (5 + 1) / 6 = 1.
    if (minRow > 0 && target.count > (left + 1) / minRow) {
        *error = kTruncated;
        return false;
    }
    if (minRow == 0 && target.count > 0) {
        // Rows of nothing: no count can be checked against the data.
        *error = "an element without properties";
        return false;
    }
    mRowsLeft = target.count;
    return true;
}

bool PlyRowReader::next(float* values, const char** error) {
    // Asking past the last row is reported as an error, not by reading beyond the element.
    if (mRowsLeft == 0) {
        *error = "no rows left";
        return false;
    }
    --mRowsLeft;
    return read_row(mFile->elements[mElement], values, error);
}

bool PlyRowReader::skip_rows(const PlyElement& element, uint64_t rows, const char** error) {
    // Rows of an element without properties take no bytes, so nothing needs skipping.
    if (element.propertyCount == 0 || rows == 0) return true;
    const PlyFile& file = *mFile;
    uint64_t rowSize = 0;
    if (file.format != EPlyFormat::Ascii && fixed_row_size(file, element, rowSize)) {
        const uint64_t left = file.size - mCursor;
        // Dividing the bytes left by the row size keeps rows * rowSize from overflowing on a huge
        // count.
        if (rows > left / rowSize) {
            *error = kTruncated;
            return false;
        }
        mCursor += rows * rowSize;
        return true;
    }
    // Every row takes at least one byte, so this ends within the file.
    for (uint64_t r = 0; r < rows; ++r) {
        if (!read_row(element, nullptr, error)) return false;
    }
    return true;
}

bool PlyRowReader::read_row(const PlyElement& element, float* values, const char** error) {
    const PlyFile& file = *mFile;
    const bool target = values != nullptr;
    for (uint32_t p = 0; p < element.propertyCount; ++p) {
        const PlyProperty& property = file.properties[element.firstProperty + p];
        if (property.is_list()) {
            uint64_t count = 0;
            if (!read_count(property.countType, count) || !skip_values(property.type, count)) {
                *error = kTruncated;
                return false;
            }
            continue;
        }
        // Skipping (values == nullptr) gives every property slot -1, so no value is stored.
        const int32_t slot = target ? mSlots[p] : -1;
        // A binary value that is not wanted is stepped over, but an ASCII word must still be read
        // to find where it ends.
        if (slot < 0 && file.format != EPlyFormat::Ascii) {
            if (!skip_values(property.type, 1)) {
                *error = kTruncated;
                return false;
            }
            continue;
        }
        double value = 0.0;
        if (!read_value(property.type, value)) {
            *error = mCursor >= file.size ? kTruncated : "a value that does not parse as its type";
            return false;
        }
        if (slot >= 0) values[slot] = static_cast<float>(value);
    }
    return true;
}

bool PlyRowReader::read_value(EPlyScalar type, double& value) {
    const PlyFile& file = *mFile;
    if (file.format == EPlyFormat::Ascii) {
        const char* const end = reinterpret_cast<const char*>(file.data) + file.size;
        const char* at = reinterpret_cast<const char*>(file.data) + mCursor;
        while (at < end && is_space(*at)) ++at;
        const char* start = at;
        while (at < end && !is_space(*at)) ++at;
        // The cursor moves past the word even when parsing fails, so the truncation check above
        // can use it.
        mCursor = static_cast<uint64_t>(at - reinterpret_cast<const char*>(file.data));
        if (start == at) return false;
        // std::from_chars does not accept a leading '+', so it is dropped unless it is the whole
        // word.
        if (*start == '+' && at - start > 1) ++start;
        std::from_chars_result r;
        if (is_float_type(type)) {
            r = std::from_chars(start, at, value);
        } else {
            int64_t integer = 0;
            // Integers are parsed as 64-bit and range-checked against the declared type, so "300"
            // is refused for uchar.
            r = std::from_chars(start, at, integer);
            value = static_cast<double>(integer);
            if (r.ec == std::errc() && r.ptr == at && !in_range(type, value)) return false;
        }
        return r.ec == std::errc() && r.ptr == at;
    }
    const uint32_t bytes = scalar_size(type);
    // Subtracting the cursor from the size keeps the bound check from overflowing.
    if (file.size - mCursor < bytes) return false;
    const uint8_t* at = file.data + mCursor;
    mCursor += bytes;
    const bool swap = file.format == EPlyFormat::BinaryBigEndian;
    switch (type) {
        case EPlyScalar::Int8: value = static_cast<int8_t>(*at); break;
        case EPlyScalar::UInt8: value = *at; break;
        case EPlyScalar::Int16: value = load_scalar<int16_t>(at, swap); break;
        case EPlyScalar::UInt16: value = load_scalar<uint16_t>(at, swap); break;
        case EPlyScalar::Int32: value = load_scalar<int32_t>(at, swap); break;
        case EPlyScalar::UInt32: value = load_scalar<uint32_t>(at, swap); break;
        case EPlyScalar::Float32: value = load_scalar<float>(at, swap); break;
        case EPlyScalar::Float64: value = load_scalar<double>(at, swap); break;
        case EPlyScalar::None: return false;
    }
    return true;
}

bool PlyRowReader::read_count(EPlyScalar type, uint64_t& count) {
    double value = 0.0;
    // A negative list count is refused before the cast to unsigned.
    if (!read_value(type, value) || value < 0.0) return false;
    count = static_cast<uint64_t>(value);
    return true;
}

bool PlyRowReader::skip_values(EPlyScalar type, uint64_t count) {
    const PlyFile& file = *mFile;
    if (file.format != EPlyFormat::Ascii) {
        const uint64_t size = scalar_size(type);
        // Dividing the bytes left by the item size keeps count * size from overflowing.
        if (count > (file.size - mCursor) / size) return false;
        mCursor += count * size;
        return true;
    }
    // Each item is at least one byte, so a count past the end fails on the way.
    for (uint64_t i = 0; i < count; ++i) {
        double ignored = 0.0;
        if (!read_value(type, ignored)) return false;
    }
    return true;
}

}  // namespace qel

/*
 * Parses the text of a .cube lookup table into CubeLutFile: a header of keywords (title, 1D and/or
 * 3D size, domains, input ranges), then rows of three numbers. Parser::run splits the text into
 * lines ending in LF, CR or CRLF and passes each to line(). line() sends keywords to their
 * handlers and everything else to data_row. The first data row closes the header and creates the
 * tables, 1D before 3D, which the rows then fill in that order. finish checks that every declared
 * row arrived. read_cube_lut resets the output, runs the parser, and on failure empties the tables
 * and reports whether memory ran out, with `error` holding "line N: reason".
 */
#include "processing/cube_lut.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qel {

namespace {

// A half-open [at, end) view of one line. Handlers take it by value, so each consumes its own
// copy.
struct Cursor {
    const char* at;
    const char* end;
};

// Newlines never reach here because lines are split first; NUL does not count as a space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

void skip_spaces(Cursor& c) {
    while (c.at < c.end && is_space(*c.at)) ++c.at;
}

// The next whitespace-separated word of the line.
bool next_word(Cursor& c, const char*& word, size_t& length) {
    // On false, `word` and `length` are left untouched.
    skip_spaces(c);
    if (c.at >= c.end) return false;
    word = c.at;
    while (c.at < c.end && !is_space(*c.at)) ++c.at;
    length = static_cast<size_t>(c.at - word);
    return true;
}

bool word_is(const char* word, size_t length, const char* keyword) {
    // Whole-word match: "TITLEX" is not TITLE.
    return std::strlen(keyword) == length && std::memcmp(word, keyword, length) == 0;
}

// Locale-independent; the whole word must be the number.
bool parse_float(const char* word, size_t length, float& out) {
    const char* begin = word;
    const char* end = word + length;
    // from_chars rejects a leading '+', so "+0.5" is accepted by skipping it. std::isfinite then
    // refuses the "inf" and "nan" that from_chars would accept.
    if (begin < end && *begin == '+') ++begin;
    const auto result = std::from_chars(begin, end, out);
    return result.ec == std::errc() && result.ptr == end && std::isfinite(out);
}

bool parse_size(const char* word, size_t length, uint32_t& out) {
    // No sign is allowed. A value past 32 bits sets an error code and fails, as does "33.0",
    // because the whole word must be used.
    const auto result = std::from_chars(word, word + length, out);
    return result.ec == std::errc() && result.ptr == word + length;
}

enum class ERowVerdict { Ok, TooFew, TooMany, NotANumber };

// Reads exactly `count` numbers and nothing else from the rest of the line.
ERowVerdict parse_floats(Cursor line, float* out, uint32_t count) {
    uint32_t found = 0;
    const char* word;
    size_t length;
    while (next_word(line, word, length)) {
        // Too many values is reported as soon as an extra word appears, before that word is
        // parsed. So "0 0 0 x" is TooMany, not NotANumber.
        if (found == count) return ERowVerdict::TooMany;
        if (!parse_float(word, length, out[found])) return ERowVerdict::NotANumber;
        ++found;
    }
    return found == count ? ERowVerdict::Ok : ERowVerdict::TooFew;
}

class Parser {
public:
    Parser(CubeLutFile& out, String& error) : mOut(out), mError(error) {}

    bool out_of_memory() const { return mOutOfMemory; }

    bool run(const char* text, uint64_t length) {
        const char* at = text;
        const char* end = text + length;
        // A leading UTF-8 byte order mark is skipped so the first keyword is recognised.
        if (length >= 3 && std::memcmp(at, "\xEF\xBB\xBF", 3) == 0) at += 3;
        uint32_t lineNumber = 0;
        while (at < end) {
            const char* lineEnd = at;
            while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r') ++lineEnd;
            ++lineNumber;
            // Bytes from this line's start to the end of the text; add_table uses it to cap its
            // reservation.
            mRemaining = static_cast<uint64_t>(end - at);
            if (!line(Cursor{at, lineEnd}, lineNumber)) return false;
            at = lineEnd;
            if (at < end && *at == '\r') {
                ++at;
                if (at < end && *at == '\n') ++at;
            } else if (at < end && *at == '\n') {
                ++at;
            }
        }
        // lineNumber is now the last line's number (0 for empty text), so errors from finish name
        // the final line.
        return finish(lineNumber);
    }

private:
    bool fail(uint32_t lineNumber, const char* what) {
        char buffer[160];
        // A reason longer than the buffer is cut off by snprintf.
        std::snprintf(buffer, sizeof(buffer), "line %u: %s", lineNumber, what);
        // The reason is lost when it has no room; the failure stands all the same.
        (void)mError.assign(buffer);
        return false;
    }

    bool fail_for_memory(uint32_t lineNumber, const char* what) {
        mOutOfMemory = true;
        return fail(lineNumber, what);
    }

    bool line(Cursor c, uint32_t lineNumber) {
        skip_spaces(c);
        // Only whole-line comments are skipped. "0 0 0 # x" after data fails as too many values.
        if (c.at >= c.end || *c.at == '#') return true;
        if (*c.at == '\0') return fail(lineNumber, "unexpected NUL byte");
        // Keywords are upper case; "nan" or "inf" in a row is bad data, not a keyword.
        const bool keyword = (*c.at >= 'A' && *c.at <= 'Z') || *c.at == '_';
        if (!keyword) return data_row(c, lineNumber);
        // Once rows have begun, any keyword fails, so every header keyword must come before the
        // first data row.
        if (mDataStarted) return fail(lineNumber, "keyword after the table data");
        const char* word;
        size_t length;
        // This cannot fail: the cursor is past the spaces and sits on a letter or '_'.
        next_word(c, word, length);
        if (word_is(word, length, "TITLE")) return title(c, lineNumber);
        if (word_is(word, length, "LUT_3D_SIZE")) return size(c, lineNumber, 3);
        if (word_is(word, length, "LUT_1D_SIZE")) return size(c, lineNumber, 1);
        if (word_is(word, length, "DOMAIN_MIN")) return domain(c, lineNumber, mDomainMin, &mHasDomainMin);
        if (word_is(word, length, "DOMAIN_MAX")) return domain(c, lineNumber, mDomainMax, &mHasDomainMax);
        if (word_is(word, length, "LUT_1D_INPUT_RANGE")) return input_range(c, lineNumber, mRange1D, &mHasRange1D);
        if (word_is(word, length, "LUT_3D_INPUT_RANGE")) return input_range(c, lineNumber, mRange3D, &mHasRange3D);
        // Unknown upper-case keywords are skipped along with the rest of their line.
        return true;  // other tools' keywords carry nothing we use
    }

    bool title(Cursor c, uint32_t lineNumber) {
        skip_spaces(c);
        const char* begin = c.at;
        const char* end = c.end;
        while (end > begin && is_space(end[-1])) --end;
        // `TITLE "My LUT" x` gives "My LUT", with anything after the closing quote dropped. An
        // unquoted title is the rest of the line, trimmed.
        if (begin < end && *begin == '"') {
            ++begin;
            const char* close = static_cast<const char*>(std::memchr(begin, '"', static_cast<size_t>(end - begin)));
            if (!close) return fail(lineNumber, "TITLE without its closing quote");
            end = close;
        }
        const uint32_t length = static_cast<uint32_t>(end - begin);
        const String title(mOut.title.allocator(), begin, length);
        // A copy shorter than requested means the allocator failed, so it is treated as out of
        // memory.
        if (title.length() != length || !mOut.title.assign(title))
            return fail_for_memory(lineNumber, "no memory for the title");
        return true;
    }

    bool size(Cursor c, uint32_t lineNumber, uint32_t dimension) {
        const char* word;
        size_t length;
        uint32_t n = 0;
        // Exactly one word is accepted: "LUT_3D_SIZE 33" passes, while "33 33" and "33.0" fail.
        if (!next_word(c, word, length) || !parse_size(word, length, n) || next_word(c, word, length)) {
            return fail(lineNumber, dimension == 3 ? "LUT_3D_SIZE needs one whole number" : "LUT_1D_SIZE needs one whole number");
        }
        const uint32_t limit = dimension == 3 ? kCubeLutMax3DSize : kCubeLutMax1DSize;
        if (n < 2 || n > limit) {
            return fail(lineNumber, dimension == 3 ? "LUT_3D_SIZE outside 2 to 256" : "LUT_1D_SIZE outside 2 to 65536");
        }
        uint32_t& slot = dimension == 3 ? mSize3D : mSize1D;
        // 0 marks the slot as unset, which the n < 2 check keeps apart from any accepted size.
        if (slot != 0) return fail(lineNumber, dimension == 3 ? "LUT_3D_SIZE given twice" : "LUT_1D_SIZE given twice");
        slot = n;
        return true;
    }

    bool domain(Cursor c, uint32_t lineNumber, float* out, bool* has) {
        // The numbers are written straight into the target. A bad line may leave it partly
        // overwritten, but the failure stops parsing.
        if (parse_floats(c, out, 3) != ERowVerdict::Ok) return fail(lineNumber, "a domain needs 3 numbers");
        *has = true;
        return true;
    }

    bool input_range(Cursor c, uint32_t lineNumber, float* out, bool* has) {
        if (parse_floats(c, out, 2) != ERowVerdict::Ok) return fail(lineNumber, "an input range needs 2 numbers");
        *has = true;
        return true;
    }

    // Makes the tables once the header ends, the 1D shaper first.
    bool start_data(uint32_t lineNumber) {
        // Set first, so later keyword lines fail even when table creation below fails.
        mDataStarted = true;
        if (mSize1D == 0 && mSize3D == 0) return fail(lineNumber, "table data before LUT_1D_SIZE or LUT_3D_SIZE");
        // The 1D table is pushed first. With LUT_1D_SIZE 4 and LUT_3D_SIZE 2, rows 1–4 fill the
        // shaper and the next 8 fill the cube.
        if ((mSize1D != 0 && !add_table(1, mSize1D, mHasRange1D ? mRange1D : nullptr)) ||
            (mSize3D != 0 && !add_table(3, mSize3D, mHasRange3D ? mRange3D : nullptr))) {
            return fail_for_memory(lineNumber, "no memory for the tables");
        }
        mTable = 0;
        mEntry = 0;
        return true;
    }

    bool add_table(uint32_t dimension, uint32_t n, const float* range) {
        CubeLutTable* added = mOut.tables.emplace_back();
        if (!added) return false;
        CubeLutTable& table = *added;
        table.dimension = dimension;
        table.sizeX = n;
        table.sizeY = dimension == 3 ? n : 1;
        table.sizeZ = dimension == 3 ? n : 1;
        // An input range sets all three axes first, then DOMAIN_MIN and DOMAIN_MAX override it per
        // axis. With neither given, the table keeps the bounds it was created with.
        for (int i = 0; i < 3; ++i) {
            if (range) {
                table.domainMin[i] = range[0];
                table.domainMax[i] = range[1];
            }
            if (mHasDomainMin) table.domainMin[i] = mDomainMin[i];
            if (mHasDomainMax) table.domainMax[i] = mDomainMax[i];
        }
        // Room for the rows the rest of the text can hold (a row takes at least 6
        // bytes), so a short file that declares a large table reserves little.
        // Only a hint: the rows' appends are checked.
        uint64_t entries = table.entry_count();
        // A 3D size of 65 is 274,625 entries, but with 600 bytes left the reservation is capped at
        // 600/6 + 1 = 101 entries, or 303 floats.
        if (entries > mRemaining / 6 + 1) entries = mRemaining / 6 + 1;
        (void)table.values.reserve(static_cast<uint32_t>(entries * 3u));
        return true;
    }

    bool data_row(Cursor c, uint32_t lineNumber) {
        if (!mDataStarted && !start_data(lineNumber)) return false;
        // mTable past the last table means every declared row has already been read.
        if (mTable >= mOut.tables.size()) return fail(lineNumber, "more data rows than the declared sizes hold");
        float rgb[3];
        switch (parse_floats(c, rgb, 3)) {
            case ERowVerdict::Ok: break;
            case ERowVerdict::TooFew: return fail(lineNumber, "a data row needs 3 numbers");
            case ERowVerdict::TooMany: return fail(lineNumber, "a data row has more than 3 values");
            case ERowVerdict::NotANumber: return fail(lineNumber, "a data row holds something other than numbers");
        }
        CubeLutTable& table = mOut.tables[mTable];
        for (float v : rgb)
            if (!table.values.push_back(v)) return fail_for_memory(lineNumber, "no memory for the table data");
        // A full table moves the fill position to the next table's first entry.
        if (++mEntry == table.entry_count()) {
            ++mTable;
            mEntry = 0;
        }
        return true;
    }

    bool finish(uint32_t lineNumber) {
        if (!mDataStarted) {
            // Sizes without any row: a table file cut before its data.
            if (mSize1D != 0 || mSize3D != 0) return fail(lineNumber, "the declared table has no data rows");
            return true;
        }
        if (mTable < mOut.tables.size()) {
            char buffer[120];
            std::snprintf(buffer, sizeof(buffer), "the file ends %llu row(s) short of the declared sizes",
                          static_cast<unsigned long long>(remaining_rows()));
            return fail(lineNumber, buffer);
        }
        return true;
    }

    // Callers ensure mTable is a valid index: finish calls this only when mTable < tables.size().
    uint64_t remaining_rows() const {
        uint64_t rows = mOut.tables[mTable].entry_count() - mEntry;
        for (uint32_t t = mTable + 1; t < mOut.tables.size(); ++t) rows += mOut.tables[t].entry_count();
        return rows;
    }

    CubeLutFile& mOut;
    String& mError;
    uint32_t mSize1D = 0, mSize3D = 0;
    float mDomainMin[3] = {0, 0, 0}, mDomainMax[3] = {1, 1, 1};
    float mRange1D[2] = {0, 1}, mRange3D[2] = {0, 1};
    bool mHasDomainMin = false, mHasDomainMax = false, mHasRange1D = false, mHasRange3D = false;
    bool mDataStarted = false;
    uint64_t mRemaining = 0;  // bytes from the current line to the end
    uint32_t mTable = 0;
    uint64_t mEntry = 0;
    bool mOutOfMemory = false;
};

}  // namespace

// `outOfMemory` is written only on failure; on success it is left as the caller set it.
bool read_cube_lut(const char* text, uint64_t length, CubeLutFile& out, String& error, bool* outOfMemory) {
    out.tables.clear();
    out.title.clear();
    error.clear();
    // Null text with length 0 is read as empty text, which succeeds with no tables.
    if (!text && length > 0) {
        (void)error.assign("no text");  // an empty reason when even that has no room
        return false;
    }
    Parser parser(out, error);
    if (!parser.run(text ? text : "", length)) {
        // Partial tables never reach the caller; the title is left as parsed.
        out.tables.clear();
        if (outOfMemory) *outOfMemory = parser.out_of_memory();
        return false;
    }
    return true;
}

// Only the path is lower-cased, so `extension` must be given in lower case.
bool lut_path_has_extension(const char* path, const char* extension) {
    if (!path || !extension) return false;
    const size_t length = std::strlen(path);
    const size_t n = std::strlen(extension);
    if (length < n) return false;
    const char* ext = path + length - n;
    for (size_t i = 0; i < n; ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != extension[i]) return false;
    }
    // "x/.cube" is a hidden file without an extension, not a table.
    return length > n && path[length - n - 1] != '/';
}

bool is_cube_lut_path(const char* path) { return lut_path_has_extension(path, ".cube"); }

}  // namespace qel

/*
 * Tests the PLY header parser and row reader on files that the fixtures write in ascii and in both
 * binary byte orders. read_element makes the calls in the order the reader needs them:
 * parse_ply_header fills a PlyFile, find_ply_element and find_ply_property turn names into
 * indices, PlyRowReader::begin takes the element and the wanted indices, and next is then called
 * once per row the header declares. Its Read result records how far that sequence got, so a test
 * can tell whether a failure came at the header, at begin or at a row. The cases cover every
 * scalar type and alias, CRLF headers with comments, malformed headers, truncated bodies, counts
 * larger than the data, and ascii values that do not fit their type.
 */
#include "importers/ply_reader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "splat_fixtures.h"

namespace qel {
namespace {

using test::PlyElem;
using test::PlyFormat;

// Outcome of read_element. The three flags are set in order, and a later flag is true only if the
// earlier ones are. error holds the message of the step that failed, and rows holds every row read
// before any failure.
struct Read {
    bool headerOk = false;
    bool begun = false;
    bool rowsOk = false;
    std::vector<std::vector<float>> rows;
    std::string error;
};

// Reads every row of `element` for the named properties.
Read read_element(const std::vector<uint8_t>& bytes, const char* element, const std::vector<std::string>& names) {
    Read r;
    PlyFile file(memory_globals::system_allocator());
    // Non-null from the start, so the std::string built from it on any failure path always has a
    // pointer to copy.
    const char* error = "";
    r.headerOk = parse_ply_header(bytes.data(), bytes.size(), file, &error);
    if (!r.headerOk) {
        r.error = error;
        return r;
    }
    const int32_t e = find_ply_element(file, element);
    std::vector<int32_t> wanted;
    // One index per requested name, in the caller's order. That order sets the column order of
    // each row, so {"b", "a"} returns b first.
    for (const std::string& n : names) wanted.push_back(find_ply_property(file, static_cast<uint32_t>(e), n.c_str()));
    PlyRowReader reader(memory_globals::system_allocator());
    // Tests below expect begin itself to refuse an element whose declared rows cannot fit in the
    // bytes, so begun is kept apart from rowsOk.
    r.begun = reader.begin(file, static_cast<uint32_t>(e), wanted.data(), static_cast<uint32_t>(wanted.size()), &error);
    if (!r.begun) {
        r.error = error;
        return r;
    }
    r.rowsOk = true;
    // The row count comes from the header, so a body with fewer rows than declared must make next
    // fail rather than end the loop early.
    for (uint64_t i = 0; i < file.elements[static_cast<uint32_t>(e)].count; ++i) {
        // One float per wanted property, matching the count given to begin.
        std::vector<float> values(names.size());
        if (!reader.next(values.data(), &error)) {
            r.rowsOk = false;
            r.error = error;
            break;
        }
        r.rows.push_back(values);
    }
    return r;
}

// An element with list properties before the vertices, every scalar type in the
// vertices (with a list among them), and an element after them.
std::vector<PlyElem> mixed_elements() {
    // Each camera row holds id, then the refs list as its count followed by that many ints, then
    // focal. {1, 3, 10, -20, 30, 1.5} is id 1 with three refs and focal 1.5; {2, 0, 2.5} has an
    // empty list.
    PlyElem before{"camera", {{"uchar", "id", ""}, {"int", "refs", "uchar"}, {"double", "focal", ""}}, {}};
    before.rows = {{1, 3, 10, -20, 30, 1.5}, {2, 0, 2.5}, {3, 1, 7, -0.125}};
    PlyElem vertex{"vertex", {}, {}};
    // Sixteen names, the classic ones and their sized aliases, each becoming a scalar property
    // named p_ followed by the type.
    const char* types[] = {"char",  "uchar",  "short", "ushort", "int",   "uint",    "float",  "double",
                           "int8",  "uint8",  "int16", "uint16", "int32", "uint32",  "float32", "float64"};
    for (const char* t : types) vertex.props.push_back({t, std::string("p_") + t, ""});
    // Placed at index 3, between p_short and p_ushort, so the reader must step over the list's
    // count and items to reach every later column.
    vertex.props.insert(vertex.props.begin() + 3, {"ushort", "tags", "uint"});
    // The first row has 19 values: three scalars, the tags list as count 2 with items 7 and 9,
    // then thirteen scalars. The second row has 17, because its list has count 0. Values sit at
    // type limits, such as -128 and 127 for char and 4294967295 for uint.
    vertex.rows = {
        {-128, 255, -32768, 2, 7, 9, 65535, -2147483648.0, 4294967295.0, 0.5, -1e300, -1, 200, -300, 60000, -7, 7, 0.25, 1e-3},
        {127, 0, 32767, 0, 0, 2147483647.0, 0, -2.75, 3.0, 127, 0, 1, 0, 0, 0, 1e10, -8.5},
    };
    // Trailing rows of varying list length after the vertices, which a read of the vertex element
    // must not depend on.
    PlyElem after{"face", {{"int", "vertex_indices", "uchar"}}, {{3, 0, 1, 2}, {4, 0, 1, 2, 3}}};
    return {before, vertex, after};
}

// Property names in declaration order without the tags list, so column j of a read row lines up
// with column j of the expected table.
const std::vector<std::string> kMixedNames = {"p_char",   "p_uchar",  "p_short",  "p_ushort", "p_int",  "p_uint",
                                              "p_float",  "p_double", "p_int8",   "p_uint8",  "p_int16", "p_uint16",
                                              "p_int32",  "p_uint32", "p_float32", "p_float64"};

// Each format is written from the same elements. Each value is compared with the expected double
// converted to float, so values with no exact float, such as 4294967295 or 1e-3, must round the
// same way.
TEST(PlyReader, EveryFormatReadsEveryScalarTypeByItsValue) {
    // Rows of the vertex element without the list's count and items.
    const std::vector<std::vector<double>> expected = {
        {-128, 255, -32768, 65535, -2147483648.0, 4294967295.0, 0.5, -1e300, -1, 200, -300, 60000, -7, 7, 0.25, 1e-3},
        {127, 0, 32767, 0, 2147483647.0, 0, -2.75, 3.0, 127, 0, 1, 0, 0, 0, 1e10, -8.5},
    };
    for (PlyFormat format : {PlyFormat::Ascii, PlyFormat::LittleEndian, PlyFormat::BigEndian}) {
        SCOPED_TRACE(test::ply_format_name(format));
        const Read r = read_element(test::write_ply(format, mixed_elements()), "vertex", kMixedNames);
        ASSERT_TRUE(r.rowsOk) << r.error;
        ASSERT_EQ(r.rows.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            for (size_t j = 0; j < kMixedNames.size(); ++j) {
                EXPECT_EQ(r.rows[i][j], static_cast<float>(expected[i][j])) << kMixedNames[j] << " row " << i;
            }
        }
    }
}

// The \r\n line ends reach the whole ascii file but only the binary header, since write_ply adds
// no separators to binary rows. The comment line that write_ply always adds is present in both.
TEST(PlyReader, WindowsLineEndsAndCommentsInTheHeader) {
    std::vector<PlyElem> elements = {{"vertex", {{"float", "a", ""}, {"int", "b", ""}}, {{1.5, -3}, {2, 4}}}};
    for (PlyFormat format : {PlyFormat::Ascii, PlyFormat::LittleEndian}) {
        const Read r = read_element(test::write_ply(format, elements, "\r\n"), "vertex", {"b", "a"});
        ASSERT_TRUE(r.rowsOk) << r.error;
        // Columns come back in the requested order, b then a, not in file order.
        EXPECT_EQ(r.rows[0], (std::vector<float>{-3, 1.5f}));
        EXPECT_EQ(r.rows[1], (std::vector<float>{4, 2}));
    }
}

// Each header must be refused with a message, and must leave file.elements empty so that a partial
// parse keeps nothing.
TEST(PlyReader, BadHeadersAreRefused) {
    const char* headers[] = {
        "",
        "plyx\nformat ascii 1.0\nend_header\n",
        "ply\nend_header\n",                                                          // no format
        "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n",                 // no end
        "ply\nformat binary_middle_endian 1.0\nend_header\n",
        "ply\nformat ascii 1.0\nproperty float x\nend_header\n",                       // no element yet
        "ply\nformat ascii 1.0\nelement vertex -1\nend_header\n",
        "ply\nformat ascii 1.0\nelement vertex 99999999999999999999999\nend_header\n",
        "ply\nformat ascii 1.0\nelement vertex 1\nproperty half x\nend_header\n",
        "ply\nformat ascii 1.0\nelement vertex 1\nproperty list float int x\nend_header\n",
        "ply\nformat ascii 1.0\nelement vertex 1\nproperty float\nend_header\n",
        "ply\nformat ascii 1.0\nbogus line\nend_header\n",
    };
    for (const char* h : headers) {
        const std::vector<uint8_t> bytes(h, h + std::strlen(h));
        PlyFile file(memory_globals::system_allocator());
        // Starts null, so the check below proves that the parser wrote a message.
        const char* error = nullptr;
        EXPECT_FALSE(parse_ply_header(bytes.data(), bytes.size(), file, &error)) << h;
        EXPECT_NE(error, nullptr) << h;
        EXPECT_TRUE(file.elements.empty()) << h;
    }
}

// Every cut keeps at least the header, so the header must parse. Each shorter body must then fail
// either at begin or at some row.
TEST(PlyReader, TruncatedBodiesFailWithoutReadingPastTheEnd) {
    std::vector<PlyElem> elements = mixed_elements();
    // Without the face element, every cut removes bytes that the vertex read depends on, either
    // vertex rows or camera rows it must skip.
    elements.pop_back();  // the vertices end the file
    for (PlyFormat format : {PlyFormat::Ascii, PlyFormat::LittleEndian, PlyFormat::BigEndian}) {
        const std::vector<uint8_t> whole = test::write_ply(format, elements);
        PlyFile file(memory_globals::system_allocator());
        const char* error = nullptr;
        ASSERT_TRUE(parse_ply_header(whole.data(), whole.size(), file, &error));
        // An ascii file cut inside its last number may still end in a number.
        size_t end = whole.size();
        // A cut of the last value from -8.5 to -8 would still parse as a number. Stepping back
        // over trailing spaces and then the last token means no such cut is tried.
        if (format == PlyFormat::Ascii) {
            while (end > 0 && std::isspace(whole[end - 1])) --end;
            while (end > 0 && !std::isspace(whole[end - 1])) --end;
        }
        // keep stops below end, so the complete file is never among the cuts.
        for (size_t keep = file.bodyOffset; keep < end; ++keep) {
            // A copy of exactly `keep` bytes, so the sanitizer sees any read past it.
            const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(keep));
            const Read r = read_element(cut, "vertex", kMixedNames);
            EXPECT_TRUE(r.headerOk);
            // Only begin and every row both succeeding counts as a failure of the test.
            EXPECT_FALSE(r.begun && r.rowsOk) << test::ply_format_name(format) << " cut at " << keep;
        }
    }
}

TEST(PlyReader, CountsBeyondTheDataAreRefusedBeforeAnyRowIsRead) {
    const std::string header =
        "ply\nformat binary_little_endian 1.0\nelement extra 4000000000\nproperty list uint uchar ids\n"
        "element vertex 3000000000\nproperty float x\nend_header\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    // Each empty list of extra is a four-byte uint count of zero. The 64 bytes cover 16 of its
    // 4000000000 rows and none of the 3000000000 vertices.
    bytes.resize(bytes.size() + 64, 0);  // 16 empty lists then nothing
    const Read r = read_element(bytes, "vertex", {"x"});
    EXPECT_TRUE(r.headerOk);
    EXPECT_FALSE(r.begun);

    const std::string direct =
        "ply\nformat ascii 1.0\nelement vertex 18446744073709551615\nproperty float x\nend_header\n1 2 3\n";
    const Read d = read_element(std::vector<uint8_t>(direct.begin(), direct.end()), "vertex", {"x"});
    EXPECT_FALSE(d.begun);

    // Rows without properties take no bytes: no count of them can be checked.
    const std::string empty = "ply\nformat binary_big_endian 1.0\nelement vertex 1700000000\nend_header\n";
    const Read e = read_element(std::vector<uint8_t>(empty.begin(), empty.end()), "vertex", {});
    EXPECT_FALSE(e.begun);
}

// Each body is one token that is not a valid uchar: letters, a value above 255, a negative, a
// fraction, and a number followed by letters. The header and begin accept each file, and the
// single next call must fail.
TEST(PlyReader, AsciiValuesMustParseAsTheirType) {
    const char* bodies[] = {"abc", "300", "-1", "1.5", "1e3x"};
    for (const char* body : bodies) {
        const std::string text = std::string("ply\nformat ascii 1.0\nelement vertex 1\nproperty uchar v\nend_header\n") + body;
        const Read r = read_element(std::vector<uint8_t>(text.begin(), text.end()), "vertex", {"v"});
        EXPECT_TRUE(r.begun) << body;
        EXPECT_FALSE(r.rowsOk) << body;
    }
    const std::string good = "ply\nformat ascii 1.0\nelement vertex 2\nproperty uchar v\nproperty float f\nend_header\n"
                             "+7 -1.5e2\n255\tnan";
    const Read r = read_element(std::vector<uint8_t>(good.begin(), good.end()), "vertex", {"v", "f"});
    ASSERT_TRUE(r.rowsOk) << r.error;
    EXPECT_EQ(r.rows[0], (std::vector<float>{7, -150}));
    EXPECT_EQ(r.rows[1][0], 255.0f);
    EXPECT_TRUE(std::isnan(r.rows[1][1]));
}

}  // namespace
}  // namespace qel

#pragma once
// PLY files read in place from a byte span: the header into elements and
// properties, then the rows of one element as floats. Ascii and both binary
// byte orders, every scalar type (with their sized aliases), list properties in
// any element. Nothing is read past the span; element counts are checked
// against the bytes that are left before anything is sized by them.
#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"

namespace qel {

enum class EPlyFormat : uint8_t { Ascii, BinaryLittleEndian, BinaryBigEndian };

enum class EPlyScalar : uint8_t { None, Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

// A name inside the file's bytes (not NUL-terminated).
struct PlyName {
    const char* text = nullptr;
    uint32_t length = 0;
    bool equals(const char* name) const;
};

struct PlyProperty {
    PlyName name;
    EPlyScalar type = EPlyScalar::None;       // the value type (of the items for a list)
    EPlyScalar countType = EPlyScalar::None;  // None for a scalar property
    bool is_list() const { return countType != EPlyScalar::None; }
};

struct PlyElement {
    PlyName name;
    uint64_t count = 0;
    uint32_t firstProperty = 0;  // into PlyFile::properties
    uint32_t propertyCount = 0;
};

struct PlyFile {
    explicit PlyFile(Allocator* allocator) : elements(allocator), properties(allocator) {}
    EPlyFormat format = EPlyFormat::Ascii;
    const uint8_t* data = nullptr;  // the whole file; must outlive the PlyFile
    uint64_t size = 0;
    uint64_t bodyOffset = 0;  // first byte after the "end_header" line
    Vector<PlyElement> elements;
    Vector<PlyProperty> properties;
};

// The reason given when the header's lists or a reader's slots could not grow;
// callers tell it apart by its address.
extern const char* const kPlyOutOfMemory;

// Fills `file` from the header. On failure returns false with a short reason.
bool parse_ply_header(const uint8_t* data, uint64_t size, PlyFile& file, const char** error);

// Index of the first element of that name, or -1.
int32_t find_ply_element(const PlyFile& file, const char* name);
// Index within the element of its first property of that name, or -1.
int32_t find_ply_property(const PlyFile& file, uint32_t element, const char* name);

// Reads the rows of one element in order, each as the values of the chosen
// scalar properties converted to float. Rows of the elements before it are
// walked over; elements after it are not looked at.
class PlyRowReader {
public:
    explicit PlyRowReader(Allocator* allocator) : mSlots(allocator) {}

    // `wanted` holds property indices within the element (scalar properties
    // only); the values of a row come out in that order. False, with a reason,
    // when the element's rows cannot all be present in the bytes left.
    bool begin(const PlyFile& file, uint32_t element, const int32_t* wanted, uint32_t wantedCount,
               const char** error);
    // The next row's values; false, with a reason, for a truncated or malformed row.
    bool next(float* values, const char** error);

private:
    bool skip_rows(const PlyElement& element, uint64_t rows, const char** error);
    bool read_row(const PlyElement& element, float* values, const char** error);
    bool read_value(EPlyScalar type, double& value);
    bool read_count(EPlyScalar type, uint64_t& count);
    bool skip_values(EPlyScalar type, uint64_t count);

    const PlyFile* mFile = nullptr;
    uint64_t mCursor = 0;
    uint32_t mElement = 0;
    uint64_t mRowsLeft = 0;
    Vector<int32_t> mSlots;  // per property of the element: output slot or -1
};

}  // namespace qel

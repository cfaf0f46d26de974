#pragma once
// Reader of the text ".cube" colour lookup-table format. A file holds up to two
// tables, kept in file order: a one-dimensional shaper ("LUT_1D_SIZE") and a
// three-dimensional table ("LUT_3D_SIZE"); when both are declared the 1D rows come
// first. Lines: "#" comments, blank lines, keywords (TITLE, LUT_1D_SIZE,
// LUT_3D_SIZE, DOMAIN_MIN, DOMAIN_MAX, LUT_1D_INPUT_RANGE, LUT_3D_INPUT_RANGE;
// other keywords are skipped), then data rows of three numbers, red varying
// fastest in a 3D table. LF, CRLF or CR line ends; an optional UTF-8 byte-order mark.
// The binary ".smcube" reader (smcube_lut.h) fills the same records.
#include <cstdint>

#include "core/allocator.h"
#include "core/string.h"
#include "core/vector.h"

namespace qel {

inline constexpr uint32_t kCubeLutMax3DSize = 256;
inline constexpr uint32_t kCubeLutMax1DSize = 65536;

enum class ECubeLutDataType : uint32_t { Float32 = 0, Float16 = 1 };

struct CubeLutTable {
    explicit CubeLutTable(Allocator* allocator) : values(allocator) {}

    uint32_t dimension = 0;  // 1 or 3; 1 to 3 from ".smcube"
    uint32_t channels = 3;   // 3; 3 or 4 from ".smcube"
    ECubeLutDataType dataType = ECubeLutDataType::Float32;  // of the file; values are floats either way
    uint32_t sizeX = 0, sizeY = 0, sizeZ = 0;  // a 1D table is size x 1 x 1
    float domainMin[3] = {0.0f, 0.0f, 0.0f};
    float domainMax[3] = {1.0f, 1.0f, 1.0f};
    Vector<float> values;  // channels per entry, entries in file order

    uint64_t entry_count() const { return uint64_t(sizeX) * sizeY * sizeZ; }
};

struct CubeLutFile {
    explicit CubeLutFile(Allocator* allocator) : title(allocator), tables(allocator) {}

    String title;
    Vector<CubeLutTable> tables;
};

// Parses `length` bytes. False with a reason ("line 12: expected 3 values", ...)
// in `error` when the text is not a well-formed table file, or with `*outOfMemory`
// set (when given) when the tables could not be held; `out` then holds no table.
bool read_cube_lut(const char* text, uint64_t length, CubeLutFile& out, String& error, bool* outOfMemory = nullptr);

// True for a path whose extension is ".cube" in any letter case.
bool is_cube_lut_path(const char* path);

// True when the path ends in `extension` (lower case, with its dot) in any
// letter case, after at least one character of a name.
bool lut_path_has_extension(const char* path, const char* extension);

}  // namespace qel

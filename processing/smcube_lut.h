#pragma once
// Reader of the binary ".smcube" colour lookup-table format, into the records
// of the text reader (cube_lut.h). Little-endian throughout: the magic "SML1",
// then chunks of a 4-byte type, a 64-bit data size and that many bytes.
// "Titl" holds the title, "ALut" one table (tables keep file order), other
// types are skipped. A table's data: seven 32-bit numbers (channels 3 or 4,
// dimension 1 to 3, data type 0 float32 or 1 float16, filter 0 none or 1 byte
// delta, sizes x, y, z), then channels x entries values, x varying fastest.
// Every table is read whatever its kind; what to accept is the caller's choice.
#include <cstdint>

#include "processing/cube_lut.h"

namespace qel {

// Reads `length` bytes. False with a reason ("table at byte 8: 0 channels", ...)
// in `error` when the bytes are not a well-formed file, or with `*outOfMemory`
// set (when given) when the tables could not be held; `out` then holds no
// table. Half-float values are widened to floats; a value that is not a finite
// number is refused, as in the text format.
bool read_smcube_lut(const uint8_t* bytes, uint64_t length, CubeLutFile& out, String& error,
                     bool* outOfMemory = nullptr);

// True for a path whose extension is ".smcube" in any letter case.
bool is_smcube_lut_path(const char* path);

}  // namespace qel

#pragma once
// What a glTF primitive's mode makes of its vertex (or index) list. The engine
// draws triangles only: triangle lists, strips and fans become triangle lists;
// points, lines and values glTF does not define are left out.
#include <cstdint>

#include "core/vector.h"

namespace qel {

// True for modes 4 (triangles), 5 (triangle strip) and 6 (triangle fan).
bool gltf_mode_draws_triangles(int mode);

// "points", "lines", "line loop", ... for modes 0 to 6, else "not a glTF mode".
const char* gltf_mode_name(int mode);

// At most this many triangles come from `corners` list entries of a primitive.
uint64_t gltf_mode_triangle_bound(int mode, uint64_t corners);

// The triangles of a strip (5) or fan (6) over `corners` as a list of three
// entries per triangle, each wound like the first; the degenerate ones (two equal
// corners), which join strips, are dropped. False when `out` could not grow.
bool gltf_strip_or_fan_triangles(int mode, const Vector<uint32_t>& corners, Vector<uint32_t>& out);

}  // namespace qel

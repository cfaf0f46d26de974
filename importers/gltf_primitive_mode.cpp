/*
 * Turns a glTF primitive's mode into what the importer needs: whether it yields triangles, a name
 * for log lines, an upper bound on its triangle count, and the expansion of a strip or fan into a
 * plain list of three corners per triangle. The expansion can give fewer triangles than the bound,
 * because degenerate triangles are dropped.
 */
#include "importers/gltf_primitive_mode.h"

#include "tiny_gltf.h"

namespace qel {

bool gltf_mode_draws_triangles(int mode) {
    return mode == TINYGLTF_MODE_TRIANGLES || mode == TINYGLTF_MODE_TRIANGLE_STRIP ||
           mode == TINYGLTF_MODE_TRIANGLE_FAN;
}

const char* gltf_mode_name(int mode) {
    switch (mode) {
        case TINYGLTF_MODE_POINTS: return "points";
        case TINYGLTF_MODE_LINE: return "lines";
        case TINYGLTF_MODE_LINE_LOOP: return "line loop";
        case TINYGLTF_MODE_LINE_STRIP: return "line strip";
        case TINYGLTF_MODE_TRIANGLES: return "triangles";
        case TINYGLTF_MODE_TRIANGLE_STRIP: return "triangle strip";
        case TINYGLTF_MODE_TRIANGLE_FAN: return "triangle fan";
        default: return "not a glTF mode";
    }
}

uint64_t gltf_mode_triangle_bound(int mode, uint64_t corners) {
    // For example, 7 list entries give 2 triangles, and a strip or fan of 5 corners gives at most
    // 3.
    if (mode == TINYGLTF_MODE_TRIANGLES) return corners / 3;
    if (mode == TINYGLTF_MODE_TRIANGLE_STRIP || mode == TINYGLTF_MODE_TRIANGLE_FAN) {
        return corners >= 3 ? corners - 2 : 0;
    }
    return 0;
}

bool gltf_strip_or_fan_triangles(int mode, const Vector<uint32_t>& corners, Vector<uint32_t>& out) {
    out.clear();
    const uint32_t n = corners.size();
    if (n < 3) return true;
    // Three entries per triangle. A count past 32 bits fails before anything is reserved.
    const uint64_t entries = 3ull * (n - 2);
    if (entries > 0xFFFFFFFFull || !out.reserve(static_cast<uint32_t>(entries))) return false;
    const bool fan = mode == TINYGLTF_MODE_TRIANGLE_FAN;
    for (uint32_t i = 0; i + 2 < n; ++i) {
        // A strip's odd triangles take their last two corners in swapped order,
        // so that every triangle faces the way the first one does.
        const uint32_t odd = i & 1u;
        // With corners 0,1,2,3 a strip gives (0,1,2) and (1,3,2), and a fan gives (1,2,0) and
        // (2,3,0), which is the first triangle rotated and so keeps its winding.
        const uint32_t a = fan ? corners[i + 1] : corners[i];
        const uint32_t b = fan ? corners[i + 2] : corners[i + 1 + odd];
        const uint32_t c = fan ? corners[0] : corners[i + 2 - odd];
        if (a == b || b == c || a == c) continue;
        if (!out.push_back(a) || !out.push_back(b) || !out.push_back(c)) return false;
    }
    return true;
}

}  // namespace qel

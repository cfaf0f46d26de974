// Writes the two lookup textures of the morphological anti-aliasing passes,
// computed from their definitions:
//   <dir>/area_tex.tga    160 x 560, red and green: the areas that a pixel on an
//                         edge line takes from the pixel across the line;
//   <dir>/search_tex.tga  64 x 16, one channel: how far an edge search that
//                         stopped on a two-pixel bilinear fetch still goes.
// The programs that read them are shaders/passes/post/smaa_weights.frag.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// ---- area texture -------------------------------------------------------
// Orthogonal part: columns 0-79, rows 0-79 (the only sub-sample position the
// single-sample passes use; the other six row blocks and the diagonal half,
// columns 80-159, stay zero). A 16 x 16 patch per pair of end patterns
// (e1 = column / 16, e2 = row / 16); within a patch, texel (a, b) holds the
// line whose pixel lies a^2 pixels from its left (or top) end and b^2 from its
// right (or bottom) end: the programs sample at the square roots of the
// distances, so short lines get the finest steps.
// End patterns: 0 no crossing edge, 1 a crossing edge on the far side of the
// line (the line bends away from the pixel), 3 on the pixel's side (the line
// bends into it), 4 both (no bend can be told); 2 does not occur.
constexpr int kAreaWidth = 160;
constexpr int kAreaHeight = 560;
constexpr int kPatch = 16;

// End height of the reconstructed line for a pattern: + into the pixel's row.
bool end_height(int pattern, double& h) {
    if (pattern == 3) h = 0.5;
    else if (pattern == 1) h = -0.5;
    else return false;
    return true;
}

// Height of the reconstructed line at u in [0, d]: from an end with a bend to
// the middle of the line (one end), through both halves (same side), or
// straight across (opposite sides).
double line_height(bool hasLeft, double hl, bool hasRight, double hr, double d, double u) {
    const double half = 0.5 * d;
    if (hasLeft && hasRight && (hl > 0) != (hr > 0)) return hl + (hr - hl) * u / d;
    if (u < half) return hasLeft ? hl * (1.0 - u / half) : 0.0;
    return hasRight ? hr * (u / half - 1.0) : 0.0;
}

// Areas (into the pixel's side, into the far side) for the pixel `left`
// pixels from the left end and `right` from the right end.
void ortho_area(int e1, int e2, double left, double right, double& into, double& away) {
    into = away = 0.0;
    double hl = 0.0, hr = 0.0;
    const bool hasLeft = end_height(e1, hl), hasRight = end_height(e2, hr);
    if (!hasLeft && !hasRight) return;
    const double d = left + right + 1.0;
    constexpr int kSteps = 4096;
    for (int i = 0; i < kSteps; ++i) {
        const double u = left + (i + 0.5) / kSteps;
        const double h = line_height(hasLeft, hl, hasRight, hr, d, u);
        if (h > 0) into += h / kSteps;
        else away -= h / kSteps;
    }
}

uint8_t to_byte(double v) {
    const double b = std::floor(v * 255.0 + 0.5);
    return uint8_t(b < 0 ? 0 : b > 255 ? 255 : b);
}

std::vector<uint8_t> area_texture() {
    std::vector<uint8_t> rgb(size_t(kAreaWidth) * kAreaHeight * 3, 0);
    for (int y = 0; y < 5 * kPatch; ++y) {
        for (int x = 0; x < 5 * kPatch; ++x) {
            const int e1 = x / kPatch, e2 = y / kPatch;
            const double a = x % kPatch, b = y % kPatch;
            double into = 0, away = 0;
            ortho_area(e1, e2, a * a, b * b, into, away);
            uint8_t* t = &rgb[(size_t(y) * kAreaWidth + x) * 3];
            t[0] = to_byte(into);
            t[1] = to_byte(away);
        }
    }
    return rgb;
}

// ---- search texture -----------------------------------------------------
// An edge search steps two pixels at a time with one bilinear fetch placed a
// quarter pixel off the nearer pixel's centre and an eighth of a pixel off the
// line's row, so that each channel carries four edge bits with weights
// 21, 7, 3 and 1 (in 32nds): near pixel / line row, far pixel / line row,
// near pixel / other row, far pixel / other row. Columns 0-32 answer searches
// towards the left (up), columns 33-63 towards the right (down), column c
// holding the crossing channel 32 e = c (or c - 33); row r holds the line
// channel 32 e = 32 - r. The texel is 127 times the number of pixels the line
// still runs past the last full step (0, 1 or 2).
constexpr int kSearchWidth = 64;
constexpr int kSearchHeight = 16;
constexpr int kBitWeights[4] = {1, 3, 7, 21};  // bits 0..3

// Edge bits of a fetched value v / 32, or -1 when no edge combination gives it.
int edge_bits(int v) {
    for (int bits = 0; bits < 16; ++bits) {
        int sum = 0;
        for (int b = 0; b < 4; ++b) sum += ((bits >> b) & 1) * kBitWeights[b];
        if (sum == v) return bits;
    }
    return -1;
}

bool bit(int bits, int b) { return ((bits >> b) & 1) != 0; }

// Bits: 3 near pixel on the line's row, 2 far pixel on it, 1 near pixel on
// the other row, 0 far pixel on the other row. `line` carries the edges along
// the line, `crossing` those across it at each pixel's near side.
int delta_towards_start(int crossing, int line) {
    int d = 0;
    if (bit(line, 3)) d += 1;
    if (d == 1 && bit(line, 2) && !bit(crossing, 1) && !bit(crossing, 3)) d += 1;
    return d;
}

int delta_towards_end(int crossing, int line) {
    int d = 0;
    if (bit(line, 3) && !bit(crossing, 1) && !bit(crossing, 3)) d += 1;
    if (d == 1 && bit(line, 2) && !bit(crossing, 0) && !bit(crossing, 2)) d += 1;
    return d;
}

std::vector<uint8_t> search_texture() {
    std::vector<uint8_t> r(size_t(kSearchWidth) * kSearchHeight, 0);
    for (int row = 0; row < kSearchHeight; ++row) {
        const int line = edge_bits(32 - row);
        for (int col = 0; col < kSearchWidth; ++col) {
            const bool towardsEnd = col >= 33;
            const int crossing = edge_bits(towardsEnd ? col - 33 : col);
            if (line < 0 || crossing < 0) continue;
            const int d = towardsEnd ? delta_towards_end(crossing, line) : delta_towards_start(crossing, line);
            r[size_t(row) * kSearchWidth + col] = uint8_t(127 * d);
        }
    }
    return r;
}

// Uncompressed TGA, top row first; `channels` 1 (grey) or 3 (stored BGR).
bool write_tga(const std::string& path, int width, int height, int channels, const std::vector<uint8_t>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    uint8_t header[18] = {};
    header[2] = channels == 1 ? 3 : 2;
    header[12] = uint8_t(width & 0xFF);
    header[13] = uint8_t(width >> 8);
    header[14] = uint8_t(height & 0xFF);
    header[15] = uint8_t(height >> 8);
    header[16] = uint8_t(channels * 8);
    header[17] = 0x20;  // top-left origin
    bool ok = std::fwrite(header, 1, sizeof(header), f) == sizeof(header);
    std::vector<uint8_t> out(data.size());
    for (size_t i = 0; i < data.size(); i += size_t(channels)) {
        if (channels == 3) {
            out[i] = data[i + 2];
            out[i + 1] = data[i + 1];
            out[i + 2] = data[i];
        } else {
            out[i] = data[i];
        }
    }
    ok = ok && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: smaa_textures <output directory>\n");
        return 2;
    }
    const std::string dir = argv[1];
    if (!write_tga(dir + "/area_tex.tga", kAreaWidth, kAreaHeight, 3, area_texture()) ||
        !write_tga(dir + "/search_tex.tga", kSearchWidth, kSearchHeight, 1, search_texture())) {
        std::fprintf(stderr, "smaa_textures: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}

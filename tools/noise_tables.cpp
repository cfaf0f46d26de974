// Writes the blue-noise sampling tables that the renderer and the texture
// processor read from "<assets>/noise":
//
//   noise_tables <output directory>
//
// "rank1_sequence.bin": 4096 points of a 10-dimensional rank-1 (Korobov)
// lattice, point-major floats in [0, 1), in radical-inverse order so that
// every power-of-two prefix is a lattice of its own. The generator is the
// multiplier whose two-dimensional projections keep the largest smallest
// distance on the torus over all those prefixes.
//
// "scrambling_key_<n>spp.bin" (n = 1, 2, 4, ..., 256): 128 x 128 pixels, two
// 32-bit Cranley-Patterson rotations per pixel (entry 2 (128 px + py) + k).
// Each key image is a void-and-cluster blue-noise mask: its values are uniform
// over [0, 1) and neighbouring pixels get far-apart rotations, so the error of
// neighbouring pixels is decorrelated and its spectrum has little energy at low
// frequencies. Every table is the same two masks under its own toroidal shift
// and constant rotation, which keeps both properties.
//
// Everything is drawn from MT19937 raw outputs with fixed seeds: the files are
// the same on every build.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kPoints = 4096;
constexpr uint32_t kDimensions = 10;
constexpr uint32_t kTile = 128;
constexpr uint32_t kPixels = kTile * kTile;
constexpr uint32_t kTables = 9;

// Squared distance to the origin of the shortest non-zero vector of the 2D
// lattice {(s / n, s a / n mod 1)}, measured on the unit torus and scaled by n
// (so lattices of different sizes compare).
double lattice_min_distance2(uint32_t n, uint64_t a) {
    double best = 2.0;
    for (uint32_t s = 1; s < n; ++s) {
        double x = static_cast<double>(s) / n;
        double y = static_cast<double>((s * a) % n) / n;
        x = std::min(x, 1.0 - x);
        y = std::min(y, 1.0 - y);
        best = std::min(best, x * x + y * y);
    }
    return best * n;
}

uint32_t reverse_bits12(uint32_t v) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < 12; ++i) r |= ((v >> i) & 1u) << (11 - i);
    return r;
}

// Points in radical-inverse order: the first 2^k points are themselves a
// rank-1 lattice of 2^k points, so a pixel that takes only its first n samples
// still gets a well-spread set.
std::vector<float> rank1_sequence() {
    // Korobov generator (1, a, a^2, ...) mod n; a odd so that every coordinate
    // is a permutation. The score is the worst spacing over the prefix sizes
    // 16 .. 4096 and over the pairs (d, d + 1) (multiplier a) and (d, d + 2) (a^2).
    uint32_t bestA = 1;
    double bestScore = -1.0;
    for (uint32_t a = 3; a < kPoints / 2; a += 2) {
        double score = 2.0;
        for (uint32_t n = 16; n <= kPoints && score > bestScore; n *= 2) {
            score = std::min(score, lattice_min_distance2(n, a % n));
            score = std::min(score, lattice_min_distance2(n, (uint64_t(a) * a) % n));
        }
        if (score > bestScore) {
            bestScore = score;
            bestA = a;
        }
    }
    std::vector<uint32_t> generator(kDimensions);
    uint64_t g = 1;
    for (uint32_t d = 0; d < kDimensions; ++d) {
        generator[d] = static_cast<uint32_t>(g);
        g = (g * bestA) % kPoints;
    }
    std::vector<float> points(kPoints * kDimensions);
    for (uint32_t s = 0; s < kPoints; ++s) {
        const uint64_t index = reverse_bits12(s);
        for (uint32_t d = 0; d < kDimensions; ++d)
            points[kDimensions * s + d] =
                static_cast<float>((index * generator[d]) % kPoints) / static_cast<float>(kPoints);
    }
    return points;
}

// Void-and-cluster ranks of a 128 x 128 toroidal mask (0 .. 16383, each once).
std::vector<uint32_t> void_and_cluster(uint32_t seed) {
    constexpr int kRadius = 6;
    constexpr double kSigma = 1.9;
    std::vector<double> kernel((2 * kRadius + 1) * (2 * kRadius + 1));
    for (int dy = -kRadius; dy <= kRadius; ++dy)
        for (int dx = -kRadius; dx <= kRadius; ++dx)
            kernel[(dy + kRadius) * (2 * kRadius + 1) + dx + kRadius] = std::exp(-(dx * dx + dy * dy) / (2 * kSigma * kSigma));

    std::vector<uint8_t> on(kPixels, 0);
    std::vector<double> energy(kPixels, 0.0);
    auto splat = [&](uint32_t p, double sign) {
        const int px = static_cast<int>(p % kTile), py = static_cast<int>(p / kTile);
        for (int dy = -kRadius; dy <= kRadius; ++dy)
            for (int dx = -kRadius; dx <= kRadius; ++dx) {
                const uint32_t q = ((py + dy + kTile) % kTile) * kTile + (px + dx + kTile) % kTile;
                energy[q] += sign * kernel[(dy + kRadius) * (2 * kRadius + 1) + dx + kRadius];
            }
    };
    auto tightest_cluster = [&]() {
        uint32_t best = 0;
        double value = -1e300;
        for (uint32_t p = 0; p < kPixels; ++p)
            if (on[p] && energy[p] > value) value = energy[p], best = p;
        return best;
    };
    auto largest_void = [&]() {
        uint32_t best = 0;
        double value = 1e300;
        for (uint32_t p = 0; p < kPixels; ++p)
            if (!on[p] && energy[p] < value) value = energy[p], best = p;
        return best;
    };

    // Initial binary pattern: a tenth of the pixels at random, then relaxed
    // until the tightest cluster and the largest void coincide.
    std::mt19937 random(seed);
    const uint32_t initial = kPixels / 10;
    for (uint32_t placed = 0; placed < initial;) {
        const uint32_t p = random() % kPixels;
        if (on[p]) continue;
        on[p] = 1;
        splat(p, 1.0);
        ++placed;
    }
    for (uint32_t guard = 0; guard < kPixels; ++guard) {
        const uint32_t cluster = tightest_cluster();
        on[cluster] = 0;
        splat(cluster, -1.0);
        const uint32_t hole = largest_void();
        on[hole] = 1;
        splat(hole, 1.0);
        if (hole == cluster) break;
    }

    std::vector<uint32_t> rank(kPixels, 0);
    const std::vector<uint8_t> prototype = on;
    const std::vector<double> prototypeEnergy = energy;
    // Phase 1: remove the initial points, tightest cluster first, ranks counting down.
    for (uint32_t r = initial; r-- > 0;) {
        const uint32_t cluster = tightest_cluster();
        on[cluster] = 0;
        splat(cluster, -1.0);
        rank[cluster] = r;
    }
    // Phase 2 and 3: fill the largest void, ranks counting up.
    on = prototype;
    energy = prototypeEnergy;
    for (uint32_t r = initial; r < kPixels; ++r) {
        const uint32_t hole = largest_void();
        on[hole] = 1;
        splat(hole, 1.0);
        rank[hole] = r;
    }
    return rank;
}

bool write(const std::filesystem::path& path, const void* data, size_t size) {
    FILE* file = std::fopen(path.string().c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "noise_tables: cannot write %s\n", path.string().c_str());
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: noise_tables <output directory>\n");
        return 2;
    }
    const std::filesystem::path directory(argv[1]);
    std::error_code error;
    std::filesystem::create_directories(directory, error);

    const std::vector<float> points = rank1_sequence();
    if (!write(directory / "rank1_sequence.bin", points.data(), points.size() * sizeof(float))) return 1;

    const std::vector<uint32_t> masks[2] = {void_and_cluster(0x5EED0001u), void_and_cluster(0x5EED0002u)};
    std::mt19937 random(1234567u);
    std::vector<uint32_t> keys(2 * kPixels);
    for (uint32_t table = 0; table < kTables; ++table) {
        for (uint32_t k = 0; k < 2; ++k) {
            const uint32_t shiftX = random() % kTile, shiftY = random() % kTile;
            const uint32_t rotation = random();
            for (uint32_t px = 0; px < kTile; ++px)
                for (uint32_t py = 0; py < kTile; ++py) {
                    const uint32_t source = ((py + shiftY) % kTile) * kTile + (px + shiftX) % kTile;
                    // Rank to the middle of its 1/16384 slot, as a 32-bit fraction, then rotated.
                    const uint32_t value = (masks[k][source] << 18) + (1u << 17);
                    keys[2 * (kTile * px + py) + k] = value + rotation;
                }
        }
        const std::string name = "scrambling_key_" + std::to_string(1u << table) + "spp.bin";
        if (!write(directory / name, keys.data(), keys.size() * sizeof(uint32_t))) return 1;
    }
    return 0;
}

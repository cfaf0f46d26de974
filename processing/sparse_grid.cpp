/*
 * Gives SparseGrid its cell geometry, corner lookup and serialisation. Each cell is a path of
 * 3-bit octant digits in cellCodes with its depth in cellLevels. decode_cell turns the path into
 * integer coordinates, which cell_bounds scales into world space and build_cell_lookup moves onto
 * one shared lattice to number the distinct corners. read, write and append all use one field
 * order.
 */
#include "processing/sparse_grid.h"

#include <algorithm>
#include <cmath>

#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "processing/spherical_harmonics.h"

namespace qel {

namespace {

// A corner on the shared lattice, ordered by x, then y, then z, as sort and lower_bound need.
struct LatticePoint {
    uint32_t x, y, z;
    bool operator<(const LatticePoint& o) const {
        if (x != o.x) return x < o.x;
        if (y != o.y) return y < o.y;
        return z < o.z;
    }
    bool operator==(const LatticePoint& o) const { return x == o.x && y == o.y && z == o.z; }
};

// A grid without cells (or corners) is valid and ends in empty arrays.
constexpr binary_buffer::EmptyArray kEmpty = binary_buffer::EmptyArray::Skipped;

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

}  // namespace

SparseGridCell SparseGrid::decode_cell(uint32_t i) const {
    SparseGridCell cell;
    const uint64_t code = cellCodes[i];
    const uint32_t level = cellLevels[i];
    cell.level = level;
    // Digit l sits at bit 48 - 3l, so the level-1 digit fills bits 45 to 47 and gives each
    // coordinate its highest bit. Example: level 2 with digits 5 then 3 gives x 2, y 1, z 3.
    for (uint32_t l = 1; l <= level && l <= kSparseGridMaxLevel; ++l) {
        const uint32_t octant = static_cast<uint32_t>(code >> (48 - 3 * l)) & 7u;
        const uint32_t bit = level - l;
        cell.x |= ((octant >> 2) & 1u) << bit;
        cell.y |= ((octant >> 1) & 1u) << bit;
        cell.z |= (octant & 1u) << bit;
    }
    return cell;
}

void SparseGrid::cell_bounds(uint32_t i, float3& cellCenter, float& cellSize) const {
    const SparseGridCell cell = decode_cell(i);
    // Example: root 8 at level 2 gives size 2, and cell x 1 is centred at center.x - 4 + 1.5 x 2 =
    // center.x - 1.
    cellSize = rootSize / powf(2.0f, static_cast<float>(cell.level));
    const float half = rootSize / 2.0f;
    cellCenter = float3(center.x - half + (static_cast<float>(cell.x) + 0.5f) * cellSize,
                        center.y - half + (static_cast<float>(cell.y) + 0.5f) * cellSize,
                        center.z - half + (static_cast<float>(cell.z) + 0.5f) * cellSize);
}

float3 SparseGrid::evaluate_cell_color(uint32_t i, float3 direction) const {
    // A degree above 3 reads coefficients with the stride of degree 3.
    const uint32_t degree = shDegree > kSparseGridMaxDegree ? kSparseGridMaxDegree : shDegree;
    const uint32_t count = sh_coefficient_count(degree);
    if (uint64_t(i + 1) * count > shCoefficients.size()) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return float3();
    }
    const float3 c = evaluate_sh(shCoefficients.data() + uint64_t(i) * count, degree, direction);
    // evaluate_sh adds 0.5, so zero coefficients give mid-grey before clamping.
    return float3(clamp01(c.x), clamp01(c.y), clamp01(c.z));
}

bool SparseGrid::build_cell_lookup(Vector<uint32_t>& out, uint32_t& distinct) const {
    // The smaller count keeps decode_cell inside both arrays even when they disagree.
    const uint32_t n = cellCodes.size() < cellLevels.size() ? cellCodes.size() : cellLevels.size();
    distinct = 0;
    if (!out.resize(n * 8)) return false;
    if (n == 0) return true;
    // A linear allocator holds less than 4 GiB: the points of grids from about 15
    // million cells on come from the process allocator instead.
    const uint64_t scratchBytes = 288ull * n + 1024u;
    const bool linearFits = scratchBytes <= 0xFFFFFFFFull;
    LinearAllocator scratch(memory_globals::system_allocator(), linearFits ? static_cast<uint32_t>(scratchBytes) : 0u);
    if (linearFits && scratch.capacity() == 0) return false;  // its own block could not be had
    Allocator* pointAllocator = linearFits ? static_cast<Allocator*>(&scratch) : memory_globals::system_allocator();
    {
        Vector<LatticePoint> points(pointAllocator);
        Vector<LatticePoint> sorted(pointAllocator);
        if (!points.resize(n * 8) || !sorted.resize(n * 8)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            const SparseGridCell cell = decode_cell(i);
            // Scaling by 2^(16 - level) puts every level on one lattice: level 1 cell x 1 and
            // level 2 cell x 2 both give corner x 32768, so a shared corner becomes one point.
            const uint32_t shift = kSparseGridLatticeBits - (cell.level > kSparseGridMaxLevel ? kSparseGridMaxLevel : cell.level);
            for (uint32_t j = 0; j < 8; ++j) {
                points[8 * i + j] = LatticePoint{(cell.x + ((j >> 2) & 1u)) << shift, (cell.y + ((j >> 1) & 1u)) << shift,
                                                 (cell.z + (j & 1u)) << shift};
            }
        }
        std::copy(points.begin(), points.end(), sorted.begin());
        std::sort(sorted.begin(), sorted.end());
        // After sorting, unique leaves the distinct points at the front in ascending order; a
        // point's position there is its corner index.
        distinct = static_cast<uint32_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
        // Every point is in the distinct prefix, so the binary search lands on its equal.
        for (uint32_t p = 0; p < n * 8; ++p)
            out[p] = static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.begin() + distinct, points[p]) -
                                           sorted.begin());
    }
    return true;
}

bool SparseGrid::is_consistent() const {
    if (shDegree > kSparseGridMaxDegree) return false;
    const uint32_t n = cellCodes.size();
    if (cellLevels.size() != n) return false;
    if (uint64_t(shCoefficients.size()) != uint64_t(n) * sh_coefficient_count(shDegree)) return false;
    for (uint32_t i = 0; i < n; ++i)
        if (cellLevels[i] > kSparseGridMaxLevel) return false;
    return true;
}

uint32_t sparse_grid_serialized_size(const SparseGrid& grid) {
    return 40u + 8u * grid.cellCodes.size() + grid.cellLevels.size() + 4u * grid.cornerValues.size() +
           12u * grid.shCoefficients.size();
}

bool read_sparse_grid(BinaryBuffer buffer, uint32_t& cursor, SparseGrid& grid, bool* outOfMemory) {
    using namespace binary_buffer;
    // Stops at the first field that fails, leaving the earlier ones in grid; the order must match
    // write_sparse_grid.
    return read_value(buffer, cursor, grid.shDegree) && read_value(buffer, cursor, grid.center) &&
           read_value(buffer, cursor, grid.gridParameter) && read_value(buffer, cursor, grid.rootSize) &&
           read_vector(buffer, cursor, grid.cellCodes, kEmpty, outOfMemory) &&
           read_vector(buffer, cursor, grid.cellLevels, kEmpty, outOfMemory) &&
           read_vector(buffer, cursor, grid.cornerValues, kEmpty, outOfMemory) &&
           read_vector(buffer, cursor, grid.shCoefficients, kEmpty, outOfMemory);
}

bool write_sparse_grid(BinaryBuffer buffer, uint32_t& cursor, const SparseGrid& grid) {
    using namespace binary_buffer;
    return write_value(buffer, cursor, grid.shDegree) && write_value(buffer, cursor, grid.center) &&
           write_value(buffer, cursor, grid.gridParameter) && write_value(buffer, cursor, grid.rootSize) &&
           write_vector(buffer, cursor, grid.cellCodes, kEmpty) &&
           write_vector(buffer, cursor, grid.cellLevels, kEmpty) &&
           write_vector(buffer, cursor, grid.cornerValues, kEmpty) &&
           write_vector(buffer, cursor, grid.shCoefficients, kEmpty);
}

bool append_sparse_grid(Vector<uint8_t>& out, const SparseGrid& grid) {
    using namespace binary_buffer;
    const uint32_t start = out.size();
    const bool appended = append_value(out, grid.shDegree) && append_value(out, grid.center) &&
                          append_value(out, grid.gridParameter) && append_value(out, grid.rootSize) &&
                          append_vector(out, grid.cellCodes) && append_vector(out, grid.cellLevels) &&
                          append_vector(out, grid.cornerValues) && append_vector(out, grid.shCoefficients);
    // A partial append is cut back so out is left as it was.
    if (!appended) out.shrink(start);
    return appended;
}

void destroy_sparse_grid(SparseGrid* grid) {
    // The grid must come from make_new on its own allocator, as in load_sparse_grid.
    if (grid) grid->allocator->make_delete(grid);
}

}  // namespace qel

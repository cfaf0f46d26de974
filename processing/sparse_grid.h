#pragma once
// A voxel light field as stored on disk: cubic cells of different levels inside
// one root cube, spherical-harmonics colour per cell and one scalar per distinct
// cell corner. Little-endian, no header; see write_sparse_grid for the order.
#include <cstdint>

#include "core/allocator.h"
#include "core/math/types.h"
#include "core/vector.h"
#include "processing/binary_buffer.h"

namespace qel {

inline constexpr uint32_t kSparseGridMaxLevel = 16;
inline constexpr uint32_t kSparseGridMaxDegree = 3;
inline constexpr uint32_t kSparseGridLatticeBits = 16;  // corner lattice: 2^16 steps per root edge

struct SparseGridCell {
    uint32_t x = 0, y = 0, z = 0;
    uint32_t level = 0;
};

struct SparseGrid {
    explicit SparseGrid(Allocator* owner)
        : allocator(owner), cellCodes(owner), cellLevels(owner), cornerValues(owner), shCoefficients(owner) {}

    // Integer coordinates of cell i at its own level.
    SparseGridCell decode_cell(uint32_t i) const;
    // Centre and edge length of cell i.
    void cell_bounds(uint32_t i, float3& cellCenter, float& cellSize) const;
    // The cell's harmonics for the direction, each channel clamped to [0, 1].
    float3 evaluate_cell_color(uint32_t i, float3 direction) const;
    // 8 corner indices per cell into cornerValues (corners in ascending x, y, z)
    // and the number of distinct corners; false when its storage could not be had.
    [[nodiscard]] bool build_cell_lookup(Vector<uint32_t>& out, uint32_t& distinct) const;
    // Counts agree with each other and with the degree, levels fit the code.
    bool is_consistent() const;

    Allocator* allocator;
    uint32_t shDegree = 0;
    float3 center;
    uint32_t gridParameter = 0;
    float rootSize = 0.0f;
    Vector<uint64_t> cellCodes;
    Vector<uint8_t> cellLevels;
    Vector<float> cornerValues;
    Vector<float3> shCoefficients;  // (shDegree + 1)^2 per cell
};

// 40 + 8 N + M + 4 V + 12 S.
uint32_t sparse_grid_serialized_size(const SparseGrid& grid);
// Bound-checked; false (after the failed check's text) when the block is too short,
// or with `*outOfMemory` set (when given) when the arrays could not be held.
bool read_sparse_grid(BinaryBuffer buffer, uint32_t& cursor, SparseGrid& grid, bool* outOfMemory = nullptr);
bool write_sparse_grid(BinaryBuffer buffer, uint32_t& cursor, const SparseGrid& grid);
// False, with `out` unchanged, when it could not grow.
[[nodiscard]] bool append_sparse_grid(Vector<uint8_t>& out, const SparseGrid& grid);

// Frees the arrays and the record through its allocator.
void destroy_sparse_grid(SparseGrid* grid);

}  // namespace qel

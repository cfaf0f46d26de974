#pragma once
// Sparse grids built cell by cell for the light-field tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/memory_globals.h"
#include "processing/sparse_grid.h"

namespace qel::test {

// The code of a cell from its level and coordinates: octant of level l at bits
// 50 - 3l .. 48 - 3l, x in the octant's high bit.
inline uint64_t cell_code(uint32_t level, uint32_t x, uint32_t y, uint32_t z) {
    uint64_t code = 0;
    for (uint32_t l = 1; l <= level; ++l) {
        const uint32_t bit = level - l;
        const uint64_t octant = (((x >> bit) & 1u) << 2) | (((y >> bit) & 1u) << 1) | ((z >> bit) & 1u);
        code |= octant << (48 - 3 * l);
    }
    return code;
}

struct GridBuilder {
    explicit GridBuilder(uint32_t degree = 0) : grid(memory_globals::system_allocator()) {
        grid.shDegree = degree;
        grid.center = float3(1, 2, 3);
        grid.rootSize = 8.0f;
        grid.gridParameter = 77;
    }
    GridBuilder& cell(uint32_t level, uint32_t x, uint32_t y, uint32_t z, float3 dc = float3(0.1f, 0.2f, 0.3f)) {
        bool added = grid.cellCodes.push_back(cell_code(level, x, y, z)) &&
                     grid.cellLevels.push_back(static_cast<uint8_t>(level));
        const uint32_t count = (grid.shDegree + 1) * (grid.shDegree + 1);
        for (uint32_t c = 0; c < count && added; ++c)
            added = grid.shCoefficients.push_back(c == 0 ? dc : float3(0.01f * c, 0, 0));
        if (!added) ADD_FAILURE() << "no memory for a cell of the grid";
        return *this;
    }
    // One value per distinct corner, counting up.
    GridBuilder& corners(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!grid.cornerValues.push_back(static_cast<float>(i))) {
                ADD_FAILURE() << "no memory for " << count << " corner values";
                break;
            }
        }
        return *this;
    }
    std::vector<uint8_t> bytes() const {
        Vector<uint8_t> out(memory_globals::system_allocator());
        if (!append_sparse_grid(out, grid)) ADD_FAILURE() << "no memory for the grid's bytes";
        return std::vector<uint8_t>(out.begin(), out.end());
    }
    SparseGrid grid;
};

}  // namespace qel::test

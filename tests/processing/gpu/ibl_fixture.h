#pragma once
// GPU tests of the texture processor and the IBL loader: the device fixture
// plus the module's shader library and blue-noise tables from the build's
// assets directory, a started texture processor, the string cache and an
// asset database. Also the host-side readers of what the jobs return.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "asset_db/asset_db.h"
#include "core/math/half.h"
#include "core/memory_globals.h"
#include "core/string_cache.h"
#include "gpu/shader_library.h"
#include "gpu_test_fixture.h"
#include "processor_test_fixture.h"
#include "processing/texture_processor.h"
#include "support/temp_dir.h"

namespace qel::test {

class IblTest : public ProcessorTest {
protected:
    void SetUp() override {
        ProcessorTest::SetUp();
        Singleton<StringCache>::create(memory_globals::system_allocator());
        Singleton<AssetDB>::create(memory_globals::system_allocator());
    }
    void TearDown() override {
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
        ProcessorTest::TearDown();
    }

    static TextureProcessor& processor() { return *Singleton<TextureProcessor>::get(); }
    static AssetDB& db() { return *Singleton<AssetDB>::get(); }
};

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// Texel (x, y) of level `level` of a square RGBA16_Float chain.
inline Rgb chain_texel(const TextureAsset& t, uint32_t level, uint32_t x, uint32_t y) {
    uint64_t offset = 0;
    for (uint32_t i = 0; i < level; ++i) {
        const uint64_t s = std::max(1u, t.width >> i);
        offset += s * s;
    }
    const uint32_t size = std::max(1u, t.width >> level);
    uint16_t h[4];
    std::memcpy(h, t.bytes.data() + (offset + uint64_t(y) * size + x) * 8, 8);
    return {half_to_float(h[0]), half_to_float(h[1]), half_to_float(h[2])};
}

inline double table_half(const Vector<uint8_t>& table, uint32_t index) {
    uint16_t h;
    std::memcpy(&h, table.data() + 2 * index, 2);
    return half_to_float(h);
}

inline float table_float(const Vector<uint8_t>& table, uint32_t word) {
    float f;
    std::memcpy(&f, table.data() + 4 * word, 4);
    return f;
}

}  // namespace qel::test

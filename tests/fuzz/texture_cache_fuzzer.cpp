// Texture cache (".texbin"): any bytes read back as a texture record; what is
// read is sampled and written out again.
#include <cstdint>

#include "core/memory_globals.h"
#include "core/vector.h"
#include "fuzz/fuzz_engine.h"
#include "processing/texture_asset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    if (size > 0xFFFFFFFFu) return 0;
    qel::Allocator* allocator = qel::memory_globals::system_allocator();
    qel::TextureAsset texture(allocator);
    uint32_t offset = 0;
    qel::BinaryBuffer buffer{static_cast<uint32_t>(size), const_cast<uint8_t*>(data)};
    if (!texture.read_from_buffer(buffer, offset)) return 0;
    if (texture.width && texture.height) {
        texture.load_f4(texture.width - 1, texture.height - 1, 0);
        texture.sample_bilinear_wrap(qel::float2(0.3f, 0.7f));
        texture.sample_bilinear_clamp(qel::float2(1.0f, 1.0f));
    }
    qel::Vector<uint8_t> out(allocator);
    if (!texture.append_to_byte_array(out)) return 0;
    return 0;
}

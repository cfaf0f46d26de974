// DDS reader: any bytes; what it accepts must be a texture whose texel reads stay
// inside its bytes.
#include <cstdint>

#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"
#include "processing/dds_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    qel::TextureAsset texture(qel::memory_globals::system_allocator());
    if (qel::load_dds_from_memory(data, size, texture) && texture.width && texture.height) {
        texture.load_f4(texture.width - 1, texture.height - 1, 0);
    }
    return 0;
}

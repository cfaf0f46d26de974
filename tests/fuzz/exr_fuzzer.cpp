// OpenEXR reader: any bytes, the reader's own checks before tinyexr's.
#include <cstdint>

#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"
#include "processing/image_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    // The decoder takes a 32-bit length, so larger inputs are skipped rather than cast down to a
    // length that would cut off their tail.
    if (size > 0xFFFFFFFFu) return 0;
    qel::Allocator* allocator = qel::memory_globals::system_allocator();
    qel::TextureAsset texture(allocator);
    // The result is not checked: the point is that any bytes decode or fail without crashing.
    qel::decode_image_from_memory(qel::EAssetFileType::Exr, data, static_cast<uint32_t>(size), false, &texture,
                                  allocator);
    return 0;
}

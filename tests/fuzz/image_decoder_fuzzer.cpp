// Image decoder: any bytes through the 8-bit path (PNG, JPEG, BMP, TGA) and the
// float path (Radiance HDR and the 16-bit test), on the caller's allocator.
#include <cstdint>

#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"
#include "processing/image_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    if (size > 0xFFFFFFFFu) return 0;
    qel::Allocator* allocator = qel::memory_globals::system_allocator();
    for (qel::EAssetFileType type : {qel::EAssetFileType::Png, qel::EAssetFileType::Hdr}) {
        qel::TextureAsset texture(allocator);
        qel::decode_image_from_memory(type, data, static_cast<uint32_t>(size), true, &texture, allocator);
    }
    return 0;
}

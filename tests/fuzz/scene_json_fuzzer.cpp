// Scene JSON: any bytes are read, and whatever was read is written again.
#include <cstdint>

#include "asset_db/scene_json.h"
#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    qel::SceneAsset scene(qel::memory_globals::system_allocator());
    if (qel::import_scene_json(reinterpret_cast<const char*>(data), size, scene)) {
        qel::String out(qel::memory_globals::system_allocator());
        qel::write_scene_json(scene, out, false);
    }
    return 0;
}

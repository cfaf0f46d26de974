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
        if (qel::write_scene_json(scene, out, false)) {
            // What was written reads back whole. (Not byte for byte: reading
            // normalises rotations again, which can move a last bit; and a
            // light of no kind is written without a type, so it is not read.)
            qel::SceneAsset again(qel::memory_globals::system_allocator());
            if (!qel::import_scene_json(out.c_str(), out.length(), again)) __builtin_trap();
            if (again.instanceArray.size() != scene.instanceArray.size() ||
                again.cameraArray.size() != scene.cameraArray.size() ||
                again.envMapArray.size() != scene.envMapArray.size() ||
                again.animationArray.size() != scene.animationArray.size() ||
                again.lightFieldArray.size() != scene.lightFieldArray.size())
                __builtin_trap();
        }
    }
    return 0;
}

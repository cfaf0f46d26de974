// URDF text: any bytes end in a result, never an exception or an endless walk.
#include <cstdint>

#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"
#include "importers/urdf_importer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    if (size > 0xFFFFFFFFu) return 0;
    qel::SceneAsset scene(qel::memory_globals::system_allocator());
    qel::import_urdf(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), ".", scene);
    return 0;
}

// Camera-profile JSON: any bytes are read, and whatever was read is written again.
#include <cstdint>

#include "asset_db/camera_profile.h"
#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    qel::CameraProfileAsset profile;
    if (qel::import_camera_profile_json(reinterpret_cast<const char*>(data), size, profile)) {
        qel::String out(qel::memory_globals::system_allocator());
        qel::write_camera_profile_json(profile, out, true);
    }
    return 0;
}

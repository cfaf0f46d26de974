// SPZ files: any bytes, gzip-wrapped or stored, go through the splat importer.
#include <cstdint>

#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"
#include "importers/spz_gaussian_importer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    if (size > 0xFFFFFFFFu) return 0;
    qel::GaussianField field(qel::memory_globals::system_allocator());
    qel::parse_spz_gaussian_field(data, static_cast<uint32_t>(size), &field, "fuzz.spz");
    return 0;
}

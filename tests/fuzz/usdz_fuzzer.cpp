// usdz packages: any bytes are read as a zip directory, and every stored
// entry that names a layer is read as one.
#include <cstdint>

#include "fuzz/fuzz_engine.h"
#include "fuzz/usd_fuzz_queries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    std::vector<qel::usd::PackageEntry> entries;
    std::string error;
    if (!qel::usd::read_usdz_entries(data, size, entries, error)) return 0;
    for (const qel::usd::PackageEntry& entry : entries) {
        if (!entry.stored || entry.offset > size || size - entry.offset < entry.size) continue;
        auto stage = qel::usd::Stage::open_bytes("/nonexistent/" + entry.name, data + entry.offset,
                                                 size_t(entry.size), error);
        if (stage) qel::fuzz::query_usd_stage(*stage);
    }
    return 0;
}

// usda layers: any bytes are read as a root layer and, when they read, the
// stage they make is composed and queried as an importer would.
#include <cstdint>

#include "fuzz/fuzz_engine.h"
#include "fuzz/usd_fuzz_queries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    std::string error;
    auto stage = qel::usd::Stage::open_bytes("/nonexistent/fuzz.usda", data, size, error);
    if (stage) qel::fuzz::query_usd_stage(*stage);
    return 0;
}

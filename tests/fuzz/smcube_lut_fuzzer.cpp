// ".smcube" tables: any bytes are read within their length; a table that reads
// has exactly the finite values its sizes and channels declare.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"
#include "processing/smcube_lut.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    qel::Allocator* allocator = qel::memory_globals::system_allocator();
    qel::CubeLutFile file(allocator);
    qel::String error(allocator);
    if (qel::read_smcube_lut(data, size, file, error)) {
        for (const qel::CubeLutTable& table : file.tables) {
            if (table.values.size() != table.entry_count() * table.channels) std::abort();
            for (float v : table.values)
                if (!std::isfinite(v)) std::abort();
        }
    } else if (error.empty() || file.tables.size() != 0) {
        std::abort();
    }
    return 0;
}

// ".cube" tables: any bytes are read; a table that reads has exactly the values its sizes declare.
#include <cstdint>
#include <cstdlib>

#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"
#include "processing/cube_lut.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    qel::Allocator* allocator = qel::memory_globals::system_allocator();
    qel::CubeLutFile file(allocator);
    qel::String error(allocator);
    if (qel::read_cube_lut(reinterpret_cast<const char*>(data), size, file, error)) {
        for (const qel::CubeLutTable& table : file.tables) {
            if (table.values.size() != table.entry_count() * table.channels) std::abort();
        }
    } else if (error.empty() || file.tables.size() != 0) {
        std::abort();
    }
    return 0;
}

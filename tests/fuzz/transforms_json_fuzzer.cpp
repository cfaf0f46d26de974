// Captured-dataset "transforms.json": any bytes, NUL-terminated as the loader
// hands them over.
#include <cstdint>
#include <cstring>

#include "asset_db/captured_dataset.h"
#include "core/linear_allocator.h"
#include "core/memory_globals.h"
#include "core/vector.h"
#include "fuzz/fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    qel::Allocator* allocator = qel::memory_globals::system_allocator();
    qel::Vector<char> text(allocator);
    if (!text.resize(static_cast<uint32_t>(size + 1))) return 0;  // an input too big to copy tests nothing
    if (size) std::memcpy(text.data(), data, size);
    text[static_cast<uint32_t>(size)] = '\0';
    qel::CapturedDataset dataset(allocator);
    qel::LinearAllocatorScope scope;
    qel::parse_transforms_json(text.data(), dataset, scope.allocator());
    return 0;
}

// PLY files: any bytes go through the splat importer, then every element's
// scalar properties are read row by row as the reader offers them.
#include <cstdint>
#include <vector>

#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"
#include "importers/ply_gaussian_importer.h"
#include "importers/ply_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    // The splat importer takes a 32-bit length, so larger inputs are skipped before the cast.
    if (size > 0xFFFFFFFFu) return 0;
    qel::Allocator* allocator = qel::memory_globals::system_allocator();
    {
        qel::GaussianField field(allocator);
        qel::parse_ply_gaussian_field(data, static_cast<uint32_t>(size), &field, "fuzz.ply");
    }
    qel::PlyFile file(allocator);
    const char* error = nullptr;
    if (!qel::parse_ply_header(data, size, file, &error)) return 0;
    for (uint32_t e = 0; e < file.elements.size(); ++e) {
        std::vector<int32_t> wanted;
        const qel::PlyElement& element = file.elements[e];
        // Only scalar properties are asked for, by index within the element and at most 64 of
        // them, since list properties are skipped.
        for (uint32_t p = 0; p < element.propertyCount && wanted.size() < 64; ++p) {
            if (!file.properties[element.firstProperty + p].is_list()) wanted.push_back(static_cast<int32_t>(p));
        }
        qel::PlyRowReader rows(allocator);
        // An element whose rows cannot be started is skipped, and the next one is still tried.
        if (!rows.begin(file, e, wanted.data(), static_cast<uint32_t>(wanted.size()), &error)) continue;
        // The row buffer has one slot more than the requested columns.
        std::vector<float> values(wanted.size() + 1);
        // Reading stops at the declared row count or at the first row that fails, whichever comes
        // first.
        for (uint64_t r = 0; r < element.count; ++r) {
            if (!rows.next(values.data(), &error)) break;
        }
    }
    return 0;
}

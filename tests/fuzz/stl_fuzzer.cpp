// Binary STL: any bytes go through the size rule and, when it holds, the import.
#include <cstdint>

#include "fuzz/fuzz_engine.h"
#include "fuzz/importer_fuzz_db.h"
#include "processing/mesh_asset.h"
#include "importers/stl_importer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    qel::fuzz::ScopedAssetDb scope;
    qel::Allocator* allocator = scope.db().allocator();
    // The triangle list lives on the database's allocator, so its memory is counted against the
    // scoped database.
    auto* triangles = allocator->make_new<qel::Vector<qel::StlTriangle>>(allocator);
    // When the size rule or the parse fails, the import never runs and the list is freed here.
    if (qel::parse_stl_bytes(data, size, "fuzz.stl", *triangles) != qel::EAssetResult::Success) {
        allocator->make_delete(triangles);
        return 0;
    }
    // payloadSize is the size of the vector object, not of its triangles.
    uint32_t payloadSize = sizeof(*triangles);
    void* payload = triangles;
    // The length's parity sets the flag, so both settings get inputs; on success payload holds the
    // mesh.
    if (qel::import_stl_mesh("fuzz.stl", "", (size & 1) != 0, payloadSize, payload) == qel::EAssetResult::Success) {
        auto* mesh = static_cast<qel::MeshAsset*>(payload);
        // The mesh is freed with the allocator it records.
        mesh->allocator->make_delete(mesh);
    }
    return 0;
}

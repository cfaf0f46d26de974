// OBJ text (no MTL library is read): any bytes are parsed and imported.
#include <cstdint>

#include "fuzz/fuzz_engine.h"
#include "fuzz/importer_fuzz_db.h"
#include "processing/mesh_asset.h"
#include "importers/obj_importer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    // The database is made before the allocator below is taken from it, and it is destroyed only
    // at return, after the mesh has been deleted.
    qel::fuzz::ScopedAssetDb scope;
    qel::Allocator* allocator = scope.db().allocator();
    auto* parsed = allocator->make_new<qel::ObjParsedFile>();
    if (!qel::parse_obj_text(reinterpret_cast<const char*>(data), size, nullptr, *parsed)) {
        // On a failed parse the import never runs, so the parsed file is freed here.
        allocator->make_delete(parsed);
        return 0;
    }
    uint32_t payloadSize = sizeof(*parsed);
    void* payload = parsed;
    // The input's length parity picks the flag, so both settings get inputs; the parsed file goes
    // in through payload, and on success payload comes back as the mesh.
    if (qel::import_obj_mesh("fuzz.obj", "", (size & 1) != 0, payloadSize, payload) == qel::EAssetResult::Success) {
        auto* mesh = static_cast<qel::MeshAsset*>(payload);
        // The mesh is freed with the allocator it records.
        mesh->allocator->make_delete(mesh);
    }
    return 0;
}

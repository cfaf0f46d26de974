// glTF and GLB bytes (no file is read): parsed, embedded images registered, and
// the model imported with every accessor checked.
#include <cstdint>

#include "fuzz/fuzz_engine.h"
#include "fuzz/importer_fuzz_db.h"
#include "processing/mesh_asset.h"
#include "importers/gltf_importer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    qel::fuzz::ScopedAssetDb scope;
    qel::Allocator* allocator = scope.db().allocator();
    auto* parsed = allocator->make_new<qel::GltfParsedFile>(allocator);
    if (!qel::parse_gltf_bytes(data, size, "fuzz.glb", nullptr, *parsed)) {
        qel::destroy_gltf_parsed_file(parsed);
        return 0;
    }
    uint32_t payloadSize = sizeof(*parsed);
    void* payload = parsed;
    if (qel::import_gltf_mesh("fuzz.glb", "", (size & 1) != 0, payloadSize, payload) == qel::EAssetResult::Success) {
        auto* mesh = static_cast<qel::MeshAsset*>(payload);
        mesh->allocator->make_delete(mesh);
    }
    return 0;
}

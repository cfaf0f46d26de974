// Scene references: a scene JSON from the input has its names resolved and
// acquired under a root that does not exist, so no name can reach a real file;
// and the input split at its first NUL is resolved as (path, base).
#include <cstdint>
#include <cstring>

#include "asset_db/asset_root.h"
#include "asset_db/scene_json.h"
#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/importer_fuzz_db.h"
#include "importers/mesh_loader.h"
#include "importers/scene_loader.h"
#include "importers/scene_references.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    qel::Allocator* heap = qel::memory_globals::system_allocator();
    {
        const char* text = reinterpret_cast<const char*>(data);
        const size_t cut = strnlen(text, size);
        qel::String path(heap, text, static_cast<uint32_t>(cut));
        qel::String base(heap);
        if (cut + 1 < size) base = qel::String(heap, text + cut + 1, static_cast<uint32_t>(strnlen(text + cut + 1, size - cut - 1)));
        qel::String out(heap);
        qel::AssetRootScope root("/nonexistent-fuzz-root");
        qel::fuzz::ScopedAssetDb scope;
        scope.db().set_root_path("/nonexistent-fuzz-resources");
        qel::resolve_asset_path(path.c_str(), base.c_str(), out);
    }
    qel::fuzz::ScopedAssetDb scope;
    qel::register_mesh_loader(scope.db());
    qel::register_scene_loader(scope.db());
    scope.db().set_root_path("/nonexistent-fuzz-resources");
    qel::SceneAsset scene(heap);
    if (!qel::import_scene_json(reinterpret_cast<const char*>(data), size, scene)) return 0;
    qel::AssetRootScope root("/nonexistent-fuzz-root");
    qel::resolve_scene_references(scene, "/nonexistent-fuzz-root");
    return 0;
}

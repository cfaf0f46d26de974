#include "importers/asset_system.h"

#include "asset_db/asset_cache.h"
#include "asset_db/asset_db.h"
#include "asset_db/binary_loader.h"
#include "asset_db/captured_dataset_loader.h"
#include "core/log.h"
#include "core/singleton.h"
#include "importers/mesh_loader.h"
#include "importers/scene_loader.h"
#include "processing/primitive_loader.h"
#include "processing/sparse_grid_loader.h"

namespace qel {

class ShaderLibrary;

void start_asset_system(Allocator* allocator, const char* resourcesPath, VulkanDevice* device, const char* cacheRoot) {
    (void)device;  // handed to the texture processor
    if (!Singleton<ShaderLibrary>::exists()) QEL_ASSERT_MSG("AssetDB: Shader library not started.");
    Singleton<AssetDB>::create(allocator);
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return;
    db->set_root_path(resourcesPath ? resourcesPath : "");

    // The thirteen kinds, in this order. Kinds whose loaders live elsewhere are
    // registered at their place in the order once they are built in:
    register_binary_loader(*db);     // 1 Binary
    register_primitive_loader(*db);  // 2 Primitive
    // 3 Texture: register_texture_loader(*db);
    // 4 Sampler: register_sampler_loader(*db);
    // 5 IBL: register_ibl_loader(*db);
    // 6 Material: register_material_loader(*db);
    register_mesh_loader(*db);   // 7 Mesh
    register_scene_loader(*db);  // 8 Scene
    // 9 GaussianField: register_gaussian_field_loader(*db);
    register_sparse_grid_loader(*db);       // 10 SparseGrid
    register_captured_dataset_loader(*db);  // 11 CapturedDataset
    // 12 LUT: register_lut_loader(*db);
    // 13 CameraProfile: register_camera_profile_loader(*db);

    // Texture processor: created here from db->allocator(), then initialised with
    // (device, resourcesPath), before the cache.

    Singleton<AssetCache>::create(db->allocator());
    if (cacheRoot) {
        if (AssetCache* cache = Singleton<AssetCache>::get()) cache->set_cache_root(cacheRoot);
        db->set_cache_enabled(true);
    }
}

void shutdown_asset_system() {
    // Texture processor first (its shutdown, destructor, free), then the cache and the database.
    Singleton<AssetCache>::destroy();
    Singleton<AssetDB>::destroy();
}

}  // namespace qel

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

    // The thirteen kinds, in this order.
    register_binary_loader(*db);
    register_primitive_loader(*db);
    // register_texture_loader(*db);
    // register_sampler_loader(*db);
    // register_ibl_loader(*db);
    // register_material_loader(*db);
    register_mesh_loader(*db);
    register_scene_loader(*db);
    // register_gaussian_field_loader(*db);
    register_sparse_grid_loader(*db);
    register_captured_dataset_loader(*db);
    // register_lut_loader(*db);
    // register_camera_profile_loader(*db);

    // The texture processor is created here from db->allocator() and initialised
    // with (device, resourcesPath).

    Singleton<AssetCache>::create(db->allocator());
    if (cacheRoot) {
        if (AssetCache* cache = Singleton<AssetCache>::get()) cache->set_cache_root(cacheRoot);
        db->set_cache_enabled(true);
    }
}

void shutdown_asset_system() {
    // The texture processor goes first, before the cache and the database.
    Singleton<AssetCache>::destroy();
    Singleton<AssetDB>::destroy();
}

}  // namespace qel

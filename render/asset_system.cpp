#include "render/asset_system.h"

#include "asset_db/asset_cache.h"
#include "asset_db/asset_db.h"
#include "asset_db/binary_loader.h"
#include "asset_db/captured_dataset_loader.h"
#include "asset_db/material_loader.h"
#include "core/log.h"
#include "core/singleton.h"
#include "importers/gaussian_field_loader.h"
#include "importers/material_converters.h"
#include "importers/mesh_loader.h"
#include "importers/scene_loader.h"
#include "processing/ibl_loader.h"
#include "processing/lut_loader.h"
#include "processing/primitive_loader.h"
#include "processing/sampler_loader.h"
#include "processing/sparse_grid_loader.h"
#include "processing/texture_loader.h"
#include "processing/texture_processor.h"
#include "render/camera_profile_loader.h"

namespace qel {

class ShaderLibrary;

void start_asset_system(Allocator* allocator, const char* resourcesPath, VulkanDevice* device, const char* cacheRoot) {
    if (!Singleton<ShaderLibrary>::exists()) QEL_ASSERT_MSG("AssetDB: Shader library not started.");
    Singleton<AssetDB>::create(allocator);
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return;
    db->set_root_path(resourcesPath ? resourcesPath : "");

    // The thirteen kinds, in this order.
    register_binary_loader(*db);            // 1 Binary
    register_primitive_loader(*db);         // 2 Primitive
    register_texture_loader(*db);           // 3 Texture
    register_sampler_loader(*db);           // 4 Sampler
    register_ibl_loader(*db);               // 5 IBL
    register_material_loader(*db);          // 6 Material
    register_mesh_loader(*db);              // 7 Mesh
    register_scene_loader(*db);             // 8 Scene
    register_gaussian_field_loader(*db);    // 9 GaussianField
    register_sparse_grid_loader(*db);       // 10 SparseGrid
    register_captured_dataset_loader(*db);  // 11 CapturedDataset
    register_lut_loader(*db);               // 12 LUT
    register_camera_profile_loader(*db);    // 13 CameraProfile
    // Materials that importers name are filled by the importer that named them.
    set_material_converter("mtl:", convert_mtl_material);
    set_material_converter("gltf:", convert_gltf_material);
    set_material_converter("usd:", convert_usd_material);

    // Without a device its GPU jobs fail their assets; the CPU job still runs.
    Singleton<TextureProcessor>::create(db->allocator());
    if (TextureProcessor* processor = Singleton<TextureProcessor>::get()) processor->init(device, resourcesPath);

    Singleton<AssetCache>::create(db->allocator());
    if (cacheRoot) {
        if (AssetCache* cache = Singleton<AssetCache>::get()) cache->set_cache_root(cacheRoot);
        db->set_cache_enabled(true);
    }
}

void shutdown_asset_system() {
    // Texture processor first, then the cache and the database.
    if (TextureProcessor* processor = Singleton<TextureProcessor>::get()) processor->shutdown();
    Singleton<TextureProcessor>::destroy();
    set_material_converter("mtl:", nullptr);
    set_material_converter("gltf:", nullptr);
    set_material_converter("usd:", nullptr);
    Singleton<AssetCache>::destroy();
    Singleton<AssetDB>::destroy();
}

}  // namespace qel

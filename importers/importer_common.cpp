/*
 * Appends one material handle, using the default material when the request gave 0.
 */
#include "importers/importer_common.h"

#include "asset_db/importer_requests.h"

namespace qel {

bool append_material_handle(MeshAsset& mesh, AssetRef requested) {
    return mesh.materials.push_back(requested != 0 ? requested : acquire_default_material());
}

}  // namespace qel

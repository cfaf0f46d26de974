// Declared pass uses handed to the device layer.
#include "render/passes/pass_resources.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "render/scene/rendering_scene.h"

namespace qel {

PassResources& PassResources::add(const ResourceUse& use) {
    // A use with no texture, buffer or TLAS is dropped without a report, which is how null
    // transient resources are skipped.
    if (!use.texture && !use.buffer && !use.tlas) return *this;
    // Past 32 uses, the extra one is reported and dropped; chained calls still return this record.
    if (mCount == kMaxPassResources) {
        QEL_ASSERT_MSG("PassResources: more than %u uses in one pass.", kMaxPassResources);
        return *this;
    }
    mUses[mCount++] = use;
    return *this;
}

PassResources& PassResources::scene_reads(RenderingScene& scene) {
    return storage_read(scene.cameras().buffer())
        .storage_read(scene.vertex_buffer())
        .storage_read(scene.meshlet_buffer())
        .storage_read(scene.instance_buffer())
        .storage_read(scene.entity_buffer())
        .storage_read(scene.material_buffer());
}

void PassResources::declare(CommandBuffer* cmd) const {
    // With no uses recorded, nothing is handed to the device layer.
    if (mCount) backend::cmdb_declare_resource_uses(cmd, mUses, mCount);
}

}  // namespace qel

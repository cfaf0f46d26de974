#pragma once
// What a scene instance holds for each object of a loaded scene: one plain
// record per kind, each with a process-unique id drawn at construction. The
// light, camera, environment-map and light-field records carry a copy of their
// scene record, whose reference fields hold asset references.
#include <cstdint>

#include "asset_db/asset_ref.h"
#include "asset_db/scene_asset.h"
#include "core/math/types.h"
#include "core/uid.h"

namespace qel {

struct MeshInstanceEntity {
    MeshInstanceEntity() { generate_uuid(id); }

    uint64_t id = 0;
    float3 position = {0.0f, 0.0f, 0.0f};
    quaternion rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    float3 scale = {1.0f, 1.0f, 1.0f};
    bool isDynamic = false;  // vertices and triangles supplied at run time
    AssetRef mesh = 0;       // kind Mesh, or Primitive when isPrimitive; 0 for a dynamic mesh
    bool isPrimitive = false;  // acquired by the scene instance, released by it
    uint32_t numVertices = 0;  // dynamic mesh only
    uint32_t numTriangles = 0;
    AssetRef materialOverride = 0;  // "mem:material_override_<id>", or 0
};

struct LightEntity {
    LightEntity() { generate_uuid(id); }
    uint64_t id = 0;
    LightAsset asset;
};

struct CameraEntity {
    CameraEntity() { generate_uuid(id); }
    uint64_t id = 0;
    CameraAsset asset;  // cameraProfileURI holds the camera-profile asset
};

struct EnvMapEntity {
    EnvMapEntity() { generate_uuid(id); }
    uint64_t id = 0;
    EnvironmentMapAsset asset;  // texture holds the image-based-lighting asset
};

struct LightFieldEntity {
    LightFieldEntity() { generate_uuid(id); }
    uint64_t id = 0;
    LightFieldAsset asset;  // uri holds the gaussian-field or sparse-grid asset
};

}  // namespace qel

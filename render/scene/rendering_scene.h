#pragma once
// The GPU copy of one scene instance: one shared vertex array (ranges of
// 128-vertex blocks), one shared meshlet array (192 global indices each), one
// instance record per meshlet, one entity record per mesh instance and one
// material record per (material, override) pair, with the scene's lights,
// cameras, bindless tables and acceleration structures.
//
// Lifecycle per scene: clear, build, upload; per frame update (when entities
// moved), upload_entities, upload_lights_and_materials and update_rtas, none
// of which touches the heap once the scene is built.
#include <cstdint>

#include "asset_db/asset_ref.h"
#include "asset_db/scene_asset.h"
#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"
#include "processing/mesh_asset.h"
#include "render/scene/camera_set.h"
#include "render/scene/gpu_records.h"
#include "render/scene/scene_lights.h"
#include "render/scene/scene_rtas.h"
#include "render/scene/scene_light_field.h"
#include "render/scene/scene_splats.h"
#include "render/scene/texture_manager.h"

namespace qel {

struct SceneInstance;
struct MeshInstanceEntity;

// Where one mesh lies in the shared arrays.
struct SceneMesh {
    explicit SceneMesh(Allocator* allocator) : allocator(allocator), subMeshOfMeshlet(allocator) {}

    Allocator* allocator;
    AssetRef mesh = 0xFFFFFFFFu;
    uint32_t meshletCount = 0;
    uint32_t vertexBlockCount = 0;
    uint32_t vertexCount = 0xFFFFFFFFu;
    uint32_t firstMeshlet = 0xFFFFFFFFu;
    uint32_t firstVertexBlock = 0xFFFFFFFFu;
    Vector<uint32_t> subMeshOfMeshlet;
    uint32_t blasIndex = 0xFFFFFFFFu;
};

// A new entity record: everything zero but the four range words, all ones.
GpuEntity make_gpu_entity();
// World, inverse and scale of an entity record from the entity's pose.
void fill_entity_transform(GpuEntity& record, const MeshInstanceEntity& entity);
inline constexpr const char* kSceneRebuiltMessage =
    "RenderingScene::build: The rendering scene was rebuild with pre-existing data.";

class ShaderLibrary;
class TransientPool;

class RenderingScene {
public:
    explicit RenderingScene(Allocator* allocator);
    ~RenderingScene();
    RenderingScene(const RenderingScene&) = delete;
    RenderingScene& operator=(const RenderingScene&) = delete;

    // The connectivity and deformation programs come from `library` (14 to 19);
    // without it, dynamic meshes keep the normals they were given.
    void init(VulkanDevice* device, const ShaderLibrary* library = nullptr);
    void reload_pipelines();
    void shutdown();
    void clear();
    void clear_cpu();
    void release_gpu();

    // False, with a message, when the scene's geometry or splats do not fit:
    // more vertices or meshlet words than 32-bit indices reach, or buffers
    // larger than the device holds, or when its records find no memory. The
    // scene is then to be cleared, not uploaded.
    bool build(const SceneInstance& scene);
    // False, with a message, when a scene buffer could not be made or its
    // records could not be written; nothing is copied into a buffer that does
    // not exist, nor from records that were not written.
    bool upload(CommandQueue* queue, CommandBuffer* cmd);
    // Re-reads lights, cameras, materials and (when transformsChanged) the
    // entity transforms of an already built scene. Only entities whose pose
    // changed and materials whose record changed are marked for the next
    // uploads, which copy just the marked ranges. False, with a message, when
    // the light or camera records cannot grow to the scene's; the entities and
    // materials are then left as they were.
    [[nodiscard]] bool update(const SceneInstance& scene, bool transformsChanged);
    void update_materials(AssetRef material, AssetRef override);
    // Each is false (logged) when a buffer could not be made or a record
    // could not be written: what was not written is not copied and stays
    // marked for the next call, and the caller's frame fails.
    bool upload_lights_and_materials(CommandBuffer* cmd);
    bool upload_entities(CommandBuffer* cmd);
    bool update_rtas(CommandBuffer* cmd);
    // A frame's work is about to be recorded (see frame_not_run).
    void begin_frame() { mFrameSceneUploads = mCameras.scene_uploads(); }
    // The frame's work did not run (wholly, or in part: a failed submission
    // in its middle): none of the changes it took reached the device, nor did
    // what device writers recorded after them. Every record the frames upload
    // goes up again at the next frame (entities, materials, instances, the
    // top level's records and build, connectivity, the scene cameras if this
    // frame wrote them), and what is derived from them is derived again.
    void frame_not_run();
    // Counts the uploads of entity or top-level instance records from the
    // CPU, and the frames whose work did not run; after each, what device
    // writers (driven bodies) wrote there is to be written again.
    uint32_t record_uploads() const { return mRecordUploads; }
    // Counts the changes to what sorts and lists a view's draws: the meshlet
    // instances (their entity, meshlet, material and flags) and the entities'
    // meshlet ranges and active triangle counts, all written from the CPU.
    // Transforms, which the device may write, do not count.
    uint32_t draw_inputs() const { return mDrawInputs; }
    // Lists, for every vertex of a dynamic mesh, the faces that use it.
    void build_connectivity(CommandBuffer* cmd);
    // True when the lists no longer match the triangles: active triangle
    // counts changed, or the last build found no face while dynamic
    // triangles are active (it ran before the caller's triangles arrived).
    // Reads what the last build recorded, so call it after that was waited for.
    bool connectivity_wanted() const;
    // Re-derives the normals and tangents of dynamic meshes from their triangles.
    void update_geometry(CommandBuffer* cmd, TransientPool& pool);

    // A dynamic entity draws min(its triangle count, requested) triangles from
    // the next upload_entities on; other entities are left alone.
    void set_active_triangles(uint32_t entityIndex, uint32_t requested);

    // The entity's index, or kNoEntityIndex when its geometry does not fit or
    // its records find no memory (logged).
    uint32_t add_entity(const MeshInstanceEntity& entity);
    static constexpr uint32_t kNoEntityIndex = 0xFFFFFFFFu;
    // The material's index, or kNoMaterialIndex when its record finds no memory (logged).
    uint32_t add_material(AssetRef material, AssetRef override);
    static constexpr uint32_t kNoMaterialIndex = 0xFFFFFFFFu;

    uint32_t vertex_count() const { return mVertices.size(); }
    uint32_t instance_count() const { return mInstances.size(); }
    uint32_t entity_count() const { return mEntities.size(); }
    uint32_t material_count() const { return mMaterials.size(); }
    const Vector<MeshVertex>& vertices() const { return mVertices; }
    const Vector<uint32_t>& meshlet_words() const { return mMeshletWords; }
    const Vector<GpuInstance>& instances() const { return mInstances; }
    const Vector<GpuEntity>& entities() const { return mEntities; }
    const Vector<GpuMaterial>& materials() const { return mMaterials; }
    const SceneMesh* find_mesh(AssetRef mesh) const;
    bool has_dynamic_geometry() const { return mHasDynamicGeometry; }

    GraphicsBuffer* vertex_buffer() const { return mVertexBuffer; }
    GraphicsBuffer* meshlet_buffer() const { return mMeshletBuffer; }
    GraphicsBuffer* instance_buffer() const { return mInstanceBuffer; }
    GraphicsBuffer* entity_buffer() const { return mEntityBuffer; }
    GraphicsBuffer* material_buffer() const { return mMaterialBuffer; }
    GraphicsBuffer* connectivity_buffer() const { return mConnectivityBuffer; }
    TLAS* get_tlas() const { return mRtas.tlas(); }

    SceneLights& lights() { return mLights; }
    CameraSet& cameras() { return mCameras; }
    TextureManager& textures() { return mTextures; }
    SceneRTAS& rtas() { return mRtas; }
    SceneSplats& splats() { return mSplats; }
    SceneLightField& light_field() { return mLightField; }
    Allocator* allocator() const { return mAllocator; }

private:
    // Null when the mesh does not fit (see build) or finds no memory (logged).
    SceneMesh* add_mesh(AssetRef mesh);
    SceneMesh* add_dynamic_mesh(const MeshInstanceEntity& entity);
    // Whether arrays of these lengths stay within 32-bit indices and the
    // device's buffer limits; logs what does not.
    bool geometry_fits(uint64_t vertices, uint64_t meshletWords) const;
    bool records_fit() const;
    // The material value of a (material, override) pair, defaults where either is missing.
    MaterialAsset resolve_material(AssetRef material, AssetRef override) const;
    bool allocate_rtas(CommandQueue* queue, CommandBuffer* cmd);
    struct DirtyRange {
        uint32_t first = 0xFFFFFFFFu;
        uint32_t end = 0;
        void add(uint32_t i) {
            if (i < first) first = i;
            if (i + 1 > end) end = i + 1;
        }
        bool empty() const { return end <= first; }
        void reset() { *this = DirtyRange(); }
    };
    struct EntityPose {
        float3 position;
        quaternion rotation;
        float3 scale;
    };

    void create_pipelines();
    void destroy_pipelines();

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    const ShaderLibrary* mLibrary = nullptr;
    // Programs 16, 17, 18, 19 (deformation), then 14, 15 (connectivity).
    ComputeShader* mPipelines[6] = {};
    SceneLights mLights;
    SceneSplats mSplats;
    CameraSet mCameras;
    TextureManager mTextures;
    SceneRTAS mRtas;
    SceneLightField mLightField;
    HashMap<AssetRef, SceneMesh> mMeshTable;
    HashMap<uint64_t, uint32_t> mMaterialTable;
    HashMap<const MeshInstanceEntity*, uint32_t> mEntityTable;
    Vector<SceneMesh> mDynamicMeshes;  // one per dynamic entity, in entity order
    bool mHasDynamicGeometry = false;
    AssetRef mDefaultSampler = 0;
    Vector<MeshVertex> mVertices;
    Vector<uint32_t> mMeshletWords;
    Vector<GpuInstance> mInstances;
    Vector<GpuEntity> mEntities;
    Vector<GpuMaterial> mMaterials;
    Vector<EntityPose> mPoses;  // the pose each entity record was made from
    DirtyRange mDirtyEntities;
    uint32_t mRecordUploads = 0;
    uint32_t mFrameSceneUploads = 0;  // the cameras' scene uploads when the frame began
    uint32_t mDrawInputs = 0;
    DirtyRange mDirtyMaterials;
    DirtyRange mDirtyInstances;
    GraphicsBuffer* mVertexBuffer = nullptr;
    GraphicsBuffer* mMeshletBuffer = nullptr;
    GraphicsBuffer* mConnectivityBuffer = nullptr;
    GraphicsBuffer* mInstanceBuffer = nullptr;
    GraphicsBuffer* mEntityBuffer = nullptr;
    GraphicsBuffer* mMaterialBuffer = nullptr;
    GraphicsBuffer* mFaceCounterBuffer = nullptr;
    GraphicsBuffer* mConnectivityFaces = nullptr;     // "Connectivity Faces"
    GraphicsBuffer* mConnectivityReadback = nullptr;  // the faces the last build placed
    uint32_t mDynamicCorners = 0;  // corners of every dynamic meshlet slot
    bool mConnectivityStale = false;
    GraphicsBuffer* mUploadBuffer = nullptr;
};

}  // namespace qel

/*
 * Builds GPU scenes from in-memory scene assets and feeds their dynamic and transform data through
 * buffers that Vulkan and CUDA share. The free helpers make instance assets for meshes, dynamic
 * meshes and sub-scenes, each named through the string cache. InteropTest loads one shader library
 * and retains CUDA device 0 per suite. Per test it creates the string cache, the asset database,
 * the test assets, the GPU scene, a scene instance and a transform component. A test calls
 * scene_asset, then load, then allocate to create and bind the shared buffers, then cuda_write to
 * fill them, and then frame or its own pre-render steps. TearDown frees the CUDA imports and the
 * shared buffers before the component, the scene and the singletons.
 */
#pragma once
// The GPU scene driven through buffers shared with our host CUDA driver: a
// scene asset with named, uuid-tagged instances, its scene instance and GPU
// scene, the transform component and the interop buffers imported into CUDA.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "asset_db/asset_db.h"
#include "core/string_cache.h"
#include "gpu/cuda/cuda_interop.h"
#include "render/components/interop_buffer_set.h"
#include "render/scene/rendering_scene.h"
#include "render/scene/scene_instance.h"
#include "render/components/transform_component.h"
#include "render_program_test.h"
#include "scene_fixture.h"

namespace qel::test {

// Interning gives equal texts the same StringId, and it relies on the StringCache that SetUp
// creates.
inline StringId name_id(const char* text) { return Singleton<StringCache>::get()->intern(text); }

inline InstanceAsset mesh_instance(uint64_t uuid, const char* name, AssetRef mesh, float3 position) {
    InstanceAsset i;
    i.uuid = uuid;
    i.name = name_id(name);
    i.type = EInstanceType::Mesh;
    i.data.mesh.uri = mesh;
    i.position = position;
    return i;
}

inline InstanceAsset dynamic_instance(uint64_t uuid, const char* name, uint32_t vertices, uint32_t triangles) {
    InstanceAsset i;
    i.uuid = uuid;
    i.name = name_id(name);
    i.type = EInstanceType::DynamicMesh;
    i.data.dynamicMesh.numVertices = vertices;
    i.data.dynamicMesh.numTriangles = triangles;
    // Connectivity starts off fixed, and callers that want it built at run time switch the flag on
    // afterwards.
    i.data.dynamicMesh.dynamicConnectivity = false;
    return i;
}

inline InstanceAsset sub_scene_instance(uint64_t uuid, const char* name, AssetRef scene, float3 position) {
    InstanceAsset i;
    i.uuid = uuid;
    i.name = name_id(name);
    i.type = EInstanceType::SubScene;
    i.data.subScene.uri = scene;
    i.position = position;
    return i;
}

// Per-test members are created in SetUp and destroyed in TearDown in roughly the reverse order.
// The shader library and the CUDA device are shared by all tests of a suite.
class InteropTest : public RenderProgramTest {
protected:
    static void SetUpTestSuite() {
        RenderProgramTest::SetUpTestSuite();
        sMain = new ShaderLibrary(memory_globals::system_allocator());
        sMain->set_directory(QEL_ASSETS_DIR);
        ASSERT_TRUE(sMain->load());
        // Our driver answers to its soname once loaded, before the engine binds it.
        ASSERT_NE(dlopen(QEL_HOST_CUDA_LIBRARY, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
        ASSERT_TRUE(backend::init_cuda());
        // The device retained here is released in TearDownTestSuite, before the shader library is
        // deleted.
        sCuda = backend::retain_cuda_device(0u);
        ASSERT_NE(sCuda, nullptr);
    }
    static void TearDownTestSuite() {
        backend::release_cuda_device(sCuda);
        sCuda = nullptr;
        delete sMain;
        sMain = nullptr;
        RenderProgramTest::TearDownTestSuite();
    }
    void SetUp() override {
        RenderProgramTest::SetUp();
        Singleton<StringCache>::create(memory_globals::system_allocator());
        Singleton<AssetDB>::create(memory_globals::system_allocator());
        mAssets = new TestAssets(memory_globals::system_allocator());
        mScene = new RenderingScene(memory_globals::system_allocator());
        mScene->init(device(), sMain);
        // Clearing right after init starts each test from an empty GPU scene.
        mScene->clear();
        mInstance = new SceneInstance(memory_globals::system_allocator());
        mComponent = new TransformComponent(memory_globals::system_allocator());
        mComponent->on_init(device(), sMain);
    }
    void TearDown() override {
        // The imports go first, while the shared buffers they map still exist.
        for (CudaExternalMemory* m : mImports) backend::cu_destroy_external_memory(m);
        destroy_interop_scene_buffers(mBuffers);
        destroy_interop_color_buffer(mBuffers);
        delete mComponent;
        mScene->shutdown();
        delete mScene;
        delete mInstance;
        for (SceneAsset* s : mScenes) delete s;
        delete mAssets;
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
        RenderProgramTest::TearDown();
    }

    AssetRef box() {
        return mAssets->mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    }
    // A scene asset held by the database as in-memory data.
    AssetRef scene_asset(const char* uri, std::vector<InstanceAsset> instances,
                         std::vector<CameraAsset> cameras = {}) {
        SceneAsset* s = new SceneAsset(memory_globals::system_allocator());
        bool built = true;
        // The short-circuit && skips every push after the first failed one, so a failure is
        // reported once.
        for (const InstanceAsset& i : instances) built = built && s->instanceArray.push_back(i);
        for (const CameraAsset& c : cameras) built = built && s->cameraArray.push_back(c);
        if (!built) ADD_FAILURE() << "no memory for the scene asset " << uri;
        // The fixture keeps the asset so that its memory lasts as long as the database entry
        // refers to it, and TearDown deletes it.
        mScenes.push_back(s);
        AssetParams p;
        p.size = sizeof(SceneAsset);
        p.data = s;
        return TestAssets::db().acquire(uri, EAssetType::Scene, kNoAssetVariant, p, 0, true);
    }
    // Instantiates the scene and builds and uploads its GPU copy.
    void load(AssetRef scene) {
        // The result of try_get_data is used without a check, so scene must be a reference that
        // the database holds data for, as scene_asset returns.
        const SceneAsset* data = static_cast<const SceneAsset*>(TestAssets::db().try_get_data(scene)->data);
        mInstance->sceneAsset = scene;
        // The scene is instantiated at the origin with unit scale.
        instantiate_scene(*data, *mInstance, float3(0, 0, 0), quaternion(), float3(1, 1, 1));
        mScene->build(*mInstance);
        mScene->upload(queue(), mCmd);
        // Resetting after the upload leaves mCmd ready for the test's next recording.
        backend::reset_command_buffer(mCmd);
    }
    // The shared buffers for `counts`, handed to the component with `refs`.
    void allocate(const InteropCounts& counts, const std::vector<SceneReference>& refs) {
        // load must come first: bind_scene uses the sceneAsset that load set, after set_interop
        // has handed over the new buffers.
        create_interop_scene_buffers(device(), counts, mBuffers);
        Vector<SceneReference> list(memory_globals::system_allocator());
        for (const SceneReference& r : refs) ASSERT_TRUE(list.push_back(r));
        ASSERT_TRUE(mComponent->set_interop(mBuffers, list));
        ASSERT_TRUE(mComponent->bind_scene(mInstance->sceneAsset, *mInstance));
    }
    // What the caller's CUDA code does each frame: its own device allocation
    // copied into the shared buffer.
    void cuda_write(GraphicsBuffer* shared, const void* data, uint32_t size) {
        // Every call imports the shared buffer afresh, and the import is kept in mImports until
        // TearDown destroys it.
        CudaExternalMemory* memory =
            backend::cu_import_external_memory(sCuda, backend::export_buffer_memory_handle(shared),
                                               backend::get_buffer_allocation_size(shared), size);
        ASSERT_NE(memory, nullptr);
        mImports.push_back(memory);
        // The caller's own buffer is filled, copied into the imported memory at offset 0, and
        // freed only after cuda_synchronize.
        cuda::CUdeviceptr callerBuffer = backend::cu_mem_allocate(sCuda, size);
        ASSERT_NE(callerBuffer, 0u);
        ASSERT_TRUE(backend::cuda_mem_upload(callerBuffer, data, size));
        ASSERT_TRUE(backend::cuda_mem_copy_to_ext_mem(callerBuffer, memory, size, 0));
        backend::cuda_synchronize(sCuda);
        backend::cu_mem_deallocate(sCuda, callerBuffer);
        // As the bridge does after the caller's update.
        mComponent->mark_written();
    }
    // One frame's pre-render work of the component, then the scene's own updates.
    void frame() {
        // The component runs first, so the entity upload and the acceleration-structure update see
        // the data it wrote.
        mComponent->on_pre_render(mCmd, *mScene);
        mScene->upload_entities(mCmd);
        mScene->update_rtas(mCmd);
        run();
    }

    // Shared by every test in the suite; both are set in SetUpTestSuite and cleared in
    // TearDownTestSuite.
    static inline ShaderLibrary* sMain = nullptr;
    static inline CudaDevice* sCuda = nullptr;
    TestAssets* mAssets = nullptr;
    RenderingScene* mScene = nullptr;
    SceneInstance* mInstance = nullptr;
    TransformComponent* mComponent = nullptr;
    // Filled by allocate and passed to both destroy calls in TearDown, including in tests that
    // never call allocate.
    InteropBufferSet mBuffers;
    std::vector<CudaExternalMemory*> mImports;
    std::vector<SceneAsset*> mScenes;
};

}  // namespace qel::test

// The bridge on the software device and our host CUDA driver: what it
// refuses, and a scene driven through the caller's CUDA memory whose frames,
// picks and ray casts come back through it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "asset_db/asset_db.h"
#include "asset_db/scene_json.h"
#include "core/math/vector_math.h"
#include "core/string_cache.h"
#include "gpu/cuda/cuda_driver.h"
#include "gpu/cuda/cuda_interop.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu_test_fixture.h"
#include "heap/grid_files.h"
#include "processing/image_writer.h"
#include "python/renderer/gpu_bridge.h"
#include "render/rendering_server.h"
#include "render/scene/scene_instance.h"
#include "scene_file_fixture.h"
#include "scene_fixture.h"
#include "support/temp_dir.h"

namespace qel::test {
namespace {

class GPUBridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(dlopen(QEL_HOST_CUDA_LIBRARY, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    }
    void SetUp() override {
        mEngine = std::make_unique<LoggedEngineScope>();
        ASSERT_TRUE(backend::init_cuda());
        // The validation layer for the devices the bridge's server makes; the server sets the backend itself.
        ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
        backend::enable_debug_layer();
        GraphicsAPI::reset_backend();
        Singleton<StringCache>::create(memory_globals::system_allocator(), 0u);
        mCuda = backend::retain_cuda_device(0u);
        ASSERT_NE(mCuda, nullptr);
    }
    void TearDown() override {
        for (cuda::CUdeviceptr p : mAllocations) backend::cu_mem_deallocate(mCuda, p);
        if (mBridge.started()) {
            release_scene_assets();
            mBridge.shutdown();
        }
        backend::release_cuda_device(mCuda);
        Singleton<StringCache>::destroy();
        EXPECT_EQ(log().validationMessages, 0u);
        mEngine.reset();
    }
    CaptureLogger& log() { return mEngine->logger; }

    BridgeStartupParams params(uint32_t width = 128, uint32_t height = 128) {
        BridgeStartupParams p;
        p.cudaDevice = reinterpret_cast<uint64_t>(mCuda);
        p.maxViewportWidth = width;
        p.maxViewportHeight = height;
        p.renderMode = ERenderMode::Forward;
        return p;
    }
    // Two box primitives (uuid 1 at x = -2, uuid 2 at x = 2) and cameras
    // looking down -z from z = 10, written as a scene file that the bridge
    // loads through the asset system; with `sun`, a directional light that
    // shades the boxes' faces apart.
    std::string scene_file(std::vector<uint2> cameras, std::vector<InstanceAsset> extra = {}, uint32_t envMaps = 0,
                           bool sun = false) {
        SceneAsset scene(memory_globals::system_allocator());
        for (uint64_t uuid : {1u, 2u}) {
            InstanceAsset i;
            i.uuid = uuid;
            i.name = Singleton<StringCache>::get()->intern(uuid == 1 ? "left" : "right");
            i.type = EInstanceType::Primitive;
            i.data.primitive.type = EPrimitiveType::Box;
            i.position = float3(uuid == 1 ? -2.0f : 2.0f, 0, 0);
            EXPECT_TRUE(scene.instanceArray.push_back(i));
        }
        for (const InstanceAsset& i : extra) EXPECT_TRUE(scene.instanceArray.push_back(i));
        if (sun) {
            LightAsset light;
            light.type = ELightType::Directional;
            light.intensity = 3.0f;
            light.data.directional.direction = normalize_float3(float3(0.4f, -0.5f, -1.0f));
            EXPECT_TRUE(scene.lightArray.push_back(light));
        }
        for (uint32_t e = 0; e < envMaps; ++e) {
            EnvironmentMapAsset map;
            map.uuid = 100 + e;
            map.texture = Singleton<StringCache>::get()->intern(env_map_file().c_str());
            EXPECT_TRUE(scene.envMapArray.push_back(map));
        }
        for (uint2 size : cameras) {
            CameraAsset c;
            c.position = float3(0, 0, 10);
            c.resolution = size;
            EXPECT_TRUE(scene.cameraArray.push_back(c));
        }
        const std::string path = mDir.path + "/scene.json";
        EXPECT_TRUE(write_scene_json_file(scene, path.c_str(), true));
        return path;
    }
    // A small constant-radiance long-lat environment as a Radiance HDR file.
    std::string env_map_file() {
        const std::string path = mDir.path + "/sky.hdr";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 64 +X 128\n", f);
        const unsigned char half[4] = {128, 128, 128, 128};  // 0.5 in every channel
        for (int i = 0; i < 128 * 64; ++i) std::fwrite(half, 1, 4, f);
        std::fclose(f);
        return path;
    }
    void release_scene_assets() {
        if (mBridge.server() && mBridge.server()->scene()) mBridge.unload_scene();
    }
    cuda::CUdeviceptr cuda_copy(const void* data, uint32_t size) {
        cuda::CUdeviceptr p = backend::cu_mem_allocate(mCuda, size);
        EXPECT_TRUE(backend::cuda_mem_upload(p, data, size));
        mAllocations.push_back(p);
        return p;
    }
    // `bytes` of the CUDA allocation at `output` (a frame render_frame returned).
    std::vector<uint8_t> read_output(uint64_t output, size_t bytes) {
        std::vector<uint8_t> data(bytes, 0xAB);
        CudaDriverLoader::cuCtxPushCurrent(mCuda->context);
        EXPECT_EQ(CudaDriverLoader::cuMemcpyDtoH(data.data(), output, data.size()), 0);
        cuda::CUcontext popped = nullptr;
        CudaDriverLoader::cuCtxPopCurrent(&popped);
        return data;
    }
    // The caller's state of one rigid body and one camera, both unturned, in CUDA memory.
    BridgeUpdateData body_and_camera(float3 body, float3 camera) {
        const quaternion identity;
        BridgeUpdateData u;
        u.numRigidGeom = 1;
        u.rigidGeomPosPtr = cuda_copy(&body, 12);
        u.rigidGeomRotPtr = cuda_copy(&identity, 16);
        u.numCameras = 1;
        u.camPosPtr = cuda_copy(&camera, 12);
        u.camRotPtr = cuda_copy(&identity, 16);
        return u;
    }
    // The dynamic mesh "cloth", uuid 9.
    static InstanceAsset cloth_instance(uint32_t vertices = 4, uint32_t triangles = 2) {
        InstanceAsset cloth;
        cloth.uuid = 9;
        cloth.name = Singleton<StringCache>::get()->intern("cloth");
        cloth.type = EInstanceType::DynamicMesh;
        cloth.data.dynamicMesh.numVertices = vertices;
        cloth.data.dynamicMesh.numTriangles = triangles;
        return cloth;
    }
    BridgeUpdateDesc desc(uint32_t rigid, uint32_t cameras, std::vector<SceneReference> refs) {
        BridgeUpdateDesc d(memory_globals::system_allocator());
        d.numRigidGeom = rigid;
        d.numCameras = cameras;
        for (const SceneReference& r : refs) EXPECT_TRUE(d.references.push_back(r));
        return d;
    }

    std::unique_ptr<LoggedEngineScope> mEngine;
    CudaDevice* mCuda = nullptr;
    GPUBridge mBridge;
    TempDir mDir{"qel_bridge"};
    std::vector<cuda::CUdeviceptr> mAllocations;
};

TEST_F(GPUBridgeTest, EveryOperationBeforeStartupReportsItself) {
    BridgeUpdateDesc d(memory_globals::system_allocator());
    float3 position;
    SceneReference reference;
    struct Case {
        const char* name;
        bool result;
    };
    const Case cases[] = {
        {"shutdown", mBridge.shutdown()},
        {"load_scene_from_file", mBridge.load_scene_from_file("x")},
        {"unload_scene", mBridge.unload_scene()},
        {"allocate_scene_buffers", mBridge.allocate_scene_buffers(d)},
        {"update_scene_buffers", mBridge.update_scene_buffers(BridgeUpdateData())},
        {"update_scene", mBridge.update_scene()},
        {"update", mBridge.update()},
        {"render_frame", mBridge.render_frame(0) != 0},
        {"pick_pixel", mBridge.pick_pixel(0, uint2{0, 0}, position, reference)},
        {"trace_ray", mBridge.trace_ray(float3(), float3(0, 0, -1), float2(0, 1), position, reference)},
        {"set_env_map", mBridge.set_env_map(0)},
        {"set_deform_entity_active_triangles", mBridge.set_deform_entity_active_triangles(0, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.result) << c.name;
        EXPECT_EQ(log().count(std::string(c.name) + ": Bridge not started."), 1u) << c.name;
    }
}

TEST_F(GPUBridgeTest, StartupRefusesAMissingResourcesDirectoryAndASecondStart) {
    EXPECT_FALSE(mBridge.startup(params(), ""));
    EXPECT_TRUE(log().has("startup: Internal resources path is empty."));
    const std::string missing = mDir.path + "/nothing";
    EXPECT_FALSE(mBridge.startup(params(), missing.c_str()));
    EXPECT_TRUE(log().has("startup: Internal resources path does not exist or is not a directory: " + missing));
    EXPECT_FALSE(mBridge.started());
    ASSERT_TRUE(mBridge.startup(params(), QEL_ASSETS_DIR));
    EXPECT_FALSE(mBridge.startup(params(), QEL_ASSETS_DIR));
    EXPECT_TRUE(log().has("startup: Bridge already started; call shutdown first."));
    EXPECT_EQ(mBridge.buffers().colorBufferSize, 3u * 128 * 128);
    EXPECT_NE(mBridge.output(), 0u);
    EXPECT_TRUE(mBridge.shutdown());
    EXPECT_EQ(mBridge.output(), 0u);
    EXPECT_EQ(mBridge.server(), nullptr);
}

// A server whose programs cannot be loaded is not started.
TEST_F(GPUBridgeTest, StartupWithoutTheShaderLibraryIsRefused) {
    EXPECT_FALSE(mBridge.startup(params(), mDir.path.c_str()));
    EXPECT_TRUE(log().has("The shader library could not be loaded from " + mDir.path + "; the server does not start."));
    EXPECT_FALSE(mBridge.started());
    EXPECT_EQ(mBridge.server(), nullptr);
    ASSERT_TRUE(mBridge.startup(params(), QEL_ASSETS_DIR));
}

TEST_F(GPUBridgeTest, CallerDataThatDoesNotMatchTheAllocationIsRefused) {
    ASSERT_TRUE(mBridge.startup(params(), QEL_ASSETS_DIR));
    const InstanceAsset cloth = cloth_instance();
    ASSERT_TRUE(mBridge.load_scene_from_file(scene_file({{64, 48}}, {cloth}).c_str()));
    BridgeUpdateDesc d =
        desc(1, 1, {SceneReference{2, Singleton<StringCache>::get()->intern("right")}, SceneReference{9, cloth.name}});
    d.numDeformVertices = 4;
    d.numDeformTriangles = 2;
    d.numDeformObjects = 1;
    ASSERT_TRUE(mBridge.allocate_scene_buffers(d));
    const cuda::CUdeviceptr some = cuda_copy("0123456789abcdef0123456789abcdef0123456789abcdef", 48);

    auto good = [&] {
        BridgeUpdateData u;
        u.numRigidGeom = 1;
        u.rigidGeomPosPtr = u.rigidGeomRotPtr = some;
        u.numCameras = 1;
        u.camPosPtr = u.camRotPtr = some;
        u.numDeformVertices = 4;
        u.numDeformTriangles = 2;
        u.numDeformObjects = 1;
        u.deformVertexPosPtr = u.deformVertexUVsPtr = u.deformTriangleIndicesPtr = some;
        return u;
    };
    struct Case {
        const char* message;
        void (*change)(BridgeUpdateData&);
    };
    const Case cases[] = {
        {"GPUBridge: Scene structure has changed, re-allocation required.", [](BridgeUpdateData& u) { u.numCameras = 2; }},
        {"GPUBridge: Scene structure has changed, re-allocation required.", [](BridgeUpdateData& u) { u.numRigidGeom = 0; }},
        {"GPUBridge: Deformable triangles or objects exceed the allocation, re-allocation required.",
         [](BridgeUpdateData& u) { u.numDeformTriangles = 3; }},
        {"GPU Bridge: Inconsistency detected in rigid geometries.", [](BridgeUpdateData& u) { u.rigidGeomRotPtr = 0; }},
        {"GPU Bridge: Inconsistency detected in deformable geometries.",
         [](BridgeUpdateData& u) { u.deformVertexUVsPtr = 0; }},
        {"GPU Bridge: Inconsistency detected in cameras.", [](BridgeUpdateData& u) { u.camPosPtr = 0; }},
    };
    for (const Case& c : cases) {
        BridgeUpdateData u = good();
        c.change(u);
        log().clear();
        EXPECT_FALSE(mBridge.update_scene_buffers(u)) << c.message;
        EXPECT_TRUE(log().has(c.message)) << c.message;
        EXPECT_EQ(mBridge.update_data().rigidGeomPosPtr, 0u) << "a refused record is not kept";
    }
    // Counts whose buffers pass 4 GiB are refused before anything is replaced.
    BridgeUpdateDesc huge = desc(0x10000000u, 0, {});
    EXPECT_FALSE(mBridge.allocate_scene_buffers(huge));
    EXPECT_TRUE(log().has("allocate_scene_buffers: The counts ask for a buffer larger than 4 GiB."));
    EXPECT_EQ(mBridge.buffers().rigidCount, 1u);
    // Fewer triangles than allocated are accepted.
    BridgeUpdateData fewer = good();
    fewer.numDeformTriangles = 1;
    EXPECT_TRUE(mBridge.update_scene_buffers(fewer));
}

TEST_F(GPUBridgeTest, AFrameOnlyComesBackWhenItWasPackedAndCopied) {
    ASSERT_TRUE(mBridge.startup(params(), QEL_ASSETS_DIR));
    ASSERT_TRUE(mBridge.load_scene_from_file(scene_file({{64, 48}, {129, 16}}).c_str()));
    EXPECT_FALSE(mBridge.load_scene_from_file(mDir.path.c_str()));  // one scene at a time

    EXPECT_EQ(mBridge.render_frame(0), 0u);  // no buffers handed over yet
    EXPECT_TRUE(log().has("render_frame: No frame buffer bound; call allocate_scene_buffers first."));
    BridgeUpdateDesc none = desc(0, 0, {});
    ASSERT_TRUE(mBridge.allocate_scene_buffers(none));
    EXPECT_TRUE(mBridge.update());
    const uint64_t frame = mBridge.render_frame(0);
    ASSERT_EQ(frame, mBridge.output());
    // The output holds a copy of the camera's frame, 3 x 64 x 48 bytes.
    std::vector<uint8_t> packed(3 * 64 * 48), copied(packed.size(), 0xAB);
    ASSERT_TRUE(backend::cu_extmem_readback(mBridge.import(GPUBridge::Color), packed.data(), packed.size()));
    CudaDriverLoader::cuCtxPushCurrent(mCuda->context);
    EXPECT_EQ(CudaDriverLoader::cuMemcpyDtoH(copied.data(), frame, copied.size()), 0);
    cuda::CUcontext popped = nullptr;
    CudaDriverLoader::cuCtxPopCurrent(&popped);
    EXPECT_EQ(copied, packed);
    EXPECT_NE(mBridge.render_frame(0xFFFFFFFFu), 0u);  // the main camera renders too

    EXPECT_EQ(mBridge.render_frame(2), 0u);
    EXPECT_TRUE(log().has("GPUBridge: render_frame: Invalid camera index 2, only 2 cameras in the scene."));
    EXPECT_EQ(mBridge.render_frame(1), 0u);
    EXPECT_TRUE(log().has("render_frame: Camera resolution (129 x 16) exceeds maximum viewport size (128 x 128)."));
    EXPECT_FALSE(mBridge.set_env_map(0));
    EXPECT_FALSE(mBridge.set_deform_entity_active_triangles(0, 5));
    EXPECT_TRUE(log().has("set_deform_entity_active_triangles: deformIdx 0 out of range (numDeformGeom = 0)."));
}

TEST_F(GPUBridgeTest, PosesFromCudaMemoryMoveWhatIsPickedAndTraced) {
    ASSERT_TRUE(mBridge.startup(params(), QEL_ASSETS_DIR));
    ASSERT_TRUE(mBridge.load_scene_from_file(scene_file({{64, 64}}).c_str()));
    const SceneReference right{2, Singleton<StringCache>::get()->intern("right")};
    BridgeUpdateDesc d = desc(1, 1, {right});
    ASSERT_TRUE(mBridge.allocate_scene_buffers(d));
    EXPECT_EQ(mBridge.buffers().rigidCount, 1u);
    EXPECT_NE(mBridge.import(GPUBridge::RigidPositions), nullptr);
    EXPECT_EQ(mBridge.import(GPUBridge::DeformPositions), nullptr);

    // The caller moves the right box up to y = 3 and keeps the camera where it is.
    BridgeUpdateData u = body_and_camera(float3(2, 3, 0), float3(0, 0, 10));
    ASSERT_TRUE(mBridge.update_scene_buffers(u));
    ASSERT_TRUE(mBridge.update());
    ASSERT_NE(mBridge.render_frame(0), 0u);

    float3 position;
    SceneReference hit;
    EXPECT_TRUE(mBridge.trace_ray(float3(2, 3, 10), float3(0, 0, -1), float2(0, 100), position, hit));
    EXPECT_EQ(hit.targetUUID, 2u);
    EXPECT_EQ(hit.nodeName, right.nodeName);
    EXPECT_NEAR(position.y, 3.0f, 1e-5f);
    EXPECT_FALSE(mBridge.trace_ray(float3(2, 0, 10), float3(0, 0, -1), float2(0, 100), position, hit));
    EXPECT_EQ(position.x, 3.4028235e38f);
    EXPECT_EQ(hit.targetUUID, 0xFFFFFFFFFFFFFFFFull);
    // The left box is hit, and no reference drives it.
    EXPECT_TRUE(mBridge.pick_pixel(0, uint2{20, 32}, position, hit));
    EXPECT_LT(position.x, 0.0f);
    EXPECT_EQ(hit.targetUUID, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_FALSE(mBridge.pick_pixel(0, uint2{44, 32}, position, hit));  // the right box moved away

    // After an unload the old mapping drives nothing and nothing is picked.
    EXPECT_TRUE(mBridge.unload_scene());
    EXPECT_EQ(mBridge.server()->transforms().reference_of_instance(1), kUnmapped);
    EXPECT_FALSE(mBridge.pick_pixel(0, uint2{20, 32}, position, hit));
    EXPECT_FALSE(mBridge.unload_scene());
}

// Each camera renders one submission; the bodies' and cameras' poses written
// once for a step reach every camera rendered in it as they reach a camera
// rendered in a step of its own.
TEST_F(GPUBridgeTest, CamerasRenderedInOneStepMatchEachRenderedInAStepOfItsOwn) {
    constexpr uint32_t kCameras = 3, kSteps = 3, kWidth = 40, kHeight = 32;
    ASSERT_TRUE(mBridge.startup(params(), QEL_ASSETS_DIR));
    const std::string file = scene_file(std::vector<uint2>(kCameras, uint2{kWidth, kHeight}), {}, 0, true);
    const SceneReference left{1, Singleton<StringCache>::get()->intern("left")};
    const SceneReference right{2, Singleton<StringCache>::get()->intern("right")};
    const quaternion identity;
    const quaternion rotations[kCameras] = {identity, identity, identity};
    const quaternion bodyRotations[2] = {identity, identity};
    const uint32_t frameBytes = 3 * kWidth * kHeight;

    // Every step moves both boxes and every camera.
    auto write_step = [&](uint32_t step, BridgeUpdateData& u) {
        const float t = float(step);
        const float3 bodies[2] = {float3(-2.0f, 0.6f * t, 0), float3(2.0f - 0.5f * t, -0.4f * t, -t)};
        float3 cameras[kCameras];
        for (uint32_t c = 0; c < kCameras; ++c) cameras[c] = float3(1.5f * c - 1.5f, 0.3f * t, 10.0f - t);
        u.numRigidGeom = 2;
        u.rigidGeomPosPtr = cuda_copy(bodies, sizeof(bodies));
        u.rigidGeomRotPtr = cuda_copy(bodyRotations, sizeof(bodyRotations));
        u.numCameras = kCameras;
        u.camPosPtr = cuda_copy(cameras, sizeof(cameras));
        u.camRotPtr = cuda_copy(rotations, sizeof(rotations));
    };
    auto frame = [&](uint32_t camera) {
        const uint64_t output = mBridge.render_frame(camera);
        EXPECT_NE(output, 0u) << camera;
        return output != 0 ? read_output(output, frameBytes) : std::vector<uint8_t>(frameBytes, 0xAB);
    };
    // frames[step][camera], from a freshly loaded scene each time.
    auto render = [&](bool oneStepForAll) {
        EXPECT_TRUE(mBridge.load_scene_from_file(file.c_str()));
        BridgeUpdateDesc d = desc(2, kCameras, {left, right});
        EXPECT_TRUE(mBridge.allocate_scene_buffers(d));
        std::vector<std::vector<std::vector<uint8_t>>> frames(kSteps);
        for (uint32_t s = 0; s < kSteps; ++s) {
            BridgeUpdateData u;
            write_step(s, u);
            for (uint32_t c = 0; c < kCameras; ++c) {
                if (c == 0 || !oneStepForAll) {
                    EXPECT_TRUE(mBridge.update_scene_buffers(u));
                    EXPECT_TRUE(mBridge.update());
                }
                frames[s].push_back(frame(c));
            }
        }
        EXPECT_TRUE(mBridge.unload_scene());
        return frames;
    };
    const auto together = render(true);
    const auto apart = render(false);
    for (uint32_t s = 0; s < kSteps; ++s)
        for (uint32_t c = 0; c < kCameras; ++c) EXPECT_EQ(together[s][c], apart[s][c]) << "step " << s << " camera " << c;
    // Not vacuous: the cameras see different frames, and each camera's frame changes from step to step.
    EXPECT_NE(together[0][0], together[0][1]);
    for (uint32_t c = 0; c < kCameras; ++c) EXPECT_NE(together[0][c], together[kSteps - 1][c]) << c;
}

TEST_F(GPUBridgeTest, ActiveTrianglesAndEnvironmentMapsAreSetOnlyForWhatExists) {
    ASSERT_TRUE(mBridge.startup(params(), QEL_ASSETS_DIR));
    const InstanceAsset cloth = cloth_instance(30, 40);
    ASSERT_TRUE(mBridge.load_scene_from_file(scene_file({{32, 32}}, {cloth}, 2).c_str()));
    BridgeUpdateDesc d = desc(0, 0, {SceneReference{9, cloth.name}});
    d.numDeformVertices = 30;
    d.numDeformTriangles = 40;
    d.numDeformObjects = 1;
    ASSERT_TRUE(mBridge.allocate_scene_buffers(d));

    const RenderingScene& gpu = mBridge.server()->renderer().gpu_scene();
    EXPECT_TRUE(mBridge.set_deform_entity_active_triangles(0, 500));
    EXPECT_EQ(gpu.entities()[2].activeTriangles, 40u);  // the cloth is the third entity
    EXPECT_TRUE(mBridge.set_deform_entity_active_triangles(0, 12));
    EXPECT_EQ(gpu.entities()[2].activeTriangles, 12u);
    EXPECT_FALSE(mBridge.set_deform_entity_active_triangles(1, 5));
    EXPECT_TRUE(log().has("set_deform_entity_active_triangles: deformIdx 1 out of range (numDeformGeom = 1)."));

    EXPECT_TRUE(mBridge.set_env_map(1));
    EXPECT_EQ(mBridge.server()->renderer().env_map_index(), 1u);
    EXPECT_FALSE(mBridge.set_env_map(2));
    EXPECT_EQ(mBridge.server()->renderer().env_map_index(), 1u);

    // Without its scene the object drives nothing.
    ASSERT_TRUE(mBridge.unload_scene());
    EXPECT_FALSE(mBridge.set_deform_entity_active_triangles(0, 5));
    EXPECT_TRUE(log().has("set_deform_entity_active_triangles: deform entity 0 not mapped to a scene instance."));
}

TEST_F(GPUBridgeTest, RefusalsSayWhyAndKeepWhatWasThere) {
    ASSERT_TRUE(mBridge.startup(params(), QEL_ASSETS_DIR));
    StringCache* names = Singleton<StringCache>::get();
    const InstanceAsset cloth = cloth_instance();
    const std::string path = scene_file({{32, 32}}, {cloth});
    ASSERT_TRUE(mBridge.load_scene_from_file(path.c_str()));
    const SceneInstance* loaded = mBridge.server()->scene();

    // A second load leaves the loaded scene in place, and says so.
    log().clear();
    EXPECT_FALSE(mBridge.load_scene_from_file(path.c_str()));
    EXPECT_TRUE(log().has("load_scene_from_file: A scene is already loaded; call unload_scene first. " + path +
                          " was not loaded."));
    EXPECT_EQ(mBridge.server()->scene(), loaded);

    // A deformable object is found only through its reference, after those of the rigid bodies.
    BridgeUpdateDesc good = desc(1, 0, {SceneReference{1, names->intern("left")}, SceneReference{9, cloth.name}});
    good.numDeformVertices = 4;
    good.numDeformTriangles = 2;
    good.numDeformObjects = 1;
    ASSERT_TRUE(mBridge.allocate_scene_buffers(good));
    struct Case {
        const char* message;
        std::vector<SceneReference> references;
        uint32_t objects = 1;
    };
    const SceneReference left{1, names->intern("left")}, clothRef{9, cloth.name};
    const Case cases[] = {
        {"allocate_scene_buffers: Deformable object 0 has no SceneReference (the list holds 1 of 2: one per rigid "
         "body, then one per deformable object); the dynamic mesh 'cloth' (UUID: 9) would never be drawn.",
         {left}},
        {"allocate_scene_buffers: Deformable object 0's SceneReference 'right' (UUID: 2) names no dynamic mesh of "
         "the scene; it would never be drawn.",
         {left, SceneReference{2, names->intern("right")}}},
        {"allocate_scene_buffers: Deformable object 0's SceneReference 'sheet' (UUID: 9) names no dynamic mesh of "
         "the scene; it would never be drawn.",
         {left, SceneReference{9, names->intern("sheet")}}},
        // One dynamic mesh named twice: the second object would not be drawn, the body not driven.
        {"allocate_scene_buffers: Deformable object 0's SceneReference 'cloth' (UUID: 9) and deformable object 1's "
         "SceneReference 'cloth' (UUID: 9) both name the dynamic mesh 'cloth' (UUID: 9); a dynamic mesh takes one "
         "reference.",
         {left, clothRef, clothRef}, 2},
        {"allocate_scene_buffers: Rigid body 0's SceneReference 'cloth' (UUID: 9) and deformable object 0's "
         "SceneReference 'cloth' (UUID: 9) both name the dynamic mesh 'cloth' (UUID: 9); a dynamic mesh takes one "
         "reference.",
         {clothRef, clothRef}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        BridgeUpdateDesc d = desc(1, 0, c.references);
        d.numDeformVertices = 8;
        d.numDeformTriangles = 4;
        d.numDeformObjects = c.objects;
        log().clear();
        EXPECT_FALSE(mBridge.allocate_scene_buffers(d));
        EXPECT_TRUE(log().has(c.message));
        // The allocation before it stays, and its object is drawn without a report.
        EXPECT_EQ(mBridge.buffers().deformVertexCount, 4u);
        EXPECT_EQ(mBridge.server()->transforms().indirection().size(), 2u);
        EXPECT_TRUE(mBridge.update());
        EXPECT_NE(mBridge.render_frame(0), 0u);
        EXPECT_FALSE(log().has("Interop Transform: Invalid entity index in indirection table."));
    }
}


// A frame whose submission or fence wait fails is not rendered, says why and
// never waits for a fence nothing signals; the next frame is the one an
// unfailed run renders in its place.
TEST_F(GPUBridgeTest, AFrameWhoseSubmissionOrWaitFailsIsNotRenderedAndTheNextIs) {
    ASSERT_TRUE(mBridge.startup(params(), QEL_ASSETS_DIR));
    const std::string file = scene_file({{64, 48}}, {}, 0, true);
    const uint32_t frameBytes = 3 * 64 * 48;
    // The first two frames of a freshly loaded scene; with `fault`, the
    // second frame's call fails first and the frame is rendered again.
    auto run = [&](vk_backend::EVkCall fault, bool failing) {
        std::vector<std::vector<uint8_t>> frames;
        EXPECT_TRUE(mBridge.load_scene_from_file(file.c_str()));
        BridgeUpdateDesc none = desc(0, 0, {});
        EXPECT_TRUE(mBridge.allocate_scene_buffers(none));
        for (uint32_t f = 0; f < 2; ++f) {
            EXPECT_TRUE(mBridge.update());
            if (f == 1 && failing) {
                log().clear();
                vk_backend::fail_vulkan_call(fault, 1, VK_ERROR_DEVICE_LOST);
                EXPECT_EQ(mBridge.render_frame(0), 0u);
                vk_backend::reset_vulkan_call_faults();
                EXPECT_TRUE(log().has("The frame's work did not run on the device; the frame is not rendered."));
            }
            const uint64_t output = mBridge.render_frame(0);
            EXPECT_NE(output, 0u) << f;
            frames.push_back(output ? read_output(output, frameBytes) : std::vector<uint8_t>());
        }
        EXPECT_TRUE(mBridge.unload_scene());
        return frames;
    };
    const auto reference = run(vk_backend::EVkCall::QueueSubmit, false);
    ASSERT_EQ(reference.size(), 2u);
    // Not vacuous: the frame shows more than one colour.
    EXPECT_NE(std::count(reference[1].begin(), reference[1].end(), reference[1][0]), ptrdiff_t(frameBytes));
    const struct {
        const char* what;
        vk_backend::EVkCall call;
        const char* line;
    } cases[] = {{"submit fails", vk_backend::EVkCall::QueueSubmit, "Failed to submit command buffer"},
                 {"wait fails", vk_backend::EVkCall::WaitForFences, "Failed to wait on fence"}};
    for (const auto& c : cases) {
        const auto frames = run(c.call, true);
        EXPECT_TRUE(log().contains(c.line)) << c.what;
        EXPECT_EQ(frames, reference) << c.what;
    }
}

// The host driver's seam: the nth memory-making call from now fails (0: none);
// the calls made since.
void fail_cuda_making(uint64_t nth) {
    auto seam = reinterpret_cast<void (*)(uint64_t)>(dlsym(RTLD_DEFAULT, "qelHostCudaFailMaking"));
    ASSERT_NE(seam, nullptr);
    seam(nth);
}
uint64_t cuda_makings() {
    auto count = reinterpret_cast<uint64_t (*)()>(dlsym(RTLD_DEFAULT, "qelHostCudaMakings"));
    return count ? count() : 0;
}

// A staging buffer or an import that CUDA cannot make, whichever it is, or a
// shared buffer the device cannot make, refuses the allocation: the one
// before it stays, takes the caller's state and renders as before, and the
// next allocation that works replaces it.
TEST_F(GPUBridgeTest, AnAllocationThatCannotBeMadeIsRefusedAndTheOneBeforeStays) {
    ASSERT_TRUE(mBridge.startup(params(), QEL_ASSETS_DIR));
    StringCache* names = Singleton<StringCache>::get();
    const InstanceAsset cloth = cloth_instance();
    ASSERT_TRUE(mBridge.load_scene_from_file(scene_file({{32, 32}}, {cloth}, 0, true).c_str()));
    const SceneReference right{2, names->intern("right")}, left{1, names->intern("left")}, clothRef{9, cloth.name};
    BridgeUpdateDesc before = desc(1, 1, {right, clothRef});
    before.numDeformVertices = 4;
    before.numDeformTriangles = 2;
    before.numDeformObjects = 1;
    BridgeUpdateDesc next = desc(2, 1, {left, right, clothRef});
    next.numDeformVertices = 4;
    next.numDeformTriangles = 2;
    next.numDeformObjects = 1;

    // The caller's state for the allocation before: the right box raised, the camera back a little.
    const float quad[12] = {-1, -1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0};
    const float uvs[8] = {};
    const uint32_t triangles[6] = {0, 1, 2, 2, 1, 3};
    BridgeUpdateData u = body_and_camera(float3(2, 1, 0), float3(0, 0, 12));
    u.numDeformVertices = 4;
    u.numDeformTriangles = 2;
    u.numDeformObjects = 1;
    u.deformVertexPosPtr = cuda_copy(quad, sizeof(quad));
    u.deformVertexUVsPtr = cuda_copy(uvs, sizeof(uvs));
    u.deformTriangleIndicesPtr = cuda_copy(triangles, sizeof(triangles));
    auto frame = [&] {
        EXPECT_TRUE(mBridge.update_scene_buffers(u));
        EXPECT_TRUE(mBridge.update());
        const uint64_t output = mBridge.render_frame(0);
        EXPECT_NE(output, 0u);
        return output != 0 ? read_output(output, 3 * 32 * 32) : std::vector<uint8_t>();
    };

    // How many allocations and imports the next allocation makes.
    fail_cuda_making(0);
    ASSERT_TRUE(mBridge.allocate_scene_buffers(next));
    const uint64_t makings = cuda_makings();
    ASSERT_TRUE(mBridge.allocate_scene_buffers(before));
    const std::vector<uint8_t> reference = frame();
    // The staging and seven shared buffers, each imported and mapped.
    ASSERT_EQ(makings, 15u);
    for (uint64_t nth = 1; nth <= makings; ++nth) {
        SCOPED_TRACE("making " + std::to_string(nth));
        log().clear();
        fail_cuda_making(nth);
        EXPECT_FALSE(mBridge.allocate_scene_buffers(next));
        fail_cuda_making(0);
        EXPECT_TRUE(log().has("allocate_scene_buffers: CUDA could not import the shared buffers; the allocation "
                              "before it stays.") ||
                    log().has("allocate_scene_buffers: CUDA could not make the staging buffer; the allocation "
                              "before it stays."));
        EXPECT_EQ(mBridge.buffers().rigidCount, 1u);
        EXPECT_EQ(mBridge.update_data().numRigidGeom, 1u);
        for (uint32_t i = 0; i < GPUBridge::ImportCount; ++i)
            EXPECT_NE(mBridge.import(GPUBridge::Import(i)), nullptr) << i;
        EXPECT_EQ(frame(), reference);
    }
    log().clear();
    vk_backend::fail_device_allocation(1);
    EXPECT_FALSE(mBridge.allocate_scene_buffers(next));
    vk_backend::fail_device_allocation(0);
    EXPECT_TRUE(log().has("allocate_scene_buffers: The device could not make the shared buffers; the allocation "
                          "before it stays."));
    EXPECT_EQ(frame(), reference);
    EXPECT_TRUE(mBridge.allocate_scene_buffers(next));
    EXPECT_EQ(mBridge.buffers().rigidCount, 2u);
}

// A failed device allocation, whichever one of a run it is, ends the run
// soundly: the step it happens in (start-up, load, scene buffers or a frame)
// is refused with an error logged, or each frame that comes back equals the
// one of the run where nothing failed. A refused load is followed by a load
// that works as before. The allocations of start-up are swept with a server
// each; those of the scene and its frames on one server, each load starting
// from what the last unload left.
class DeviceAllocationFailureTest : public GPUBridgeTest {
protected:
    static constexpr uint32_t kFrames = 3, kWidth = 48, kHeight = 32;
    using Frame = std::vector<uint8_t>;
    using Frames = std::vector<Frame>;  // one per frame; empty where refused

    void TearDown() override {
        vk_backend::fail_device_allocation(0);
        GPUBridgeTest::TearDown();
    }
    // A textured glTF box, a sphere, a sun that casts shadows and an HDR sky,
    // seen by one camera with 4x MSAA that asks for denoising.
    std::string sweep_scene() {
        const std::string assets = mDir.path + "/assets/";
        if (std::system(("mkdir -p '" + assets + "'").c_str()) != 0) return "";
        {
            std::ifstream in(gltf_sample_box(), std::ios::binary);
            if (!in) return "";
            std::ofstream out(assets + "box.gltf", std::ios::binary);
            out << in.rdbuf();
        }
        std::vector<float> sky(16 * 8 * 3);
        for (int i = 0; i < 16 * 8; ++i) {
            const float up = float(8 - i / 16);
            sky[3 * i] = 0.2f + 0.1f * up;
            sky[3 * i + 1] = 0.3f + 0.1f * up;
            sky[3 * i + 2] = 0.6f + 0.2f * up;
        }
        if (!write_hdr((assets + "sky.hdr").c_str(), 16, 8, 3, sky.data())) return "";
        write_text(mDir.path + "/sweep.json", R"({"version": 1, "asset_root_path": "assets",
  "instance_array": [
    {"uuid": 1, "instance_type": "mesh", "uri": "box.gltf", "position": [-1.2, 0, 0]},
    {"uuid": 2, "name": "ball", "instance_type": "primitive", "primitive_type": "sphere",
     "position": [1.2, 0, 0]}],
  "light_array": [{"uuid": 20, "type": "directional", "direction": [0.3, -1, -0.4], "intensity": 3,
                   "shadow": true}],
  "environment_map_array": [{"uuid": 30, "texture": "sky.hdr", "layout": "long_lat"}],
  "camera_array": [{"uuid": 40, "position": [0, 0.5, 5], "resolution": [48, 32], "anti_aliasing": "msaa_4x",
                    "denoise": true}]})");
        return mDir.path + "/sweep.json";
    }

    Frame read_frame(uint64_t output) { return read_output(output, 3 * kWidth * kHeight); }
    // An error of the step that refused, not only the device layer's own line.
    bool error_logged() {
        for (const LoggedLine& line : log().lines)
            if (line.level == LOG_ERROR && line.text.rfind("Vulkan API:", 0) != 0) return true;
        return false;
    }
    // A lasting cause is logged once: the error may come from an earlier step of the run.
    void refused(const char* step, std::string& trouble) {
        if (!error_logged()) trouble += std::string(step) + " refused without an error; ";
    }
    bool start(ERenderMode mode, std::string& trouble) {
        BridgeStartupParams p = params(64, 64);
        p.renderMode = mode;
        if (mBridge.startup(p, QEL_ASSETS_DIR)) return true;
        refused("startup", trouble);
        if (mBridge.started()) trouble += "a refused start left the bridge started; ";
        return false;
    }
    // Loads the scene, hands over the buffers, renders the frames and unloads.
    Frames scene_run(const std::string& file, std::string& trouble) {
        Frames frames(kFrames);
        if (!mBridge.load_scene_from_file(file.c_str())) {
            refused("load", trouble);
            if (mBridge.server()->scene()) trouble += "a refused load kept a scene; ";
            if (!mBridge.load_scene_from_file(file.c_str())) trouble += "the next load failed; ";
        }
        // The sphere is driven, from the pose it was loaded with; so is the camera.
        const BridgeUpdateDesc driven = desc(1, 1, {SceneReference{2, Singleton<StringCache>::get()->intern("ball")}});
        if (!mBridge.allocate_scene_buffers(driven)) {
            refused("allocate_scene_buffers", trouble);
            if (!mBridge.allocate_scene_buffers(driven)) trouble += "the next allocate_scene_buffers failed; ";
        }
        if (!mFirstBuffers) mFirstBuffers = vk_backend::device_allocation_count();
        for (uint32_t f = 0; f < kFrames; ++f) {
            mBridge.update();
            const uint64_t output = mBridge.render_frame(0);
            if (output != 0) frames[f] = read_frame(output);
            else refused(("frame " + std::to_string(f)).c_str(), trouble);
        }
        if (!mFirstFrames) mFirstFrames = vk_backend::device_allocation_count();
        release_scene_assets();
        return frames;
    }
    // Both modes' frames on one server: Forward, then FastPathTracer.
    Frames both_modes(const std::string& file, std::string& trouble) {
        Frames frames;
        for (ERenderMode mode : {ERenderMode::Forward, ERenderMode::FastPathTracer}) {
            mBridge.server()->renderer().set_render_mode(mode);
            for (Frame& f : scene_run(file, trouble)) frames.push_back(f);
        }
        return frames;
    }
    // Each frame that came back equals the unfailed run's frame at its place,
    // or (where refused frames did not move the sample sequence on) the one
    // at its place among the frames rendered of its scene.
    void expect_sound(const Frames& frames, const Frames& reference, const std::string& trouble, uint64_t nth) {
        EXPECT_EQ(trouble, "") << "allocation " << nth;
        uint32_t rendered = 0;
        for (uint32_t f = 0; f < frames.size(); ++f) {
            if (f % kFrames == 0) rendered = 0;
            if (frames[f].empty()) continue;
            const uint32_t sequence = f - f % kFrames + rendered++;
            EXPECT_TRUE(frames[f] == reference[f] || frames[f] == reference[sequence])
                << "allocation " << nth << " frame " << f;
        }
    }
    static bool rendered(const Frames& frames) {
        for (const Frame& f : frames)
            if (f.empty()) return false;
        return !frames.empty();
    }
    // Fails each allocation of the scene and its frames in turn, on a server
    // that has rendered the scene once already.
    void sweep_scene_allocations(ERenderMode mode, const char* name) {
        const std::string file = sweep_scene();
        if (file.empty()) GTEST_SKIP() << "the glTF sample box is not installed";
        std::string trouble;
        ASSERT_TRUE(start(mode, trouble));
        scene_run(file, trouble);
        const uint64_t before = vk_backend::device_allocation_count();
        const Frames reference = scene_run(file, trouble);
        const uint64_t allocations = vk_backend::device_allocation_count() - before;
        ASSERT_EQ(trouble, "");
        ASSERT_TRUE(rendered(reference));
        write_png((::testing::TempDir() + "allocation_sweep_" + name + ".png").c_str(), kWidth, kHeight, 3,
                  reference[kFrames - 1].data(), 0);
        // Not vacuous: the scene and its frames make many allocations, and the
        // frame shows more than one colour.
        EXPECT_GT(allocations, 40u);
        EXPECT_NE(std::count(reference[0].begin(), reference[0].end(), reference[0][0]), ptrdiff_t(reference[0].size()));
        for (uint64_t nth = 1; nth <= allocations; ++nth) {
            trouble.clear();
            log().clear();
            vk_backend::fail_device_allocation(nth);
            expect_sound(scene_run(file, trouble), reference, trouble, nth);
        }
        mBridge.shutdown();
    }
    // Where a fresh server's run allocates: start-up is [1, startup], the
    // first Forward frames are (buffers, frames].
    struct RunShape {
        uint64_t startup = 0, buffers = 0, frames = 0;
    };
    // Fails, one server each, the allocations of a fresh server's run (start-up,
    // then the scene in both modes) that `range` picks from its shape.
    void sweep_fresh_runs(void (*range)(const RunShape&, uint64_t&, uint64_t&)) {
        const std::string file = sweep_scene();
        if (file.empty()) GTEST_SKIP() << "the glTF sample box is not installed";
        std::string trouble;
        vk_backend::fail_device_allocation(0);
        ASSERT_TRUE(start(ERenderMode::Forward, trouble));
        RunShape shape;
        shape.startup = vk_backend::device_allocation_count();
        const Frames reference = both_modes(file, trouble);
        shape.buffers = mFirstBuffers;
        shape.frames = mFirstFrames;
        mBridge.shutdown();
        ASSERT_EQ(trouble, "");
        ASSERT_TRUE(rendered(reference));
        EXPECT_GT(shape.startup, 20u);
        EXPECT_GT(shape.frames, shape.buffers);
        uint64_t first = 0, last = 0;
        range(shape, first, last);
        for (uint64_t nth = first; nth <= last; ++nth) {
            trouble.clear();
            log().clear();
            vk_backend::fail_device_allocation(nth);
            Frames frames(reference.size());
            if (start(ERenderMode::Forward, trouble)) {
                frames = both_modes(file, trouble);
                mBridge.shutdown();
            }
            expect_sound(frames, reference, trouble, nth);
        }
    }
    // The allocation count after the first scene buffers and after the first frames of a server.
    uint64_t mFirstBuffers = 0, mFirstFrames = 0;
};

// Start-up's allocations in two halves that can run side by side, and the
// first frames' (some of which a server keeps for its next scenes).
TEST_F(DeviceAllocationFailureTest, StartupEndsSoundlyWhicheverAllocationFails) {
    sweep_fresh_runs([](const RunShape& s, uint64_t& first, uint64_t& last) {
        first = 1;
        last = s.startup / 2;
    });
}

TEST_F(DeviceAllocationFailureTest, LateStartupEndsSoundlyWhicheverAllocationFails) {
    sweep_fresh_runs([](const RunShape& s, uint64_t& first, uint64_t& last) {
        first = s.startup / 2 + 1;
        last = s.startup;
    });
}

TEST_F(DeviceAllocationFailureTest, FirstFramesEndSoundlyWhicheverAllocationFails) {
    sweep_fresh_runs([](const RunShape& s, uint64_t& first, uint64_t& last) {
        first = s.buffers + 1;
        last = s.frames;
    });
}

TEST_F(DeviceAllocationFailureTest, ForwardSceneEndsSoundlyWhicheverAllocationFails) {
    sweep_scene_allocations(ERenderMode::Forward, "forward");
}

TEST_F(DeviceAllocationFailureTest, FastPathTracerSceneEndsSoundlyWhicheverAllocationFails) {
    sweep_scene_allocations(ERenderMode::FastPathTracer, "fast_path_tracer");
}


// A submission or a fence wait that fails, whichever one of a scene's load and
// frames it is, ends soundly as a failed allocation does: the step it
// happens in is refused with an error logged (a load refused is followed by
// one that works), no wait is left on a fence that nothing signals, and each
// frame that comes back equals the unfailed run's.
class SubmissionFailureSweepTest : public DeviceAllocationFailureTest {
protected:
    void TearDown() override {
        vk_backend::reset_vulkan_call_faults();
        DeviceAllocationFailureTest::TearDown();
    }
    // In each mode, on a server of its own: the path tracer's frames submit
    // twice (before the denoiser and at their end).
    void sweep(vk_backend::EVkCall call, const char* line) {
        for (ERenderMode mode : {ERenderMode::Forward, ERenderMode::FastPathTracer}) {
            SCOPED_TRACE(mode == ERenderMode::Forward ? "Forward" : "FastPathTracer");
            sweep(call, mode, line);
        }
    }
    void sweep(vk_backend::EVkCall call, ERenderMode mode, const char* line) {
        const std::string file = sweep_scene();
        if (file.empty()) GTEST_SKIP() << "the glTF sample box is not installed";
        std::string trouble;
        ASSERT_TRUE(start(mode, trouble));
        scene_run(file, trouble);
        vk_backend::fail_vulkan_call(call, UINT64_MAX);  // counts the calls, fails none
        const Frames reference = scene_run(file, trouble);
        const uint64_t calls = vk_backend::vulkan_call_count(call);
        ASSERT_EQ(trouble, "");
        ASSERT_TRUE(rendered(reference));
        // Not vacuous: the load's uploads come before the frames' own calls,
        // and the path tracer's frames differ, so a stale output shows.
        EXPECT_GT(calls, uint64_t(2 * kFrames));
        if (mode == ERenderMode::FastPathTracer) {
            EXPECT_NE(reference[0], reference[kFrames - 1]);
        }
        for (uint64_t nth = 1; nth <= calls; ++nth) {
            trouble.clear();
            log().clear();
            vk_backend::fail_vulkan_call(call, nth, VK_ERROR_DEVICE_LOST);
            const Frames frames = scene_run(file, trouble);
            EXPECT_TRUE(log().contains(line)) << "call " << nth;
            // The failure was seen: the load was refused or a frame did not come back.
            EXPECT_TRUE(log().contains("Failed to load scene") || !rendered(frames)) << "call " << nth;
            // Work that never ran left no layout behind that later work starts from.
            EXPECT_EQ(log().validationMessages, 0u) << "call " << nth;
            expect_sound(frames, reference, trouble, nth);
        }
        mBridge.shutdown();
    }
};

// Start-up's submissions (the blue-noise tables, the baked FGD table, the
// SMAA tables, the texture processor's tables), each failed on a fresh
// server: the start is refused with an error, or the server renders the
// frames of one where nothing failed.
TEST_F(SubmissionFailureSweepTest, WhicheverStartupSubmissionFailsTheStartIsRefusedOrSound) {
    const std::string file = sweep_scene();
    if (file.empty()) GTEST_SKIP() << "the glTF sample box is not installed";
    std::string trouble;
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::QueueSubmit, UINT64_MAX);
    ASSERT_TRUE(start(ERenderMode::Forward, trouble));
    const uint64_t calls = vk_backend::vulkan_call_count(vk_backend::EVkCall::QueueSubmit);
    const Frames reference = scene_run(file, trouble);
    mBridge.shutdown();
    ASSERT_EQ(trouble, "");
    ASSERT_TRUE(rendered(reference));
    EXPECT_GE(calls, 3u);
    for (uint64_t nth = 1; nth <= calls; ++nth) {
        trouble.clear();
        log().clear();
        vk_backend::fail_vulkan_call(vk_backend::EVkCall::QueueSubmit, nth, VK_ERROR_DEVICE_LOST);
        Frames frames(reference.size());
        if (start(ERenderMode::Forward, trouble)) {
            frames = scene_run(file, trouble);
            mBridge.shutdown();
        }
        EXPECT_TRUE(log().contains("Failed to submit command buffer")) << "call " << nth;
        expect_sound(frames, reference, trouble, nth);
    }
}

// Each host mapping of a fresh server's start-up (the blue-noise tables of
// the texture processor and of the renderer, the SMAA tables, the Forward
// pass's zeros, the denoiser's buffer among them) fails in turn: the start is
// refused with an error, or the server renders the frames of one where
// nothing failed, in both modes (the path tracer reads the blue noise and
// denoises).
class StartupMappingFailureTest : public DeviceAllocationFailureTest {
protected:
    void TearDown() override {
        vk_backend::reset_vulkan_call_faults();
        DeviceAllocationFailureTest::TearDown();
    }
};

TEST_F(StartupMappingFailureTest, WhicheverStartupMappingFailsTheStartIsRefusedOrSound) {
    const std::string file = sweep_scene();
    if (file.empty()) GTEST_SKIP() << "the glTF sample box is not installed";
    std::string trouble;
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, UINT64_MAX);  // counts, fails none
    ASSERT_TRUE(start(ERenderMode::Forward, trouble));
    const uint64_t mappings = vk_backend::vulkan_call_count(vk_backend::EVkCall::MapMemory);
    vk_backend::reset_vulkan_call_faults();
    const Frames reference = both_modes(file, trouble);
    mBridge.shutdown();
    ASSERT_EQ(trouble, "");
    ASSERT_TRUE(rendered(reference));
    // Not vacuous: start-up writes its tables through mappings.
    EXPECT_GT(mappings, 9u);
    uint32_t refusedStarts = 0;
    for (uint64_t nth = 1; nth <= mappings; ++nth) {
        trouble.clear();
        log().clear();
        vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, nth);
        const bool started = start(ERenderMode::Forward, trouble);
        vk_backend::reset_vulkan_call_faults();
        EXPECT_TRUE(log().contains("Failed to map memory")) << "mapping " << nth;
        Frames frames(reference.size());
        if (started) {
            frames = both_modes(file, trouble);
            mBridge.shutdown();
        }
        expect_sound(frames, reference, trouble, nth);
        refusedStarts += started ? 0 : 1;
    }
    // Some of the tables cannot be done without.
    EXPECT_GT(refusedStarts, 0u);
}

TEST_F(SubmissionFailureSweepTest, WhicheverSubmissionFailsTheRunEndsSoundly) {
    sweep(vk_backend::EVkCall::QueueSubmit, "Failed to submit command buffer");
}

TEST_F(SubmissionFailureSweepTest, WhicheverFenceWaitFailsTheRunEndsSoundly) {
    sweep(vk_backend::EVkCall::WaitForFences, "Failed to wait on fence");
}

// The scene changes in a frame one of whose submissions fails (the path
// tracer's before its denoiser among them): the frame is not rendered, and
// the next one, which changes nothing, is the frame an unfailed run renders
// for the changed scene. The change is the driven sphere moved through the
// caller's memory, or the box moved on the CPU.
TEST_F(SubmissionFailureSweepTest, ChangesOfAFrameWhoseWorkDidNotRunReachTheNextFrame) {
    const std::string file = sweep_scene();
    if (file.empty()) GTEST_SKIP() << "the glTF sample box is not installed";
    StringCache* names = Singleton<StringCache>::get();
    const BridgeUpdateDesc driven = desc(1, 1, {SceneReference{2, names->intern("ball")}});
    const float3 camera(0.0f, 0.5f, 5.0f);
    enum class EChange { DrivenBody, InstanceOnCpu };
    // Three frames: the scene as loaded, then changed, then left alone; with
    // `failing`, that call of the changed frame's submissions fails.
    auto run = [&](EChange change, uint64_t failing, uint64_t* calls) {
        Frames frames(3);
        EXPECT_TRUE(mBridge.load_scene_from_file(file.c_str()));
        EXPECT_TRUE(mBridge.allocate_scene_buffers(driven));
        for (uint32_t f = 0; f < 3; ++f) {
            if (f == 0 || (f == 1 && change == EChange::DrivenBody)) {
                BridgeUpdateData u = body_and_camera(float3(1.2f, f == 0 ? 0.0f : 0.7f, 0.0f), camera);
                EXPECT_TRUE(mBridge.update_scene_buffers(u));
            }
            if (f == 1 && change == EChange::InstanceOnCpu)
                for (MeshInstanceEntity* entity : mBridge.server()->scene()->meshInstances)
                    if (!entity->isPrimitive) entity->position.y += 0.6f;
            EXPECT_TRUE(mBridge.update());
            if (f == 1) vk_backend::fail_vulkan_call(vk_backend::EVkCall::QueueSubmit, failing, VK_ERROR_DEVICE_LOST);
            const uint64_t output = mBridge.render_frame(0);
            if (f == 1 && calls) *calls = vk_backend::vulkan_call_count(vk_backend::EVkCall::QueueSubmit);
            vk_backend::reset_vulkan_call_faults();
            if (output != 0) frames[f] = read_frame(output);
        }
        release_scene_assets();
        return frames;
    };
    const struct {
        const char* what;
        EChange change;
    } changes[] = {{"driven body", EChange::DrivenBody}, {"instance moved on the CPU", EChange::InstanceOnCpu}};
    for (ERenderMode mode : {ERenderMode::Forward, ERenderMode::FastPathTracer}) {
        for (const auto& c : changes) {
            SCOPED_TRACE(std::string(c.what) + (mode == ERenderMode::Forward ? ", Forward" : ", FastPathTracer"));
            std::string trouble;
            ASSERT_TRUE(start(mode, trouble));
            // The component that takes the scene's CPU poses to the GPU scene.
            if (c.change == EChange::InstanceOnCpu) {
                ASSERT_TRUE(mBridge.server()->add_components(RenderingServerComponent_Animation));
                mBridge.server()->renderer().sort_callbacks();
            }
            uint64_t calls = 0;
            const Frames reference = run(c.change, UINT64_MAX, &calls);
            ASSERT_TRUE(rendered(reference));
            // Not vacuous: the change shows, and the path tracer submits twice.
            EXPECT_NE(reference[0], reference[1]);
            EXPECT_GE(calls, mode == ERenderMode::Forward ? 1u : 2u);
            for (uint64_t nth = 1; nth <= calls; ++nth) {
                log().clear();
                const Frames frames = run(c.change, nth, nullptr);
                EXPECT_TRUE(log().contains("Failed to submit command buffer")) << "call " << nth;
                EXPECT_EQ(frames[0], reference[0]) << "call " << nth;
                EXPECT_TRUE(frames[1].empty()) << "call " << nth;
                // In the unfailed run's place, or in the place of the frame
                // whose sample sequence the failed one did not use up.
                EXPECT_TRUE(frames[2] == reference[2] || frames[2] == reference[1]) << "call " << nth;
                EXPECT_EQ(log().validationMessages, 0u) << "call " << nth;
            }
            mBridge.shutdown();
        }
    }
}

// A host mapping that fails, whichever one of a small scene's load, its scene
// buffers and its first frame it is, the mappings of data and those that
// allocations of host-visible memory make walked apart: the load is refused
// with an error
// (and the next load works), or the frame fails with one, or what comes back
// is what the unfailed run rendered; the next frame always is. Nothing is
// counted written that was not: a load that is accepted renders the unfailed
// frame. One scene of each kind, in each mode.
enum class EGridScene { Obj, Gltf, Stl, Usda, Splats };

class MappingFailureSweep : public DeviceAllocationFailureTest,
                            public ::testing::WithParamInterface<std::tuple<EGridScene, ERenderMode>> {
protected:
    void TearDown() override {
        vk_backend::reset_vulkan_call_faults();
        DeviceAllocationFailureTest::TearDown();
    }
    std::string grid_scene(EGridScene kind) {
        namespace grid = grid_files;
        const std::string assets = mDir.path + "/assets";
        if (std::system(("mkdir -p '" + assets + "'").c_str()) != 0) return "";
        switch (kind) {
            case EGridScene::Obj:
                grid::write_obj(assets + "/grid.obj");
                return grid::write_scene(mDir.path, "obj", grid::mesh_instance("grid.obj"), "");
            case EGridScene::Gltf:
                grid::write_gltf(assets, "grid");
                return grid::write_scene(mDir.path, "gltf", grid::mesh_instance("grid.gltf"), "");
            case EGridScene::Stl:
                grid::write_binary_stl(assets + "/grid.stl");
                return grid::write_scene(mDir.path, "stl", grid::mesh_instance("grid.stl"), "");
            case EGridScene::Usda:
                grid::write_usda(assets + "/grid.usda");
                return grid::write_scene(mDir.path, "usda", grid::mesh_instance("grid.usda"), "");
            case EGridScene::Splats:
                grid::write_splat_ply(assets + "/field.ply");
                return grid::write_scene(mDir.path, "splats", "", grid::splat_field("field.ply"));
        }
        return "";
    }
    // Load, scene buffers and the first frame with the nth mapping of `kind`
    // failing (UINT64_MAX: none, counted in mMappings), then the next frame unarmed.
    Frames run(const std::string& file, vk_backend::EVkCall kind, uint64_t nth, std::string& trouble) {
        Frames frames(2);
        const BridgeUpdateDesc nothingDriven = desc(0, 0, {});
        vk_backend::fail_vulkan_call(kind, nth);
        bool loaded = mBridge.load_scene_from_file(file.c_str());
        if (!loaded) {
            refused("load", trouble);
            if (!log().contains("Failed to load scene")) trouble += "a refused load without its line; ";
            if (mBridge.server()->scene()) trouble += "a refused load kept a scene; ";
        }
        bool bound = loaded && mBridge.allocate_scene_buffers(nothingDriven);
        if (loaded && !bound) refused("allocate_scene_buffers", trouble);
        if (bound) {
            mBridge.update();
            const uint64_t output = mBridge.render_frame(0);
            if (output != 0) frames[0] = read_frame(output);
            else refused("the first frame", trouble);
        }
        mMappings = vk_backend::vulkan_call_count(kind);
        vk_backend::reset_vulkan_call_faults();
        if (!loaded && !(loaded = mBridge.load_scene_from_file(file.c_str()))) trouble += "the next load failed; ";
        if (loaded && !bound && !mBridge.allocate_scene_buffers(nothingDriven))
            trouble += "the next allocate_scene_buffers failed; ";
        mBridge.update();
        const uint64_t output = mBridge.render_frame(0);
        if (output != 0) frames[1] = read_frame(output);
        else trouble += "the next frame was not rendered; ";
        release_scene_assets();
        return frames;
    }
    uint64_t mMappings = 0;
};

TEST_P(MappingFailureSweep, WhicheverMappingFailsTheRunEndsSoundly) {
    const auto [kind, mode] = GetParam();
    const std::string file = grid_scene(kind);
    ASSERT_NE(file, "");
    // Each run on a fresh server, so that its first frame makes what later
    // frames find made; the first server of the process keeps what no later
    // one makes again.
    for (vk_backend::EVkCall kind : {vk_backend::EVkCall::MapMemory, vk_backend::EVkCall::MapMemoryAtAllocation}) {
        SCOPED_TRACE(kind == vk_backend::EVkCall::MapMemory ? "data mappings" : "mappings of allocations");
        std::string trouble;
        Frames reference;
        for (uint32_t warm = 0; warm < 2; ++warm) {
            ASSERT_TRUE(start(mode, trouble));
            reference = run(file, kind, UINT64_MAX, trouble);
            mBridge.shutdown();
        }
        const uint64_t mappings = mMappings;
        ASSERT_EQ(trouble, "");
        ASSERT_TRUE(rendered(reference));
        // Not vacuous: the frame shows more than one colour, and the load's
        // records and the frame's constants are mapped, into memory allocated for them.
        EXPECT_NE(std::count(reference[0].begin(), reference[0].end(), reference[0][0]),
                  ptrdiff_t(reference[0].size()));
        EXPECT_GE(mappings, 6u);
        for (uint64_t nth = 1; nth <= mappings; ++nth) {
            trouble.clear();
            log().clear();
            ASSERT_TRUE(start(mode, trouble));
            const Frames frames = run(file, kind, nth, trouble);
            mBridge.shutdown();
            EXPECT_EQ(log().validationMessages, 0u) << "mapping " << nth;
            expect_sound(frames, reference, trouble, nth);
        }
    }
}

std::string grid_sweep_name(const ::testing::TestParamInfo<MappingFailureSweep::ParamType>& info) {
    static const char* const kScenes[] = {"Obj", "Gltf", "Stl", "Usda", "Splats"};
    return std::string(kScenes[int(std::get<0>(info.param))]) +
           (std::get<1>(info.param) == ERenderMode::Forward ? "Forward" : "FastPathTracer");
}

INSTANTIATE_TEST_SUITE_P(Grids, MappingFailureSweep,
                         ::testing::Combine(::testing::Values(EGridScene::Obj, EGridScene::Gltf, EGridScene::Stl,
                                                              EGridScene::Usda, EGridScene::Splats),
                                            ::testing::Values(ERenderMode::Forward, ERenderMode::FastPathTracer)),
                         grid_sweep_name);

}  // namespace
}  // namespace qel::test

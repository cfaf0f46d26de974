#pragma once
// A hand-built scene for GPU-scene tests and benchmarks: meshes, materials and
// a camera profile held by the asset database as in-memory data (kinds without
// loaders keep the data they were acquired with), and a scene instance whose
// entities use them. Needs the memory globals and the string cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asset_db/asset_db.h"
#include "asset_db/camera_profile.h"
#include "core/memory_globals.h"
#include "processing/meshlet_packing.h"
#include "processing/primitives.h"
#include "processing/texture_asset.h"
#include "gpu/sampler_desc.h"
#include "render/scene/scene_instance.h"

namespace qel::test {

class TestAssets {
public:
    explicit TestAssets(Allocator* allocator) : mAllocator(allocator) {
        db().acquire("default", EAssetType::Material, kNoAssetVariant, params(&mDefaultMaterial), 0, true);
        sampler("default_sampler");
        sampler("linear_clamp_sampler");
    }
    ~TestAssets() {
        for (AssetRef ref : mRefs) db().release(ref, true);
        // The primitives took references of their own on the default material.
        const AssetRef material = make_asset_ref("default", EAssetType::Material);
        while (db().get_ref_count(material) > 0) db().release(material, true);
        for (MeshAsset* mesh : mMeshes) mAllocator->make_delete(mesh);
        for (MaterialAsset* m : mMaterials) mAllocator->make_delete(m);
        for (TextureAsset* t : mTextures) mAllocator->make_delete(t);
    }

    static AssetDB& db() { return *Singleton<AssetDB>::get(); }

    // A packed mesh registered as `uri`; `fill` makes its geometry. 0 when it could not be packed.
    template <typename Fill>
    AssetRef mesh(const char* uri, Fill fill) {
        MeshAsset* m = mAllocator->make_new<MeshAsset>(mAllocator);
        fill(*m);
        if (!pack_mesh_meshlets(*m)) {
            mAllocator->make_delete(m);
            return 0;
        }
        mMeshes.push_back(m);
        return keep(db().acquire(uri, EAssetType::Mesh, kNoAssetVariant, params(m), 0, true));
    }
    // A primitive's mesh as the primitive kind would hold it under its name.
    template <typename Fill>
    AssetRef primitive(const char* name, Fill fill) {
        MeshAsset* m = mAllocator->make_new<MeshAsset>(mAllocator);
        fill(*m);
        if (!pack_mesh_meshlets(*m)) {
            mAllocator->make_delete(m);
            return 0;
        }
        mMeshes.push_back(m);
        return keep(db().acquire(name, EAssetType::Primitive, kNoAssetVariant, params(m), 0, true));
    }
    AssetRef material(const char* uri, const MaterialAsset& value) {
        MaterialAsset* m = mAllocator->make_new<MaterialAsset>(value);
        mMaterials.push_back(m);
        return keep(db().acquire(uri, EAssetType::Material, kNoAssetVariant, params(m), 0, true));
    }
    AssetRef profile(const char* uri, const CameraProfileAsset& value) {
        mProfiles.push_back(value);
        return keep(db().acquire(uri, EAssetType::CameraProfile, kNoAssetVariant, params(&mProfiles.back()), 0, true));
    }
    AssetRef sampler(const char* uri) {
        return keep(db().acquire(uri, EAssetType::Sampler, kNoAssetVariant, params(&mSamplerDesc), 0, true));
    }
    // An RGBA8 texture of one mip (a volume when depth > 1), every texel `rgba`.
    AssetRef texture(const char* uri, uint32_t width, uint32_t height, uint32_t rgba, uint32_t depth = 1,
                     EAssetType kind = EAssetType::Texture, uint32_t flags = 0) {
        TextureAsset* t = mAllocator->make_new<TextureAsset>(mAllocator);
        if (!t || !t->bytes.resize(width * height * depth * 4)) {
            ADD_FAILURE() << "no memory for the texels of " << uri;
            if (t) mAllocator->make_delete(t);
            return 0;  // no asset
        }
        t->format = ETextureFormat::RGBA8;
        t->dimension = depth > 1 ? ETextureDimension::Tex3D : ETextureDimension::Tex2D;
        t->width = width;
        t->height = height;
        t->depthOrLayers = depth;
        t->mips = 1;
        for (uint32_t i = 0; i < width * height * depth; ++i) std::memcpy(t->bytes.data() + 4 * i, &rgba, 4);
        mTextures.push_back(t);
        return keep(db().acquire(uri, kind, kNoAssetVariant, params(t), flags, true));
    }
    MeshAsset* mesh_data(AssetRef ref) { return static_cast<MeshAsset*>(db().try_get_data(ref)->data); }

private:
    template <typename T>
    static AssetParams params(T* data) {
        AssetParams p;
        p.size = sizeof(T);
        p.data = data;
        return p;
    }
    AssetRef keep(AssetRef ref) {
        mRefs.push_back(ref);
        return ref;
    }

    Allocator* mAllocator;
    MaterialAsset mDefaultMaterial;
    std::vector<AssetRef> mRefs;
    std::vector<MeshAsset*> mMeshes;
    std::vector<MaterialAsset*> mMaterials;
    std::vector<TextureAsset*> mTextures;
    SamplerDesc mSamplerDesc;
    std::vector<CameraProfileAsset> mProfiles = std::vector<CameraProfileAsset>();
};

inline MeshInstanceEntity* add_mesh_entity(SceneInstance& scene, AssetRef mesh, float3 position,
                                           quaternion rotation = quaternion(), float3 scale = float3(1, 1, 1)) {
    MeshInstanceEntity* e = scene.allocator->make_new<MeshInstanceEntity>();
    e->mesh = mesh;
    e->position = position;
    e->rotation = rotation;
    e->scale = scale;
    if (!scene.add_mesh_instance(e)) {
        scene.allocator->make_delete(e);
        return nullptr;
    }
    return e;
}

inline MeshInstanceEntity* add_dynamic_entity(SceneInstance& scene, uint32_t vertices, uint32_t triangles) {
    MeshInstanceEntity* e = scene.allocator->make_new<MeshInstanceEntity>();
    e->isDynamic = true;
    e->numVertices = vertices;
    e->numTriangles = triangles;
    if (!scene.add_mesh_instance(e)) {
        scene.allocator->make_delete(e);
        return nullptr;
    }
    return e;
}

// A grid of quads facing +z in the z = 0 plane, `triangles` triangles, with
// `submeshes` splitting them at the given triangle counts.
inline void fill_strip(MeshAsset& m, uint32_t quads, std::vector<uint32_t> split, AssetRef materialA,
                       AssetRef materialB) {
    ASSERT_TRUE(m.vertices.resize(2 * (quads + 1)));
    for (uint32_t i = 0; i <= quads; ++i) {
        m.vertices[2 * i].position = float3(float(i), 0, 0);
        m.vertices[2 * i + 1].position = float3(float(i), 1, 0);
    }
    for (uint32_t q = 0; q < quads; ++q) {
        const uint32_t a = 2 * q;
        for (uint32_t v : {a, a + 2, a + 1, a + 1, a + 2, a + 3}) ASSERT_TRUE(m.indices.push_back(v));
    }
    uint32_t first = 0;
    for (uint32_t t : split) {
        ASSERT_TRUE(m.subMeshes.push_back(SubMesh{first, first + t, t}));
        ASSERT_TRUE(m.materials.push_back(m.subMeshes.size() == 1 ? materialA : materialB));
        first += t;
    }
}

}  // namespace qel::test

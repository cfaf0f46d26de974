// glTF and GLB: node transforms, sub-meshes by material, the material mapping
// with anisotropy, embedded images in both forms, and files whose accessors,
// node graphs or buffer names are broken.
#include "core/math/vector_math.h"
#include "importer_test_env.h"
#include "importers/gltf_importer.h"
#include "importers/gltf_uri.h"
#include "processing/image_writer.h"
#include "processing/texture_asset.h"
#include "processing/texture_loader.h"

namespace importer_test {
namespace {

using qel::float3;

// One triangle: positions, normals, uvs and three 16-bit indices in one buffer.
std::string triangle_buffer() {
    // Builds the 104-byte buffer that kTriangleViews slices: nine position floats at bytes 0–35,
    // nine normal floats at 36–71, six uv floats at 72–95 and three 16-bit indices at 96–101.
    std::string b;
    // Positions (0,0,0), (1,0,0), (0,1,0) form a right triangle in the z = 0 plane, which the node
    // and axis tests below trace vertex by vertex.
    for (float f : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) put(b, f);
    for (float f : {0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 0.f, 0.f, 1.f}) put(b, f);
    // Vertex 0 gets uv (0.25, 0.75), which GltfNodesAreBakedWithTheirWorldTransforms reads back to
    // see that uvs come through the bake as written.
    for (float f : {0.25f, 0.75f, 1.f, 0.f, 0.f, 1.f}) put(b, f);
    for (uint16_t i : {0, 1, 2}) put(b, i);
    // Two zero bytes pad the 102 bytes written so far to 104, a multiple of four, matching the
    // byteLength of 104 that the buffer declarations below give.
    b += std::string(2, '\0');
    return b;
}

// A JSON fragment that ends in a comma, so it can be spliced between the buffers and meshes of a
// larger document. The four views start at 0, 36, 72 and 96, and the accessors use them in that
// order, so accessor 3 is the index list. Several tests search this text for exact substrings, so
// its spacing has to stay as it is.
const char* kTriangleViews = R"(
  "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 36},
                  {"buffer": 0, "byteOffset": 36, "byteLength": 36},
                  {"buffer": 0, "byteOffset": 72, "byteLength": 24},
                  {"buffer": 0, "byteOffset": 96, "byteLength": 6}],
  "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3", "min": [0,0,0], "max": [1,1,0]},
                {"bufferView": 1, "componentType": 5126, "count": 3, "type": "VEC3"},
                {"bufferView": 2, "componentType": 5126, "count": 3, "type": "VEC2"},
                {"bufferView": 3, "componentType": 5123, "count": 3, "type": "SCALAR"}],)";

// Inlines triangle_buffer as a base64 data URI, so a .gltf file needs no companion .bin; the
// declared 104 has to stay equal to triangle_buffer's size.
std::string data_buffer() {
    return R"("buffers": [{"byteLength": 104, "uri": "data:application/octet-stream;base64,)" + base64(triangle_buffer()) +
           R"("}],)";
}

// The closing brace is left off so callers can append a "material" entry or close it at once; the
// attribute and index numbers refer to the accessors of kTriangleViews.
const char* kPrimitive = R"({"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 3)";

// The uri of the ARM combination of three textures, a missing metalness read as 1.
std::string arm_uri(AssetRef ao, AssetRef roughness, AssetRef metalness) {
    // The six-character prefix, three sixteen-digit hex fields and two colons take 56 characters,
    // so 64 leaves room for the terminator. The refs are printed zero-padded in upper-case hex in
    // the order ao, roughness, metalness, so a zero ref prints as sixteen zeros.
    char uri[64];
    std::snprintf(uri, sizeof(uri), "arm_m:%016llX:%016llX:%016llX", static_cast<unsigned long long>(ao),
                  static_cast<unsigned long long>(roughness), static_cast<unsigned long long>(metalness));
    return uri;
}

// The scene roots are nodes 0, 2 and 3, so the triangle is baked three times, giving nine vertices
// in that node order; node 1 is reached only as node 0's child. Node 1's scale and node 0's
// translation combine, so (1,0,0) becomes (2,0,0) and then (3,0,0). Node 2 has both a matrix and a
// translation, and the expected vertices at file z = 5 show that only the matrix is applied.
TEST_F(ImporterTest, GltfNodesAreBakedWithTheirWorldTransforms) {
    const std::string json = std::string(R"({"asset": {"version": "2.0"},)") + data_buffer() + kTriangleViews +
                             R"("meshes": [{"primitives": [)" + kPrimitive + R"(}]}],
      "nodes": [{"translation": [1, 0, 0], "children": [1]},
                {"scale": [2, 2, 2], "mesh": 0},
                {"matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,5,1], "translation": [9, 9, 9], "mesh": 0},
                {"translation": [7, 7], "mesh": 0}],
      "scenes": [{"nodes": [0, 2, 3]}]})";
    write_file(dir.file("nodes.gltf"), json);
    struct AxisCase {
        uint32_t kindFlags;
        std::vector<float3> positions;
    };
    // Without flags, a file point (x, y, z) lands at (-z, y, x): node 0's (1, 2, 0) comes out as
    // (0, 2, 1), and node 2's (0, 0, 5) comes out as (-5, 0, 0). With kMeshForceAxis the same
    // points land at (y, z, x): (1, 2, 0) gives (2, 0, 1), and (0, 0, 5) gives (0, 5, 0).
    for (const AxisCase& c : {AxisCase{0, {{0, 0, 1}, {0, 0, 3}, {0, 2, 1}, {-5, 0, 0}, {-5, 0, 1}, {-5, 1, 0},
                                           {0, 0, 0}, {0, 0, 1}, {0, 1, 0}}},
                              AxisCase{qel::asset_flags::kMeshForceAxis,
                                       {{0, 0, 1}, {0, 0, 3}, {2, 0, 1}, {0, 5, 0}, {0, 5, 1}, {1, 5, 0},
                                        {0, 0, 0}, {0, 0, 1}, {1, 0, 0}}}}) {
        SCOPED_TRACE(c.kindFlags);
        // The kind flags go in the third argument; the second, zero here, is where the next test
        // passes kMeshConvertAxis.
        const qel::MeshAsset* mesh = import_only(dir.file("nodes.gltf"), 0, c.kindFlags);
        ASSERT_NE(mesh, nullptr);
        // The mesh is baked once per node; a two-entry translation counts as absent.
        ASSERT_EQ(mesh->vertices.size(), c.positions.size());
        for (uint32_t i = 0; i < c.positions.size(); ++i) {
            EXPECT_TRUE(near3(mesh->vertices[i].position, c.positions[i])) << i;
        }
        // Vertex 0's uv equals the (0.25, 0.75) written in triangle_buffer, unchanged by the bake.
        EXPECT_TRUE(near(mesh->vertices[0].uv.x, 0.25f) && near(mesh->vertices[0].uv.y, 0.75f));
        // The three baked copies of the triangle have no material, so all of them go to sub-mesh
        // 0, whose material is the one named default.
        EXPECT_EQ(mesh->subMeshes[0].triangleCount, 3u);
        EXPECT_EQ(uri_of(mesh->materials[0]), "default");
    }
}

// Asking for kMeshConvertAxis alone is refused with a logged line, but the import still succeeds
// with the default (-z, y, x) placement; adding kMeshForceAxis turns the refusal into an
// info-level notice instead.
TEST_F(ImporterTest, GltfRefusesDirectAxisConversionAndReportsForcedConversion) {
    const std::string json = std::string(R"({"asset": {"version": "2.0"},)") + data_buffer() + kTriangleViews +
                             R"("meshes": [{"primitives": [)" + kPrimitive + R"(}]}]})";
    write_file(dir.file("axis.gltf"), json);
    // Cleared so that the check below can only match a line from this import.
    log.clear();
    const qel::MeshAsset* mesh = import_only(dir.file("axis.gltf"), qel::asset_flags::kMeshConvertAxis);
    ASSERT_NE(mesh, nullptr);
    EXPECT_TRUE(near3(mesh->vertices[1].position, float3(0, 0, 1)));  // (1, 0, 0) kept in (-z, y, x)
    EXPECT_TRUE(log.has("Mesh asset: " + dir.file("axis.gltf") + " - Direct axis conversion not allowed for GLTF/GLB files."));
    // The forced notice is logged at info level, so a separate recorder at LOG_INFO takes the
    // second import's output; the fixture's logger is put back before checking, so later steps
    // still log to it.
    qel::test::RecordingLogger info(qel::LOG_INFO);
    qel::log_globals::override_logger(&info);
    import_only(dir.file("axis.gltf"), qel::asset_flags::kMeshConvertAxis, qel::asset_flags::kMeshForceAxis);
    qel::log_globals::override_logger(&log);
    EXPECT_TRUE(info.has("Mesh asset: " + dir.file("axis.gltf") + " - Axis conversion has been forced on this GLTF/GLB file."));
}

// Material 1's triangle is listed first in the file yet ends up at firstTriangle 2, because
// triangles are grouped by sub-mesh and sub-mesh 0's two triangles come ahead of it.
TEST_F(ImporterTest, GltfPrimitivesLandInTheSubMeshOfTheirMaterial) {
    const std::string json = std::string(R"({"asset": {"version": "2.0"},)") + data_buffer() + kTriangleViews +
                             R"("materials": [{"name": "a"}, {"name": "b"}],
      "meshes": [{"primitives": [)" + kPrimitive + R"(, "material": 1},)" + kPrimitive + R"(},)" + kPrimitive +
                             R"(, "material": 7}]}]})";
    write_file(dir.file("sub.gltf"), json);
    const qel::MeshAsset* mesh = import_only(dir.file("sub.gltf"));
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->subMeshes.size(), 2u);
    ASSERT_EQ(mesh->materials.size(), 2u);
    // A named material's uri is "gltf:", then the model path, a colon and the material name.
    EXPECT_EQ(uri_of(mesh->materials[1]), "gltf:" + dir.file("sub.gltf") + ":b");
    // No scene: every mesh once. Without material or out of range: sub-mesh 0.
    EXPECT_EQ(mesh->subMeshes[0].triangleCount, 2u);
    EXPECT_EQ(mesh->subMeshes[1].triangleCount, 1u);
    EXPECT_EQ(mesh->subMeshes[1].firstTriangle, 2u);
}

// Calls apply_gltf_anisotropy directly on a tinygltf material built in memory, with no file. A
// strength of 2 is held at 0.95, and a strength of 0 leaves the material Standard. A rotation of
// minus a quarter turn flips the sign of the stored value, while a rotation of 0.5 keeps it
// positive.
TEST_F(ImporterTest, GltfAnisotropyExtension) {
    struct AnisoCase {
        const char* name;
        std::optional<double> strength;
        std::optional<double> rotation;
        qel::EMaterialFeatures features;
        float anisotropy;
    };
    using F = qel::EMaterialFeatures;
    for (const AnisoCase& c : {AnisoCase{"clamped", 2.0, {}, F::Anisotropy, 0.95f},
                               AnisoCase{"zero", 0.0, {}, F::Standard, 0.0f},
                               AnisoCase{"quarter_turn", 0.5, -1.5707963, F::Anisotropy, -0.5f},
                               AnisoCase{"other_turn", 0.5, 0.5, F::Anisotropy, 0.5f},
                               AnisoCase{"absent", {}, {}, F::Standard, 0.0f}}) {
        SCOPED_TRACE(c.name);
        tinygltf::Material gm;
        tinygltf::Value::Object ext;
        if (c.strength) ext["anisotropyStrength"] = tinygltf::Value(*c.strength);
        if (c.rotation) ext["anisotropyRotation"] = tinygltf::Value(*c.rotation);
        // The extension object is attached only when a strength is given, so in the "absent" case
        // the material has no KHR_materials_anisotropy entry at all.
        if (c.strength) gm.extensions["KHR_materials_anisotropy"] = tinygltf::Value(ext);
        qel::MaterialAsset m;
        qel::apply_gltf_anisotropy(gm, m);
        EXPECT_EQ(m.features, c.features);
        EXPECT_FLOAT_EQ(m.anisotropy, c.anisotropy);
    }
}

// A stand-in for the texture loader: keeps a copy of an embedded texture's
// bytes, as decoding would read them.
EAssetResult copy_embedded_bytes(const char*, qel::AssetRecord* record, uint32_t, uint32_t) {
    // Only embedded textures carry bytes in params; any other record passes through untouched and
    // still counts as a success.
    if ((record->flags & qel::asset_flags::kTextureEmbedded) == 0) return EAssetResult::Success;
    // The bytes are copied into a heap string, and params is made to point at it with size
    // sizeof(std::string). That size is the marker that free_embedded_copy and check() look for.
    auto* copy = new std::string(static_cast<const char*>(record->params.data), record->params.size);
    record->params.data = copy;
    record->params.size = sizeof(std::string);
    return EAssetResult::Success;
}
EAssetResult free_embedded_copy(const char*, qel::AssetRecord* record) {
    // Deletes only what copy_embedded_bytes made: the embedded flag must be set and the size must
    // be the marker, so a record this step never ran on is not freed as a string.
    if ((record->flags & qel::asset_flags::kTextureEmbedded) && record->params.size == sizeof(std::string)) {
        delete static_cast<std::string*>(record->params.data);
    }
    // Params are cleared in every case, so no record keeps pointing at freed bytes.
    record->params.data = nullptr;
    record->params.size = 0;
    return EAssetResult::Success;
}

// A fixture whose texture loading goes through copy_embedded_bytes and whose unloading goes
// through free_embedded_copy. Tests can then compare an embedded image's stored bytes with kPng
// without a real image decoder.
class GltfMaterialTest : public ImporterTest {
protected:
    void SetUp() override {
        ImporterTest::SetUp();
        db().register_asset_step(EAssetType::Texture, "copy", copy_embedded_bytes);
        db().loader_entry(EAssetType::Texture).unload = free_embedded_copy;
    }
    // A PNG signature followed by bytes that are not image data; it is only compared byte for byte
    // and never decoded.
    const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "not really pixels";

    std::string materials_json() const {
        // Material 0 points at textures 0, 1, 2 and 9. Texture 0 shows image 0, texture 1 shows
        // image 1, and texture 2 shows image 5, which no test file defines; there is no texture 9.
        // The tests supply images 0 and 1, so only the albedo and metallicRoughness references
        // resolve.
        return R"("materials": [
        {"name": "masked", "alphaMode": "MASK", "alphaCutoff": 0.3, "doubleSided": true,
         "pbrMetallicRoughness": {"baseColorFactor": [1, 0.5, 0.25, 1], "metallicFactor": 0.75, "roughnessFactor": 0.125,
                                  "baseColorTexture": {"index": 0}, "metallicRoughnessTexture": {"index": 1}},
         "normalTexture": {"index": 2}, "emissiveTexture": {"index": 9}},
        {"name": "blended", "alphaMode": "BLEND", "emissiveFactor": [1, 2, 3]}],
      "samplers": [{"wrapS": 10497, "wrapT": 33071}, {"wrapS": 33648, "wrapT": 10497, "magFilter": 9728, "minFilter": 9987}],
      "textures": [{"source": 0, "sampler": 0}, {"source": 1, "sampler": 1}, {"source": 5}],)";
    }
    // Checks the two materials of a file whose image 0 is embedded as `embedded`.
    void check(const qel::MeshAsset& mesh, const std::string& embedded, const std::string& folder) {
        ASSERT_EQ(mesh.materials.size(), 2u);
        const qel::MaterialAsset* masked = material(mesh.materials[0]);
        EXPECT_EQ(masked->clipping, qel::EMaterialClipping::On);
        EXPECT_FLOAT_EQ(masked->cutOff, 0.3f);
        EXPECT_EQ(masked->sidedness, qel::EMaterialSidedness::Double);
        EXPECT_FLOAT_EQ(masked->albedoColor.y, 0.5f);
        EXPECT_FLOAT_EQ(masked->metalness, 0.75f);
        EXPECT_FLOAT_EQ(masked->perceptualRoughness, 0.125f);
        EXPECT_EQ(masked->normalTexture, 0u);    // texture 2 names image 5, which does not exist
        EXPECT_EQ(masked->emissionTexture, 0u);  // texture 9 does not exist
        // Texture 0 names sampler 0, yet the material's sampler is still the default one.
        EXPECT_EQ(uri_of(masked->sampler), "default_sampler");
        ASSERT_NE(masked->albedoTexture, 0u);
        EXPECT_EQ(uri_of(masked->albedoTexture), embedded);
        const qel::AssetRecord* texture = record(masked->albedoTexture);
        EXPECT_TRUE(texture->flags & qel::asset_flags::kTextureEmbedded);
        // The base colour texture is flagged as sRGB.
        EXPECT_TRUE(texture->flags & qel::asset_flags::kTextureSrgb);
        // The marker size shows that copy_embedded_bytes ran on this record, and that is what
        // makes the cast below valid.
        ASSERT_EQ(texture->params.size, sizeof(std::string));
        EXPECT_EQ(*static_cast<const std::string*>(texture->params.data), kPng);
        // No occlusion texture: rough.png gives roughness and metalness alone.
        const AssetRef rough = qel::make_asset_ref((folder + "/rough.png").c_str(), EAssetType::Texture);
        // With no occlusion texture the ao field is a zero ref, which arm_uri prints as sixteen
        // zeros, and rough.png's ref fills both the roughness and metalness fields.
        EXPECT_EQ(uri_of(masked->armTexture), arm_uri(0, rough, rough));
        const qel::MaterialAsset* blended = material(mesh.materials[1]);
        EXPECT_EQ(blended->opacity, qel::EMaterialOpacity::Transparent);
        EXPECT_TRUE(near3(blended->emission, float3(1, 2, 3)));
    }
};

TEST_F(GltfMaterialTest, GltfWithDataUriImagesRegistersCopiesOfTheirBytes) {
    const std::string json = std::string(R"({"asset": {"version": "2.0"},)") + data_buffer() + kTriangleViews +
                             materials_json() + R"(
      "images": [{"name": "wood", "uri": "data:image/png;base64,)" + base64(kPng) + R"("}, {"uri": "rough.png"},
                 {"uri": "data:image/png;base64,)" + base64(kPng) + R"("}],
      "meshes": [{"primitives": [)" + kPrimitive + R"(, "material": 0}]}]})";
    write_file(dir.file("embedded.gltf"), json);
    const qel::MeshAsset* mesh = load_mesh(dir.file("embedded.gltf"));
    ASSERT_NE(mesh, nullptr);
    check(*mesh, dir.file("embedded.gltf") + "_embed_image_0_wood.png", dir.path);
    // Image 2 was requested by no material: it is not left behind with freed bytes.
    EXPECT_EQ(record(qel::make_asset_ref((dir.file("embedded.gltf") + "_embed_image_2.png").c_str(),
                                         EAssetType::Texture))->kind,
              EAssetType::Unknown);
    // Every child record of the loaded model must have a known kind, so no placeholder is left
    // among them.
    ASSERT_NE(db().find_children(lastRef), nullptr);
    for (AssetRef child : *db().find_children(lastRef)) EXPECT_NE(record(child)->kind, EAssetType::Unknown);
}

// A one-triangle model with `materials` (JSON objects) over the images named by
// `images` (URIs), texture i showing image `textureSources[i]`; the triangle
// uses material 0.
std::string textured_gltf(const std::string& materials, const std::vector<int>& textureSources,
                          const std::vector<std::string>& images) {
    // Textures get only a source and no sampler. Nothing here checks indices against the lists, so
    // a material may point at a texture or image that does not exist.
    std::string json = std::string(R"({"asset": {"version": "2.0"},)") + data_buffer() + kTriangleViews +
                       R"("materials": [)" + materials + R"(], "textures": [)";
    for (size_t i = 0; i < textureSources.size(); ++i) {
        // A separator goes in only from the second entry on, so an empty list gives "[]".
        json += (i ? ", " : "") + std::string(R"({"source": )") + std::to_string(textureSources[i]) + "}";
    }
    json += R"(], "images": [)";
    for (size_t i = 0; i < images.size(); ++i) json += (i ? ", " : "") + std::string(R"({"uri": ")") + images[i] + "\"}";
    return json + R"(], "meshes": [{"primitives": [)" + kPrimitive + R"(, "material": 0}]}]})";
}

// The metallicRoughness texture's red is unused; occlusion comes from its own
// texture, or is none.
TEST_F(ImporterTest, GltfArmTexturesTakeOcclusionFromTheOcclusionTexture) {
    // Each image is one pixel wide, as the last argument says. mr.png has red 0, so an ARM red of
    // 255 can only be a default and cannot come from mr.png. occlusion.png has 7 in green and
    // blue, which shows those channels are never taken from it.
    qel::register_texture_loader(db());
    write_rgba_png(dir.file("mr.png"), {0, 200, 100, 255}, 1);
    write_rgba_png(dir.file("occlusion.png"), {128, 7, 7, 255}, 1);
    write_rgba_png(dir.file("packed.png"), {90, 200, 100, 255}, 1);
    // Textures 2 and 3 show one image: the packed form.
    const std::vector<int> sources = {0, 1, 2, 2};
    const std::vector<std::string> images = {"mr.png", "occlusion.png", "packed.png"};
    struct ArmCase {
        const char* name;
        const char* material;
        std::vector<uint8_t> arm;  // occlusion, roughness, metalness, alpha
        const char* asItStands;    // the image used as the ARM texture, or null for a combination
    };
    // In no_occlusion, occlusion reads as 255 while roughness 200 and metalness 100 come from
    // mr.png's green and blue. In own_occlusion, red 128 is taken from occlusion.png. In
    // occlusion_alone, roughness and metalness have no texture and read as 255. In packed, both
    // references reach one image, which is used as it stands and keeps its red of 90.
    for (const ArmCase& c :
         {ArmCase{"no_occlusion", R"({"pbrMetallicRoughness": {"metallicRoughnessTexture": {"index": 0}}})",
                  {255, 200, 100, 255}, nullptr},
          ArmCase{"own_occlusion",
                  R"({"pbrMetallicRoughness": {"metallicRoughnessTexture": {"index": 0}}, "occlusionTexture": {"index": 1}})",
                  {128, 200, 100, 255}, nullptr},
          ArmCase{"occlusion_alone", R"({"occlusionTexture": {"index": 1}})", {128, 255, 255, 255}, nullptr},
          ArmCase{"packed",
                  R"({"pbrMetallicRoughness": {"metallicRoughnessTexture": {"index": 2}}, "occlusionTexture": {"index": 3}})",
                  {90, 200, 100, 255}, "packed.png"}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".gltf");
        write_file(path, textured_gltf(c.material, sources, images));
        const qel::MeshAsset* mesh = load_mesh(path);
        ASSERT_NE(mesh, nullptr);
        // Every case gets an ARM texture, including occlusion_alone, which has no
        // metallicRoughness texture.
        const AssetRef arm = material(mesh->materials[0])->armTexture;
        ASSERT_NE(arm, 0u);
        if (c.asItStands) {
            EXPECT_EQ(uri_of(arm), dir.file(c.asItStands));
        } else {
            // A combined texture is recognised only by its arm_m: prefix; the refs after the
            // prefix are not checked here.
            EXPECT_EQ(uri_of(arm).rfind("arm_m:", 0), 0u) << uri_of(arm);
        }
        const qel::TextureAsset* texture = texture_data(arm);
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->format, qel::ETextureFormat::RGBA8);
        EXPECT_EQ(texels_of(*texture), c.arm);
    }
}

// The emissive texture holds sRGB colour; the same image may be another
// material's metallicRoughness data, read as it stands.
TEST_F(ImporterTest, GltfEmissiveTexturesAreSrgbAndOneImageServesAsColourAndAsData) {
    // The four-texel ramp is the emissive colour of material 0 and the metallicRoughness data of
    // material 1, so it must give two textures with different formats.
    qel::register_texture_loader(db());
    const std::vector<uint8_t> ramp = {0, 0, 0, 255, 64, 64, 64, 255, 128, 128, 128, 255, 255, 255, 255, 255};
    write_rgba_png(dir.file("ramp.png"), ramp, 4);
    write_file(dir.file("shared.gltf"),
               textured_gltf(R"({"name": "glow", "emissiveTexture": {"index": 0}, "emissiveFactor": [1, 1, 1]},
                                {"name": "rough", "pbrMetallicRoughness": {"metallicRoughnessTexture": {"index": 0}}})",
                             {0}, {"ramp.png"}));
    const qel::MeshAsset* mesh = load_mesh(dir.file("shared.gltf"));
    ASSERT_NE(mesh, nullptr);
    const qel::TextureAsset* emission = texture_data(material(mesh->materials[0])->emissionTexture);
    ASSERT_NE(emission, nullptr);
    // As emission, the ramp keeps its texels unchanged and is marked sRGB.
    EXPECT_EQ(emission->format, qel::ETextureFormat::RGBA8_SRGB);
    EXPECT_EQ(texels_of(*emission), ramp);
    const qel::TextureAsset* arm = texture_data(material(mesh->materials[1])->armTexture);
    ASSERT_NE(arm, nullptr);
    EXPECT_EQ(arm->format, qel::ETextureFormat::RGBA8);
    // As ARM data the ramp is linear RGBA8. With no occlusion texture the red becomes 255 while
    // green, blue and alpha pass through, so texel 1, (64, 64, 64, 255), becomes (255, 64, 64,
    // 255).
    EXPECT_EQ(texels_of(*arm),
              std::vector<uint8_t>({255, 0, 0, 255, 255, 64, 64, 255, 255, 128, 128, 255, 255, 255, 255, 255}));
}

// Files of one folder keep their own materials, named or not; an unnamed one
// is known by its index, even where another material is named like that.
TEST_F(ImporterTest, GltfMaterialsBelongToTheirFile) {
    // The cases come in pairs of files in one folder that share a material index or name but
    // differ in colour, and the albedo red shows that each file keeps its own material.
    struct FileCase {
        const char* file;
        std::string materials;
        std::vector<std::pair<const char*, float>> keysAndRed;  // per material: uri after the file, albedo red
    };
    const char* red = R"("pbrMetallicRoughness": {"baseColorFactor": [1, 0, 0, 1]})";
    const char* blue = R"("pbrMetallicRoughness": {"baseColorFactor": [0, 0, 1, 1]})";
    // In mark_taken the second material is literally named #0, so the unnamed first material,
    // which would otherwise be #0, takes ##0 instead.
    const std::vector<FileCase> cases = {
        {"red.gltf", "{" + std::string(red) + "}", {{":#0", 1.0f}}},
        {"blue.gltf", "{" + std::string(blue) + "}", {{":#0", 0.0f}}},
        {"named_red.gltf", R"({"name": "paint", )" + std::string(red) + "}", {{":paint", 1.0f}}},
        {"named_blue.gltf", R"({"name": "paint", )" + std::string(blue) + "}", {{":paint", 0.0f}}},
        {"mark_taken.gltf", "{" + std::string(red) + R"(}, {"name": "#0", )" + blue + "}",
         {{":##0", 1.0f}, {":#0", 0.0f}}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.file);
        // There are no textures or images; textured_gltf is used here only for its triangle and
        // its material list.
        write_file(dir.file(c.file), textured_gltf(c.materials, {}, {}));
        const qel::MeshAsset* mesh = load_mesh(dir.file(c.file));
        ASSERT_NE(mesh, nullptr);
        ASSERT_EQ(mesh->materials.size(), c.keysAndRed.size());
        for (size_t i = 0; i < c.keysAndRed.size(); ++i) {
            EXPECT_EQ(uri_of(mesh->materials[i]), "gltf:" + dir.file(c.file) + c.keysAndRed[i].first);
            EXPECT_FLOAT_EQ(material(mesh->materials[i])->albedoColor.x, c.keysAndRed[i].second);
        }
    }
}

// Image URIs are percent-encoded references; an image that is not there is logged.
TEST_F(ImporterTest, GltfImageUrisArePercentDecoded) {
    // Each case swaps the test model's image uri, while the image file is always copied in as
    // "Cesium Logo Flat.png". %20 and a lower-case %2e decode, and a raw space is accepted as
    // written. A "+" stays a plus, so it names no file. "..%2F..%2F" decodes to a path two folders
    // up, where nothing was copied.
    qel::register_texture_loader(db());
    const std::string source = assimp_model("glTF2/BoxTextured-glTF/");
    // The test needs the external test models, and the failure message says which script installs
    // them.
    ASSERT_TRUE(qel::path_exists((source + "BoxTextured.gltf").c_str())) << "tools/setup.sh installs assimp-testmodels";
    std::string json = read_file(source + "BoxTextured.gltf");
    const std::string from = R"("uri": "CesiumLogoFlat.png")";
    ASSERT_NE(json.find(from), std::string::npos);
    struct UriCase {
        const char* uri;
        const char* file;  // null: nothing to find
    };
    for (const UriCase& c : {UriCase{"Cesium%20Logo%20Flat.png", "Cesium Logo Flat.png"},
                             UriCase{"Cesium%20Logo%20Flat%2epng", "Cesium Logo Flat.png"},
                             UriCase{"Cesium Logo Flat.png", "Cesium Logo Flat.png"},
                             UriCase{"Cesium+Logo+Flat.png", nullptr},
                             UriCase{"..%2F..%2Foutside.png", nullptr}}) {
        SCOPED_TRACE(c.uri);
        log.clear();
        std::string text = json;
        text.replace(text.find(from), from.size(), std::string(R"("uri": ")") + c.uri + "\"");
        // One file per case: the material of each is converted anew.
        const std::string folder = dir.file("box/" + std::to_string(std::hash<std::string>()(c.uri)));
        write_file(folder + "/BoxTextured.gltf", text);
        write_file(folder + "/BoxTextured0.bin", read_file(source + "BoxTextured0.bin"));
        write_file(folder + "/Cesium Logo Flat.png", read_file(source + "CesiumLogoFlat.png"));
        const qel::MeshAsset* mesh = load_mesh(folder + "/BoxTextured.gltf");
        ASSERT_NE(mesh, nullptr);
        const AssetRef albedo = material(mesh->materials[0])->albedoTexture;
        if (c.file) {
            ASSERT_NE(albedo, 0u);
            EXPECT_EQ(uri_of(albedo), folder + "/" + c.file);
            // Ready shows that the image file was actually loaded by the texture loader registered
            // above.
            EXPECT_EQ(record(albedo)->status, EAssetStatus::Ready);
        } else {
            EXPECT_EQ(albedo, 0u);
            // Both failures leave no albedo texture and log a line; if the check fails, the last
            // logged line is printed.
            EXPECT_TRUE(log.contains("could not be loaded")) << (log.lines.empty() ? "" : log.lines.back().text);
        }
    }
}

TEST(GltfUri, PercentEscapesDecodeAndNothingElseChanges) {
    // Only a complete escape of two hex digits decodes, in either letter case. A lone %, a short
    // escape or non-hex digits are copied as they are, and "+" is not turned into a space.
    // %e2%82%AC decodes to three bytes.
    const std::pair<const char*, const char*> cases[] = {
        {"a%20b%2Fc.png", "a b/c.png"}, {"%e2%82%AC.png", "\xe2\x82\xac.png"}, {"a+b.png", "a+b.png"},
        {"100%.png", "100%.png"},        {"%2", "%2"},                            {"%zz%4", "%zz%4"},
    };
    for (const auto& [uri, file] : cases) {
        std::string out;
        EXPECT_TRUE(qel::decode_gltf_uri(uri, out)) << uri;
        EXPECT_EQ(out, file) << uri;
    }
    std::string out = "x";
    // An escape that decodes to a zero byte makes the whole call fail and leaves out empty, even
    // though out held "x" before.
    EXPECT_FALSE(qel::decode_gltf_uri("a%00.png", out));
    EXPECT_TRUE(out.empty());
    // data.png begins with "data" but is not a data URI.
    EXPECT_TRUE(qel::is_gltf_data_uri("data:image/png;base64,AA"));
    EXPECT_FALSE(qel::is_gltf_data_uri("data.png"));
}

TEST_F(GltfMaterialTest, GlbWithBufferViewImagesUnderAnUpperCaseExtension) {
    std::string bin = triangle_buffer();
    const size_t imageOffset = bin.size();
    bin += kPng;
    // The new view is inserted by replacing zero characters just before the index view, so it
    // becomes view 3. The find runs on one copy of kTriangleViews and the replace on another,
    // which works only because both hold the same text.
    const std::string json = std::string(R"({"asset": {"version": "2.0"},
      "buffers": [{"byteLength": )") + std::to_string(bin.size()) + "}]," + std::string(kTriangleViews).replace(
                                 std::string(kTriangleViews).find("{\"buffer\": 0, \"byteOffset\": 96"), 0,
                                 "{\"buffer\": 0, \"byteOffset\": " + std::to_string(imageOffset) +
                                     ", \"byteLength\": " + std::to_string(kPng.size()) + "},") +
                             materials_json() + R"(
      "images": [{"name": "wood", "bufferView": 3, "mimeType": "image/png"}, {"uri": "rough.png"}],
      "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 3, "material": 0}]}]})";
    // The image view went in at position 3: the index view is now 4.
    std::string fixed = json;
    const std::string from = R"({"bufferView": 3, "componentType": 5123)";
    // The accessor with componentType 5123 is the index accessor, and it alone moves to view 4;
    // the position, normal and uv accessors keep views 0 to 2.
    fixed.replace(fixed.find(from), from.size(), R"({"bufferView": 4, "componentType": 5123)");
    write_file(dir.file("CHAIR.GLB"), glb_bytes(fixed, bin));
    const qel::MeshAsset* mesh = load_mesh(dir.file("CHAIR.GLB"));
    ASSERT_NE(mesh, nullptr) << (log.lines.empty() ? "" : log.lines[0].text);
    // The same checks as the .gltf test run here, so image 0 must resolve from the buffer view
    // just as it does from a data URI, and it is named after the upper-case file path.
    check(*mesh, dir.file("CHAIR.GLB") + "_embed_image_0_wood.png", dir.path);
}

// One primitive of `mode` (-1: no "mode" written) over points of the z = 0
// plane, drawn in the order listed or, with indices, through 8-, 16- or 32-bit
// indices (glTF component types 5121, 5123, 5125).
std::string mode_gltf(int mode, const std::vector<std::pair<float, float>>& points,
                      const std::vector<uint32_t>& indices, int indexType) {
    // Each point takes three floats with z = 0, and the index bytes follow them, so indexOffset
    // equals the size of the point data.
    std::string bin;
    for (const auto& [x, y] : points) {
        for (float f : {x, y, 0.f}) put(bin, f);
    }
    const size_t indexOffset = bin.size();
    for (uint32_t i : indices) {
        // Only the branch that matches indexType writes; with any other type nothing is written,
        // which the cases here use only when indices is empty.
        if (indexType == 5121) put<uint8_t>(bin, static_cast<uint8_t>(i));
        if (indexType == 5123) put<uint16_t>(bin, static_cast<uint16_t>(i));
        if (indexType == 5125) put<uint32_t>(bin, i);
    }
    while (bin.size() % 4) bin += '\0';
    std::string json = R"({"asset": {"version": "2.0"}, "buffers": [{"byteLength": )" + std::to_string(bin.size()) +
                       R"(, "uri": "data:application/octet-stream;base64,)" + base64(bin) + R"("}],
      "bufferViews": [{"buffer": 0, "byteLength": )" + std::to_string(indexOffset) + "}";
    if (!indices.empty()) {
        json += R"(, {"buffer": 0, "byteOffset": )" + std::to_string(indexOffset) +
                R"(, "byteLength": )" + std::to_string(bin.size() - indexOffset) + "}";
    }
    // Accessor 1, when written, is the index accessor that the primitive names as "indices": 1.
    json += R"(], "accessors": [{"bufferView": 0, "componentType": 5126, "count": )" + std::to_string(points.size()) +
            R"(, "type": "VEC3"})";
    if (!indices.empty()) {
        json += R"(, {"bufferView": 1, "componentType": )" + std::to_string(indexType) + R"(, "count": )" +
                std::to_string(indices.size()) + R"(, "type": "SCALAR"})";
    }
    json += R"(], "meshes": [{"primitives": [{"attributes": {"POSITION": 0})";
    if (!indices.empty()) json += R"(, "indices": 1)";
    // With a mode of -1 no mode is written, so the importer's default applies.
    if (mode >= 0) json += R"(, "mode": )" + std::to_string(mode);
    return json + "}]}]}";
}

// The shared wording of the warning for primitives that are not triangles; the tests match it
// inside the full logged line.
constexpr const char* kLeftOut = "left out, as only triangles are drawn";

// Strips and fans become the triangles they stand for, each facing the way the
// file's first one does; points and lines are left out with a warning.
TEST_F(ImporterTest, GltfPrimitivesAreReadAsTheirModeSays) {
    using Points = std::vector<std::pair<float, float>>;
    // Every triangle below is counter-clockwise seen from +z.
    const Points square = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    // Two triangles listed corner by corner, with the two shared corners written twice, giving six
    // vertices.
    const Points squareAsList = {{0, 0}, {1, 0}, {0, 1}, {0, 1}, {1, 0}, {1, 1}};
    // As a strip, these six points give four triangles.
    const Points ladder = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}};
    // Two separate squares, joined only through the repeated indices of strips_joined_u8.
    const Points twoSquares = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0}, {2, 1}, {3, 1}};
    // The centre comes first, then four rim points, so as a fan they give three triangles.
    const Points fan = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}};
    struct ModeCase {
        const char* name;
        int mode;
        const Points& points;
        std::vector<uint32_t> indices;  // none: drawn in point order
        int indexType;
        uint32_t triangles;
        uint32_t vertices;
        const char* leftOut;  // how the warning names the mode, or null for none
    };
    // no_mode without indices keeps all six listed vertices. In strips_joined, ten indices give
    // eight strip triangles, and the four that repeat an index, such as (2, 3, 3), go.
    // fan_with_a_degenerate drops (0, 2, 2) and also drops the fifth point, which no remaining
    // triangle uses, leaving four vertices.
    const std::vector<ModeCase> cases = {
        {"no_mode", -1, squareAsList, {}, 0, 2, 6, nullptr},
        {"no_mode_u8", -1, square, {0, 1, 2, 2, 1, 3}, 5121, 2, 4, nullptr},
        {"triangles_u16", 4, square, {0, 1, 2, 2, 1, 3}, 5123, 2, 4, nullptr},
        {"strip", 5, ladder, {}, 0, 4, 6, nullptr},
        {"strip_u16", 5, square, {0, 1, 2, 3}, 5123, 2, 4, nullptr},
        {"strip_u32", 5, ladder, {0, 1, 2, 3, 4, 5}, 5125, 4, 6, nullptr},
        // Two strips joined by repeated indices: the four degenerate triangles go.
        {"strips_joined_u8", 5, twoSquares, {0, 1, 2, 3, 3, 4, 4, 5, 6, 7}, 5121, 4, 8, nullptr},
        {"fan", 6, fan, {}, 0, 3, 5, nullptr},
        {"fan_u8", 6, fan, {0, 1, 2, 3, 4}, 5121, 3, 5, nullptr},
        {"fan_with_a_degenerate_u32", 6, fan, {0, 1, 2, 2, 3}, 5125, 2, 4, nullptr},
        {"points", 0, ladder, {}, 0, 0, 0, "1 in mode 0 (points)"},
        {"points_u32", 0, ladder, {0, 1, 2, 3, 4, 5}, 5125, 0, 0, "1 in mode 0 (points)"},
        {"lines_u16", 1, square, {0, 1, 1, 3, 3, 2, 2, 0}, 5123, 0, 0, "1 in mode 1 (lines)"},
        {"line_loop", 2, square, {}, 0, 0, 0, "1 in mode 2 (line loop)"},
        {"line_strip_u8", 3, square, {0, 1, 3, 2, 0}, 5121, 0, 0, "1 in mode 3 (line strip)"},
        {"not_a_mode", 7, ladder, {}, 0, 0, 0, "1 in mode 7 (not a glTF mode)"},
    };
    // The file's +z through the (-z, y, x) mapping.
    const float3 front(-1, 0, 0);
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const std::string path = dir.file(std::string("mode_") + c.name + ".gltf");
        write_file(path, mode_gltf(c.mode, c.points, c.indices, c.indexType));
        const qel::MeshAsset* mesh = import_only(path);
        ASSERT_NE(mesh, nullptr);
        // Every shape here is built from unit right triangles, so a front-facing triangle gives a
        // dot of 1 and a reversed one gives -1, both well away from the 0.5 threshold.
        ASSERT_EQ(mesh->indices.size(), 3 * c.triangles);
        EXPECT_EQ(mesh->vertices.size(), c.vertices);
        for (uint32_t t = 0; t < c.triangles; ++t) {
            const float3 p0 = mesh->vertices[mesh->indices[3 * t]].position;
            const float3 p1 = mesh->vertices[mesh->indices[3 * t + 1]].position;
            const float3 p2 = mesh->vertices[mesh->indices[3 * t + 2]].position;
            EXPECT_GT(qel::dot_float3(qel::cross_float3(p1 - p0, p2 - p0), front), 0.5f) << "triangle " << t;
        }
        // A mode that is left out must be named in exactly the expected wording, and the cases
        // that keep their triangles must log no such warning.
        if (c.leftOut) {
            EXPECT_TRUE(log.has("Primitives of " + path + " " + kLeftOut + ": " + c.leftOut + "."))
                << (log.lines.empty() ? "" : log.lines.front().text);
        } else {
            EXPECT_FALSE(log.contains(kLeftOut));
        }
    }
}

// One line per file names every mode left out with its count; a mesh placed
// twice counts its primitives once, and the triangles around them still load.
TEST_F(ImporterTest, GltfPrimitivesLeftOutAreToldInOneLine) {
    // Starts from a six-point triangle list and cuts the JSON at the end of its accessors, keeping
    // the buffer, the views and the position accessor.
    std::string json = mode_gltf(-1, {{0, 0}, {1, 0}, {0, 1}, {0, 1}, {1, 0}, {1, 1}}, {}, 0);
    json.erase(json.rfind(R"(], "meshes")"));
    json += R"(], "meshes": [{"primitives": [)";
    // Six primitives over the same positions: a line strip, lines, the invalid mode 9, points, a
    // triangle list and lines again.
    const std::vector<int> modes = {3, 1, 9, 0, 4, 1};
    for (size_t i = 0; i < modes.size(); ++i) {
        json += (i ? ", " : "") + std::string(R"({"attributes": {"POSITION": 0}, "mode": )") + std::to_string(modes[i]) + "}";
    }
    // Two nodes place the mesh, so its one triangle list of two triangles is baked twice: 3 × 2 ×
    // 2 = 12 indices.
    json += R"(]}], "nodes": [{"mesh": 0}, {"mesh": 0, "translation": [5, 0, 0]}], "scenes": [{"nodes": [0, 1]}]})";
    const std::string path = dir.file("mixed_modes.gltf");
    write_file(path, json);
    const qel::MeshAsset* mesh = import_only(path);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->indices.size(), 3u * 2u * 2u);
    // Counts are per mesh, not per placement, so the two lines primitives give 2 rather than 4,
    // and the modes are listed in ascending order whatever their order in the file.
    EXPECT_EQ(log.count_containing(kLeftOut), 1u);
    EXPECT_TRUE(log.has("Primitives of " + path + " " + kLeftOut +
                        ": 1 in mode 0 (points), 2 in mode 1 (lines), 1 in mode 3 (line strip), 1 in mode 9 (not a "
                        "glTF mode)."))
        << (log.lines.empty() ? "" : log.lines.front().text);
}

// The glTF asset generator's squares, one per mode, with and without indices:
// strips and fans cover the square as the triangle lists do, facing the same
// way; points and lines give no triangles and are told.
TEST_F(ImporterTest, GltfAssetGeneratorPrimitiveModes) {
    // File 06 is the reference triangle list; its summed area and normal are the yardstick for
    // every file that gives triangles.
    const std::string folder = assimp_model("glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/");
    // Builds names with a two-digit number, such as Mesh_PrimitiveMode_06.gltf.
    auto file = [&](int i) { return folder + "Mesh_PrimitiveMode_" + (i < 10 ? "0" : "") + std::to_string(i) + ".gltf"; };
    ASSERT_TRUE(qel::path_exists(file(0).c_str())) << "tools/setup.sh installs assimp-testmodels";
    // Twice the area of each triangle along its normal, summed.
    auto doubled_area = [](const qel::MeshAsset& mesh, float3& normalSum) {
        float area = 0.0f;
        normalSum = float3(0, 0, 0);
        for (uint32_t t = 0; 3 * t < mesh.indices.size(); ++t) {
            const float3 p0 = mesh.vertices[mesh.indices[3 * t]].position;
            const float3 n = qel::cross_float3(mesh.vertices[mesh.indices[3 * t + 1]].position - p0,
                                               mesh.vertices[mesh.indices[3 * t + 2]].position - p0);
            area += qel::length_float3(n);
            normalSum = normalSum + n;
        }
        return area;
    };
    const qel::MeshAsset* list = import_only(file(6));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->indices.size(), 6u);
    float3 listNormal;
    const float listArea = doubled_area(*list, listNormal);
    ASSERT_GT(listArea, 0.0f);
    struct GeneratorCase {
        int file;
        const char* leftOut;  // null: the whole square as two triangles
    };
    // Files 0–3 and 7–10 hold points or lines; the others hold lists, strips or fans.
    for (const GeneratorCase& c :
         {GeneratorCase{0, "1 in mode 0 (points)"}, GeneratorCase{1, "1 in mode 1 (lines)"},
          GeneratorCase{2, "1 in mode 2 (line loop)"}, GeneratorCase{3, "1 in mode 3 (line strip)"},
          GeneratorCase{4, nullptr}, GeneratorCase{5, nullptr}, GeneratorCase{7, "1 in mode 0 (points)"},
          GeneratorCase{8, "1 in mode 1 (lines)"}, GeneratorCase{9, "1 in mode 2 (line loop)"},
          GeneratorCase{10, "1 in mode 3 (line strip)"}, GeneratorCase{11, nullptr}, GeneratorCase{12, nullptr},
          GeneratorCase{13, nullptr}, GeneratorCase{14, nullptr}, GeneratorCase{15, nullptr}}) {
        SCOPED_TRACE(file(c.file));
        log.clear();
        const qel::MeshAsset* mesh = import_only(file(c.file));
        ASSERT_NE(mesh, nullptr);
        if (c.leftOut) {
            EXPECT_TRUE(mesh->indices.empty());
            EXPECT_TRUE(log.has("Primitives of " + file(c.file) + " " + kLeftOut + ": " + c.leftOut + "."))
                << (log.lines.empty() ? "" : log.lines.front().text);
            continue;
        }
        ASSERT_EQ(mesh->indices.size(), 6u);
        float3 normal;
        // The tolerances scale with the reference area, so they hold whatever the size of the
        // square.
        EXPECT_TRUE(near(doubled_area(*mesh, normal), listArea, 1e-4f * listArea));
        EXPECT_TRUE(near3(normal, listNormal, 1e-4f * listArea));
        EXPECT_FALSE(log.contains(kLeftOut));
    }
}

// A buffer file that is not there is told as missing, with the path looked
// at; one outside the asset root is refused, whether it exists or not.
TEST_F(ImporterTest, GltfBufferFilesMissingOrOutsideTheRoot) {
    // outside.bin really exists one folder above the models, so the refusal below cannot be
    // mistaken for a missing file.
    write_file(dir.file("outside.bin"), triangle_buffer());
    // Writes a model under root/, named by the hash of its buffer uri, and returns its path.
    // Called twice with one uri, it rewrites the same file, so building the expected message this
    // way is harmless.
    auto model_naming = [&](const std::string& uri) {
        const std::string path = dir.file("root/" + std::to_string(std::hash<std::string>()(uri)) + ".gltf");
        write_file(path, R"({"asset": {"version": "2.0"}, "buffers": [{"byteLength": 104, "uri": ")" + uri + R"("}],)" +
                             std::string(kTriangleViews) + R"("meshes": [{"primitives": [)" + kPrimitive + "}]}]}");
        return path;
    };
    struct BufferCase {
        const char* name;
        std::string model;
        std::string message;  // a whole logged line, or a part of one for refusals
        bool refused;
    };
    const std::string missingBin = assimp_model("glTF2/MissingBin/");
    ASSERT_TRUE(qel::path_exists((missingBin + "BoxTextured.gltf").c_str())) << "tools/setup.sh installs assimp-testmodels";
    // A missing file inside the root gives the whole "does not exist" line, with the resolved path
    // and the model that names it. A path that climbs out is reported in its unresolved form,
    // whether the file is there or not.
    const std::vector<BufferCase> cases = {
        {"beside", model_naming("gone.bin"),
         "Buffer file " + dir.file("root/gone.bin") + " (named in " + model_naming("gone.bin") + ") does not exist.",
         false},
        {"below", model_naming("sub/gone.bin"),
         "Buffer file " + dir.file("root/sub/gone.bin") + " (named in " + model_naming("sub/gone.bin") +
             ") does not exist.",
         false},
        {"other_tool", missingBin + "BoxTextured.gltf",
         "Buffer file " + missingBin + "BoxTextured0.bin (named in " + missingBin + "BoxTextured.gltf) does not exist.",
         false},
        {"outside_and_there", model_naming("../outside.bin"), "Refused path " + dir.file("root/../outside.bin"), true},
        {"outside_and_not_there", model_naming("../nothing.bin"), "Refused path " + dir.file("root/../nothing.bin"),
         true},
    };
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(load_mesh(c.model), nullptr);
        if (c.refused) {
            // There must be exactly one refusal line, and no existence message for the refused
            // path.
            EXPECT_EQ(log.count_containing(c.message + ": it leaves the asset root"), 1u);
            EXPECT_FALSE(log.contains("does not exist"));
        } else {
            EXPECT_TRUE(log.has(c.message)) << (log.lines.empty() ? "" : log.lines.front().text);
            EXPECT_FALSE(log.contains("leaves the asset root"));
        }
    }
}

// One malformed file and what loading it must do: loads says whether a mesh comes back, and
// message, when set, must appear inside some logged line.
struct BrokenCase {
    const char* name;
    std::string json;
    bool loads;           // Ready (with what could be read) or Failed (nothing could be)
    const char* message;  // part of a logged line
};

TEST_F(ImporterTest, GltfBrokenFilesAreRefusedOrReadInPart) {
    const std::string head = std::string(R"({"asset": {"version": "2.0"},)") + data_buffer();
    // Replaces accessor 0, the positions, with the given text and keeps the normals, uvs and
    // indices.
    auto with_accessor = [&](const std::string& accessor) {
        std::string views = kTriangleViews;
        const std::string from = R"({"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3", "min": [0,0,0], "max": [1,1,0]})";
        views.replace(views.find(from), from.size(), accessor);
        return head + views + R"("meshes": [{"primitives": [)" + kPrimitive + "}]}]}";
    };
    // A count of 300 three-float vectors needs 3600 bytes from a 36-byte view.
    // view_past_the_buffer swaps the first "byteLength": 36}, which is 17 characters, for a
    // 3600-byte view inside a 104-byte buffer. index_past_the_positions keeps two positions while
    // index 2 remains. A bad second primitive, a cycle or an unknown mesh index still lets the
    // rest load.
    const std::vector<BrokenCase> cases = {
        {"count_past_the_view", with_accessor(R"({"bufferView": 0, "componentType": 5126, "count": 300, "type": "VEC3"})"),
         false, "outside their buffers"},
        {"offset_past_the_view",
         with_accessor(R"({"bufferView": 0, "byteOffset": 4000000000, "componentType": 5126, "count": 3, "type": "VEC3"})"),
         false, "outside their buffers"},
        {"no_buffer_view", with_accessor(R"({"componentType": 5126, "count": 3, "type": "VEC3"})"), false,
         "outside their buffers"},
        {"view_past_the_buffer",
         head + std::string(kTriangleViews).replace(std::string(kTriangleViews).find("\"byteLength\": 36}"), 17,
                                                    "\"byteLength\": 3600}") +
             R"("meshes": [{"primitives": [)" + kPrimitive + "}]}]}",
         false, "outside their buffers"},
        {"index_past_the_positions",
         with_accessor(R"({"bufferView": 0, "componentType": 5126, "count": 2, "type": "VEC3"})"), false,
         "vertices that do not exist"},
        {"one_primitive_of_two_unreadable",
         head + kTriangleViews + R"("meshes": [{"primitives": [)" + kPrimitive + R"(}, {"attributes": {"POSITION": 9}}]}]})",
         true, "those parts were left out"},
        {"node_cycle",
         head + kTriangleViews + R"("meshes": [{"primitives": [)" + kPrimitive +
             R"(}]}], "nodes": [{"children": [1], "mesh": 0}, {"children": [0]}], "scenes": [{"nodes": [0]}]})",
         true, "cycle"},
        {"mesh_index_out_of_range",
         head + kTriangleViews + R"("meshes": [{"primitives": [)" + kPrimitive +
             R"(}]}], "nodes": [{"mesh": 4}], "scenes": [{"nodes": [0]}]})",
         true, nullptr},
        {"buffer_outside_the_root",
         R"({"asset": {"version": "2.0"}, "buffers": [{"byteLength": 104, "uri": "../../../../../../tmp/x.bin"}],)" +
             std::string(kTriangleViews) + R"("meshes": [{"primitives": [)" + kPrimitive + "}]}]}",
         false, "leaves the asset root"},
        {"no_version", R"({"meshes": []})", false, "TinyGLTF"},
        {"deep_json", R"({"asset": {"version": "2.0"}, "extras": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
         false, "nested too deeply"},
        {"deep_nodes",
         [&] {
             std::string nodes = R"("nodes": [)";
             // 3000 nodes that each have one child make a chain 3001 deep, ending in the only node
             // with a mesh.
             for (int i = 0; i < 3000; ++i) nodes += R"({"children": [)" + std::to_string(i + 1) + "]},";
             nodes += R"({"mesh": 0}], "scenes": [{"nodes": [0]}]})";
             return head + kTriangleViews + R"("meshes": [{"primitives": [)" + kPrimitive + "}]}]," + nodes;
         }(),
         true, "deeper than"},
        {"shared_children",
         [&] {
             // Each node lists the next one twice: 2^40 paths if walked naively.
             std::string nodes = R"("nodes": [)";
             // Every node in the chain has the mesh, so each path walked would be another bake of
             // it.
             for (int i = 0; i < 40; ++i) nodes += R"({"mesh": 0, "children": [)" + std::to_string(i + 1) + "," + std::to_string(i + 1) + "]},";
             nodes += R"({"mesh": 0}], "scenes": [{"nodes": [0]}]})";
             return head + kTriangleViews + R"("meshes": [{"primitives": [)" + kPrimitive + "}]}]," + nodes;
         }(),
         true, "reaches more than"},
        {"not_json", "{\"asset\": ", false, "TinyGLTF"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const std::string path = dir.file(std::string(c.name) + ".gltf");
        write_file(path, c.json);
        const qel::MeshAsset* mesh = load_mesh(path);
        // Either a mesh comes back or nothing does, as loads says; on a failed message check the
        // last logged line is printed.
        EXPECT_EQ(mesh != nullptr, c.loads);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines.back().text);
        }
        if (mesh) {
            for (uint32_t index : mesh->indices) EXPECT_LT(index, mesh->vertices.size() + 1);
        }
    }
}

// Offsets and lengths whose sums pass 2^64: the checks must not wrap.
TEST_F(ImporterTest, GltfOffsetsNearTheTopOfTheRangeAreRefused) {
    // Two fixed inputs from the fuzz corpus in the source tree; each must fail as a whole, logging
    // both the bounds message and the summary that nothing could be read.
    for (const char* name : {"accessor_offset_wraps.gltf", "view_length_wraps.gltf"}) {
        SCOPED_TRACE(name);
        log.clear();
        const std::string path = std::string(QEL_SOURCE_DIR) + "/tests/fuzz/corpus/gltf/" + name;
        EXPECT_EQ(load_mesh(path), nullptr);
        EXPECT_EQ(record(lastRef)->status, EAssetStatus::Failed);
        EXPECT_TRUE(log.contains("outside their buffers"));
        EXPECT_TRUE(log.contains("Nothing of the gltf file could be read"));
    }
}

TEST_F(ImporterTest, GltfInstancingPastTheBudgetIsRefused) {
    // 65,536 instances of 1,200 vertices: 78.6 M baked vertices from a small file.
    const std::string path = write_instanced_gltf(dir.file("instanced.gltf"), 1200, 65536);
    EXPECT_EQ(load_mesh(path), nullptr);
    EXPECT_EQ(record(lastRef)->status, EAssetStatus::Failed);
    EXPECT_TRUE(log.contains("bake up to 78643200 vertices")) << (log.lines.empty() ? "" : log.lines.back().text);
    EXPECT_TRUE(log.contains("more than the budget of 8388608 vertices"));
    // Inside the budget the same mesh bakes once per node.
    const qel::MeshAsset* few = load_mesh(write_instanced_gltf(dir.file("few.gltf"), 1200, 4));
    ASSERT_NE(few, nullptr);
    // 4 × 1,200 = 4,800 vertices, well inside the budget.
    EXPECT_EQ(few->vertices.size(), 4u * 1200u);
}

// Models from the external test set: the one with a missing .bin fails, while the others load,
// including recursive nodes and out-of-range indices, and each loaded mesh has one sub-mesh per
// material.
TEST_F(ImporterTest, GltfFilesFromOtherToolsLoad) {
    struct RealCase {
        const char* file;
        bool loads;
    };
    for (const RealCase& c : {RealCase{"glTF2/BoxTextured-glTF/BoxTextured.gltf", true},
                              RealCase{"glTF2/BoxTextured-glTF-Embedded/BoxTextured.gltf", true},
                              RealCase{"glTF2/BoxTextured-glTF-Binary/BoxTextured.glb", true},
                              RealCase{"glTF2/RecursiveNodes/RecursiveNodes.gltf", true},
                              RealCase{"glTF2/IndexOutOfRange/IndexOutOfRange.gltf", true},
                              RealCase{"glTF2/MissingBin/BoxTextured.gltf", false}}) {
        SCOPED_TRACE(c.file);
        const std::string path = assimp_model(c.file);
        ASSERT_TRUE(qel::path_exists(path.c_str())) << "tools/setup.sh installs assimp-testmodels";
        const qel::MeshAsset* mesh = load_mesh(path);
        EXPECT_EQ(mesh != nullptr, c.loads);
        if (mesh) {
            EXPECT_EQ(mesh->subMeshes.size(), mesh->materials.size());
        }
    }
}

}  // namespace
}  // namespace importer_test

// The "gltf:" material converter and the anisotropy extension.
#include <cmath>

#include "core/log.h"
#include "importers/gltf_importer.h"
#include "importers/material_converters.h"
#include "processing/vertex_packing.h"

#include "asset_db/importer_requests.h"

namespace qel {
namespace {

constexpr const char* kTag = "ASSETDB";

// Resolves a glTF texture index through its texture's image to that image's URI and requests it
// relative to `directory`. An index or source out of range, such as the -1 of an absent texture,
// gives 0 with no warning. A failed request gives 0 with a warning. `sRGB` is true only for colour
// data.
AssetRef texture_of(const tinygltf::Model& model, int textureIndex, const char* directory, bool sRGB) {
    if (textureIndex < 0 || static_cast<size_t>(textureIndex) >= model.textures.size()) return 0;
    const int source = model.textures[static_cast<size_t>(textureIndex)].source;
    if (source < 0 || static_cast<size_t>(source) >= model.images.size()) return 0;
    const std::string& uri = model.images[static_cast<size_t>(source)].uri;
    const AssetRef texture = request_texture_from_path(uri.c_str(), directory, sRGB);
    if (texture == 0) {
        QEL_LOG_WARNING(kTag, "Image %d of the gltf material could not be loaded: %s", source, uri.c_str());
    }
    return texture;
}

// The metallicRoughness texture keeps roughness in green and metalness in blue
// and leaves red unused; occlusion lies in its own texture's red. Packed into
// one image, that image is the ARM texture as it stands; otherwise the two are
// combined, with no occlusion where the material names none.
AssetRef arm_texture_of(const tinygltf::Material& m, const tinygltf::Model& model, const char* directory,
                        const char* uri) {
    const AssetRef metallicRoughness =
        texture_of(model, m.pbrMetallicRoughness.metallicRoughnessTexture.index, directory, false);
    const AssetRef occlusion = texture_of(model, m.occlusionTexture.index, directory, false);
    // Both requests returned the same asset, so one image carries occlusion in red next to
    // roughness and metalness, and it is used unchanged.
    if (occlusion != 0 && occlusion == metallicRoughness) return occlusion;
    // Neither texture exists, so the material keeps its factors alone.
    if (occlusion == 0 && metallicRoughness == 0) return 0;
    // Without a metallicRoughness texture the factors stand alone: a blue of 1.
    const AssetRef combined = request_arm_texture(occlusion, metallicRoughness, metallicRoughness, true);
    // A failed combine leaves the ARM texture at 0, so roughness and metalness come only from
    // their factors.
    if (combined == 0) {
        QEL_LOG_WARNING(kTag, "The occlusion and metallicRoughness textures of gltf material %s could not be "
                              "combined; its roughness and metalness keep their factors alone.",
                        uri);
    }
    return combined;
}

}  // namespace

// Reads KHR_materials_anisotropy. With no extension, a non-object, or no anisotropyStrength,
// nothing changes, and that includes the rotation. A non-zero numeric strength turns the feature
// on and is capped at 0.95, so 1.0 becomes 0.95 and 0.5 stays 0.5.
void apply_gltf_anisotropy(const tinygltf::Material& material, MaterialAsset& out) {
    auto it = material.extensions.find("KHR_materials_anisotropy");
    if (it == material.extensions.end() || !it->second.IsObject() || !it->second.Has("anisotropyStrength")) return;
    const tinygltf::Value& strength = it->second.Get("anisotropyStrength");
    if (strength.IsNumber()) {
        const float value = static_cast<float>(strength.GetNumberAsDouble());
        if (value != 0.0f) {
            out.features = EMaterialFeatures::Anisotropy;
            out.anisotropy = value < 0.95f ? value : 0.95f;
        }
    }
    if (it->second.Has("anisotropyRotation")) {
        const tinygltf::Value& rotation = it->second.Get("anisotropyRotation");
        if (rotation.IsNumber()) {
            const float r = static_cast<float>(rotation.GetNumberAsDouble());
            const float halfPi = 1.5707964f;
            // Only a rotation within 1e-6 of plus or minus a quarter turn has an effect: it flips
            // the sign, so strength 0.5 with rotation 1.5707964 ends as -0.5. Any other rotation
            // is ignored.
            if (nearly_equal(r, halfPi, 1e-6f) || nearly_equal(r, -halfPi, 1e-6f)) out.anisotropy = -out.anisotropy;
        }
    }
}

// The data block must be exactly one GltfMaterialParams. Anything else, or a null material or
// model inside it, returns false and leaves `out` untouched. A null directory is read as "".
bool convert_gltf_material(MaterialAsset* out, uint32_t size, void* data, const char* uri, const char*) {
    const auto* params = static_cast<const GltfMaterialParams*>(data);
    if (!out || !params || size != sizeof(GltfMaterialParams)) {
        QEL_LOG_WARNING(kTag, "GLTF material %s has no valid material handle.", uri ? uri : "");
        return false;
    }
    if (!params->material || !params->model) {
        QEL_LOG_ERROR(kTag, "NULL material or model passed for GLTF material %s", uri ? uri : "");
        return false;
    }
    const tinygltf::Material& m = *params->material;
    const tinygltf::Model& model = *params->model;
    const char* directory = params->directory ? params->directory : "";
    // Every field not set below keeps the engine default from this reset, and the sampler stays 0
    // until the end.
    reset_importer_material(*out);

    if (m.doubleSided) out->sidedness = EMaterialSidedness::Double;
    // MASK turns clipping on and takes the cutoff only when it is non-negative. BLEND makes the
    // material transparent. OPAQUE and any other value keep the defaults.
    if (m.alphaMode == "MASK") {
        out->clipping = EMaterialClipping::On;
        if (m.alphaCutoff >= 0.0) out->cutOff = static_cast<float>(m.alphaCutoff);
    } else if (m.alphaMode == "BLEND") {
        out->opacity = EMaterialOpacity::Transparent;
    }
    const tinygltf::PbrMetallicRoughness& pbr = m.pbrMetallicRoughness;
    // Factor arrays shorter than four colour or three emissive components are skipped, and the
    // defaults stand.
    if (pbr.baseColorFactor.size() >= 4) {
        out->albedoColor = float4(static_cast<float>(pbr.baseColorFactor[0]), static_cast<float>(pbr.baseColorFactor[1]),
                                  static_cast<float>(pbr.baseColorFactor[2]), static_cast<float>(pbr.baseColorFactor[3]));
    }
    out->metalness = static_cast<float>(pbr.metallicFactor);
    out->perceptualRoughness = static_cast<float>(pbr.roughnessFactor);
    if (m.emissiveFactor.size() >= 3) {
        out->emission = float3(static_cast<float>(m.emissiveFactor[0]), static_cast<float>(m.emissiveFactor[1]),
                               static_cast<float>(m.emissiveFactor[2]));
    }
    out->albedoTexture = texture_of(model, pbr.baseColorTexture.index, directory, true);
    out->normalTexture = texture_of(model, m.normalTexture.index, directory, false);
    out->armTexture = arm_texture_of(m, model, directory, uri ? uri : "");
    out->emissionTexture = texture_of(model, m.emissiveTexture.index, directory, true);
    // An emission texture with no full emissive factor gets white emission, so the texture is not
    // scaled by the default emission.
    if (out->emissionTexture != 0 && m.emissiveFactor.size() < 3) out->emission = float3(1.0f, 1.0f, 1.0f);
    apply_gltf_anisotropy(m, *out);
    // The default sampler is acquired last. It is 0 when no AssetDB exists.
    out->sampler = acquire_default_sampler();
    return true;
}

}  // namespace qel

// The "mtl:" material converter: MTL statements onto the engine's material.
#include <string>

#include "asset_db/importer_requests.h"
#include "core/log.h"
#include "importers/material_converters.h"
#include "importers/obj_importer.h"
#include "processing/vertex_packing.h"

namespace qel {
namespace {

// Every log line of this converter is filed under this tag.
constexpr const char* kTag = "ASSETDB";
// Largest difference between a map's UV scale and the albedo scale that still counts as equal in
// scale_differs.
constexpr float kUvScaleTolerance = 1.1920929e-7f;

// An empty name gives 0, read by every caller as "no texture".
AssetRef texture_of(const std::string& name, const char* directory, bool sRGB) {
    if (name.empty()) return 0;
    return request_texture_from_path(name.c_str(), directory, sRGB);
}

// map_Pm alone, or map_Ka/map_Pr/map_Pm combined when they are not one packed file.
AssetRef resolve_mtl_arm_texture(const tinyobj::material_t& m, const char* directory, bool hasMetalness) {
    const AssetRef metal = texture_of(m.metallic_texname, directory, false);
    // All three names equal means one packed file (or none at all, when all are empty) and the
    // metalness map is used as it stands. Otherwise the separate maps are combined.
    if (m.ambient_texname == m.roughness_texname && m.roughness_texname == m.metallic_texname) return metal;
    const AssetRef ao = texture_of(m.ambient_texname, directory, false);
    AssetRef roughness = texture_of(m.roughness_texname, directory, false);
    // A material without map_Pr falls back to its specular-highlight map as the roughness source.
    if (roughness == 0) roughness = texture_of(m.specular_highlight_texname, directory, false);
    const AssetRef combined = request_arm_texture(ao, roughness, metal, hasMetalness);
    // When no combined texture comes back, the metalness map alone is kept, which may itself be 0.
    return combined != 0 ? combined : metal;
}

bool scale_differs(const std::string& name, const tinyobj::texture_option_t& option, float2 uvScale) {
    // A map that is not given cannot disagree with the albedo scale.
    if (name.empty()) return false;
    return !nearly_equal(static_cast<float>(option.scale[0]), uvScale.x, kUvScaleTolerance) ||
           !nearly_equal(static_cast<float>(option.scale[1]), uvScale.y, kUvScaleTolerance);
}

}  // namespace

bool convert_mtl_material(MaterialAsset* out, uint32_t size, void* data, const char* uri, const char*) {
    const auto* params = static_cast<const ObjMaterialParams*>(data);
    // The size check keeps `data` from being read as ObjMaterialParams when it holds something
    // else.
    if (!out || !params || size != sizeof(ObjMaterialParams) || !params->material) {
        QEL_LOG_WARNING(kTag, "MTL material %s has no valid material handle.", uri ? uri : "");
        return false;
    }
    const tinyobj::material_t& m = *params->material;
    const char* directory = params->directory ? params->directory : "";
    // Resetting first means any field not set below keeps the importer's default.
    reset_importer_material(*out);

    out->albedoColor = float4(static_cast<float>(m.diffuse[0]), static_cast<float>(m.diffuse[1]),
                              static_cast<float>(m.diffuse[2]), static_cast<float>(m.dissolve));
    // An absent "Pr" reads as 0 from tinyobjloader, so without the flag every such material would
    // come out fully glossy; it is given 1.0 instead.
    out->perceptualRoughness = params->hasRoughness ? static_cast<float>(m.roughness) : 1.0f;
    if (params->hasMetalness) {
        out->metalness = static_cast<float>(m.metallic);
    } else {
        // Without a "Pm" value, a metalness map gets a factor of 1 so the map alone decides; with
        // no map the material is not metallic.
        out->metalness = m.metallic_texname.empty() ? 0.0f : 1.0f;
    }
    out->emission = float3(static_cast<float>(m.emission[0]), static_cast<float>(m.emission[1]),
                           static_cast<float>(m.emission[2]));
    out->albedoTexture = texture_of(m.diffuse_texname, directory, true);
    // Only the albedo map's scale is kept, and a material without an albedo map gets (1, 1); the
    // other maps are checked against it further down.
    out->uvScale = m.diffuse_texname.empty()
                       ? float2(1.0f, 1.0f)
                       : float2(static_cast<float>(m.diffuse_texopt.scale[0]),
                                static_cast<float>(m.diffuse_texopt.scale[1]));
    out->normalTexture = texture_of(m.normal_texname, directory, false);
    if (out->normalTexture == 0) out->normalTexture = texture_of(m.bump_texname, directory, false);
    out->armTexture = resolve_mtl_arm_texture(m, directory, params->hasMetalness);
    // A dissolve below 1 makes the material transparent and skips alpha clipping. An alpha map
    // alone turns clipping on.
    if (m.dissolve < 1.0f) {
        out->opacity = EMaterialOpacity::Transparent;
    } else if (!m.alpha_texname.empty()) {
        out->clipping = EMaterialClipping::On;
    }
    out->sampler = acquire_default_sampler();

    // Each map that is present is compared with the albedo scale, and one warning is logged for
    // the whole material.
    if (scale_differs(m.normal_texname, m.normal_texopt, out->uvScale) ||
        scale_differs(m.bump_texname, m.bump_texopt, out->uvScale) ||
        scale_differs(m.ambient_texname, m.ambient_texopt, out->uvScale) ||
        scale_differs(m.metallic_texname, m.metallic_texopt, out->uvScale) ||
        scale_differs(m.roughness_texname, m.roughness_texopt, out->uvScale)) {
        QEL_LOG_WARNING(kTag,
                        "Material '%s' has inconsistent UV scale values across its textures. Using albedo texture "
                        "scale.",
                        uri ? uri : "");
    }
    return true;
}

}  // namespace qel

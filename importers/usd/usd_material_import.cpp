// Material conversion. Roughness, metalness and occlusion textures meet in one
// packed texture: a single file driving both roughness and metalness is used
// as it is, anything else is combined by the asset database.
#include "importers/usd/usd_material_import.h"

#include <vector>

#include "core/log.h"
#include "importers/usd/usd_package_names.h"
#include "importers/usd/usd_shade.h"

namespace qel {
namespace {

constexpr const char* kTag = "USD Importer";

// Carries what every texture load needs: the stage, the folder that relative texture paths are
// loaded against (never null, since convert_usd_material substitutes an empty string) and the
// asset database's texture services.
struct Loader {
    const usd::Stage& stage;
    const char* directory;
    const UsdTextureRequests& textures;
};

// Accepts only one non-array double with a single component; anything else, an Int-typed value
// included, returns false and leaves `out` unchanged, so callers keep the default they set
// beforehand.
bool read_float(const usd::Value& v, float& out) {
    if (v.isArray || v.components != 1 || v.numbers.size() != 1 || v.type != usd::ValueType::Double) return false;
    out = float(v.numbers[0]);
    return true;
}
// Needs exactly `n` numbers forming one non-array element of `n` components, so a color3f fills
// three floats and a float2 fills two; otherwise `out` is left unchanged.
bool read_vec(const usd::Value& v, uint32_t n, float* out) {
    if (v.isArray || v.components != n || v.numbers.size() != n || v.type != usd::ValueType::Double) return false;
    for (uint32_t i = 0; i < n; ++i) out[i] = float(v.numbers[i]);
    return true;
}
// Any nonzero stored number reads as true.
bool read_bool(const usd::Value& v, bool& out) {
    if (v.isArray || v.type != usd::ValueType::Bool || v.numbers.size() != 1) return false;
    out = v.numbers[0] != 0;
    return true;
}

// An unresolved relative path is tried against the file's folder; it must stay there.
bool stays_inside(const std::string& path) {
    // Counts folder depth component by component and fails as soon as a ".." climbs above the
    // start. For example "a/../b" goes 1, 0, 1 and passes, while "a/../../b" reaches -1 and fails.
    // Empty parts from "//" or a trailing slash, and ".", leave the depth unchanged. The loop runs
    // while `start <= size` so the part after the last slash is also checked.
    if (path.empty() || path[0] == '/') return false;
    int depth = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = slash + 1;
    }
    return true;
}

// A texture stored inside a package is known to the database only by its package name. An
// existing, non-failed record of that name is reused without reading the package again; otherwise
// the bytes are read, registered when the service exists, and then loaded by name. An empty name,
// a missing loader or a failed read gives 0.
AssetRef open_package_asset(const Loader& l, const usd::AssetPath& asset, bool srgb) {
    std::string name = usd::package_texture_name(asset.path);
    if (name.empty() || !l.textures.texture_from_path) return 0;
    if (l.textures.has_texture && l.textures.has_texture(l.textures.user, name.c_str(), srgb))
        return l.textures.texture_from_path(l.textures.user, name.c_str(), l.directory, srgb);
    // The bytes live only through this load, so only the colour space asked
    // for is registered: a record of the other one would point at them after.
    std::vector<uint8_t> bytes;
    if (!l.stage.read_asset(asset, bytes)) return 0;
    if (l.textures.register_embedded)
        l.textures.register_embedded(l.textures.user, name.c_str(), bytes.data(), bytes.size(), srgb);
    return l.textures.texture_from_path(l.textures.user, name.c_str(), l.directory, srgb);
}

// Only an Asset value with a non-empty first string is loaded. It is resolved against the layer
// that authored the attribute.
AssetRef load_texture(const Loader& l, const usd::Attribute& attribute, bool srgb, const std::string& prim) {
    if (attribute.value.type != usd::ValueType::Asset || attribute.value.strings.empty() ||
        attribute.value.strings[0].empty())
        return 0;
    usd::AssetPath asset = l.stage.resolve_asset(attribute.value.strings[0], attribute.layer);
    // The resolved path is used when resolution succeeded; otherwise the path as authored.
    std::string path = asset.resolved ? asset.path : asset.authored;
    AssetRef ref = 0;
    if (asset.resolved && asset.packageRelative) {
        ref = open_package_asset(l, asset, srgb);
    } else if (asset.resolved || (!asset.path.empty() && stays_inside(asset.authored))) {
        if (l.textures.texture_from_path) ref = l.textures.texture_from_path(l.textures.user, path.c_str(), l.directory, srgb);
    }
    // Any 0 result is logged here, whatever the cause, so callers do not log again.
    if (ref == 0) QEL_LOG_WARNING(kTag, "Failed to load texture %s referenced by %s.", path.c_str(), prim.c_str());
    return ref;
}

// At most one of the two members is set by resolve_input.
struct ResolvedInput {
    usd::PropertyRef constant;  // prim empty: none
    std::string textureShader;  // empty: none
};

// Only the first attribute that produces a value is considered. When that attribute is a shader
// output, only a UsdUVTexture node is accepted, as the texture to sample; any other node is logged
// and reported as no value. Otherwise the attribute itself is the constant. `out` is cleared
// first, so a false result never leaves stale members behind.
bool resolve_input(const usd::Stage& stage, const std::string& shader, const std::string& name, ResolvedInput& out) {
    out = ResolvedInput{};
    std::string input = "inputs:" + name;
    std::vector<usd::PropertyRef> attrs = usd::value_producing_attributes(stage, shader, input);
    if (attrs.empty()) return false;
    const usd::PropertyRef& first = attrs[0];
    if (first.is_output()) {
        if (usd::shader_id(stage, first.prim) == "UsdUVTexture") {
            out.textureShader = first.prim;
            return true;
        }
        QEL_LOG_WARNING(kTag, "Input %s of %s is driven by an unsupported shading node, ignoring it.", name.c_str(),
                        shader.c_str());
        return false;
    }
    out.constant = first;
    return true;
}

AssetRef load_uv_texture(const Loader& l, const std::string& textureShader, bool srgb) {
    std::vector<usd::PropertyRef> files = usd::value_producing_attributes(l.stage, textureShader, "inputs:file");
    // A file input that is connected to another node's output gives no texture, and nothing is
    // logged.
    if (files.empty() || files[0].is_output()) return 0;
    return load_texture(l, l.stage.attribute(files[0].prim, files[0].name), srgb, textureShader);
}

void read_preview_surface(const Loader& l, const std::string& shader, MaterialAsset& m) {
    ResolvedInput in;
    // Reads the constant found by the most recent resolve_input, because `in` is captured by
    // reference. It is only called after a call that returned true with no texture shader.
    auto constant = [&]() { return l.stage.attribute(in.constant.prim, in.constant.name).value; };
    if (resolve_input(l.stage, shader, "diffuseColor", in)) {
        float c[3];
        // A textured diffuse color is loaded as sRGB and leaves albedoColor at its default.
        if (!in.textureShader.empty())
            m.albedoTexture = load_uv_texture(l, in.textureShader, true);
        else if (read_vec(constant(), 3, c))
            m.albedoColor = float4(c[0], c[1], c[2], 1.0f);
    }
    // An opacity texture is not loaded; it only makes the material transparent. The threshold is
    // read only as a constant.
    float opacity = 1, threshold = 0;
    bool texturedOpacity = false;
    if (resolve_input(l.stage, shader, "opacity", in)) {
        if (!in.textureShader.empty())
            texturedOpacity = true;
        else
            read_float(constant(), opacity);
    }
    if (resolve_input(l.stage, shader, "opacityThreshold", in) && in.textureShader.empty()) read_float(constant(), threshold);
    m.albedoColor.w = opacity;
    // A positive threshold wins over transparency, while the alpha is still set. For example,
    // opacity 0.5 with threshold 0.3 gives clipping at 0.3 and alpha 0.5, and no transparent mode.
    if (threshold > 0) {
        m.clipping = EMaterialClipping::On;
        m.cutOff = threshold;
    } else if (texturedOpacity || opacity < 1) {
        m.opacity = EMaterialOpacity::Transparent;
    }
    // Roughness, metallic and occlusion are data textures, so they are loaded without sRGB. A
    // textured channel sets its scalar to 1.
    AssetRef r = 0, mt = 0, o = 0;
    if (resolve_input(l.stage, shader, "roughness", in)) {
        if (!in.textureShader.empty()) {
            r = load_uv_texture(l, in.textureShader, false);
            m.perceptualRoughness = 1;
        } else {
            read_float(constant(), m.perceptualRoughness);
        }
    }
    if (resolve_input(l.stage, shader, "metallic", in)) {
        if (!in.textureShader.empty()) {
            mt = load_uv_texture(l, in.textureShader, false);
            m.metalness = 1;
        } else {
            read_float(constant(), m.metalness);
        }
    }
    if (resolve_input(l.stage, shader, "occlusion", in) && !in.textureShader.empty())
        o = load_uv_texture(l, in.textureShader, false);
    // The texture is used directly only when roughness and metalness returned the same reference
    // and occlusion is absent or that same reference too. For example, r = mt = 5 with o = 0 gives
    // armTexture 5. For r = 5, mt = 0, o = 7, the database combines them with noMetalness set. A
    // failed combination leaves armTexture at 0.
    if (r != 0 && r == mt && (o == 0 || o == r)) {
        m.armTexture = r;
    } else if ((r || mt || o) && l.textures.arm_texture) {
        AssetRef arm = l.textures.arm_texture(l.textures.user, o, r, mt, mt == 0);
        if (arm) m.armTexture = arm;
    }
    if (resolve_input(l.stage, shader, "normal", in) && !in.textureShader.empty())
        m.normalTexture = load_uv_texture(l, in.textureShader, false);
    if (resolve_input(l.stage, shader, "emissiveColor", in)) {
        float c[3];
        if (!in.textureShader.empty()) {
            m.emissionTexture = load_uv_texture(l, in.textureShader, true);
            // Emission is set to white only when the texture actually loaded; otherwise it keeps
            // its default.
            if (m.emissionTexture) m.emission = float3(1, 1, 1);
        } else if (read_vec(constant(), 3, c)) {
            m.emission = float3(c[0], c[1], c[2]);
        }
    }
}

// Reads the shader's own inputs directly, without following connections. Inputs that are missing
// or of another type keep the defaults set by convert_usd_material.
void read_omni_pbr(const Loader& l, const std::string& shader, MaterialAsset& m) {
    auto value = [&](const char* name) { return l.stage.attribute(shader, std::string("inputs:") + name).value; };
    auto texture = [&](const char* name, bool srgb) {
        return load_texture(l, l.stage.attribute(shader, std::string("inputs:") + name), srgb, shader);
    };
    float c[3];
    if (read_vec(value("diffuse_color_constant"), 3, c)) m.albedoColor = float4(c[0], c[1], c[2], 1.0f);
    if (AssetRef t = texture("diffuse_texture", true)) m.albedoTexture = t;
    read_float(value("reflection_roughness_constant"), m.perceptualRoughness);
    read_float(value("metallic_constant"), m.metalness);
    bool orm = false;
    read_bool(value("enable_ORM_texture"), orm);
    // An enabled ORM texture becomes the packed texture as is. If it fails to load, armTexture
    // stays 0 and the separate textures below are tried.
    if (orm) m.armTexture = texture("ORM_texture", false);
    AssetRef r = 0, mt = 0, o = 0;
    if (m.armTexture == 0) {
        float influence = 0;
        read_float(value("reflection_roughness_texture_influence"), influence);
        // The short-circuit means a roughness texture is loaded only when its influence is
        // positive; the metallic texture follows the same rule. The occlusion texture is loaded
        // whatever the influences.
        if (influence > 0 && (r = texture("reflectionroughness_texture", false)) != 0) m.perceptualRoughness = 1;
        influence = 0;
        read_float(value("metallic_texture_influence"), influence);
        if (influence > 0 && (mt = texture("metallic_texture", false)) != 0) m.metalness = 1;
        o = texture("ao_texture", false);
    }
    if (AssetRef t = texture("normalmap_texture", false)) m.normalTexture = t;
    bool emission = false;
    read_bool(value("enable_emission"), emission);
    if (emission) {
        float color[3] = {1, 1, 1};
        float intensity = 1;
        read_vec(value("emissive_color"), 3, color);
        read_float(value("emissive_intensity"), intensity);
        // Defaults of white and 1 apply when the inputs are not authored. For example, color (1,
        // 0.5, 0) at intensity 2 gives emission (2, 1, 0).
        m.emission = float3(color[0] * intensity, color[1] * intensity, color[2] * intensity);
        m.emissionTexture = texture("emissive_color_texture", true);
    }
    bool opacityOn = false;
    read_bool(value("enable_opacity"), opacityOn);
    // Opacity follows the same threshold rule as UsdPreviewSurface, but only when enable_opacity
    // is an authored true.
    if (opacityOn) {
        float opacity = 1, threshold = 0;
        read_float(value("opacity_constant"), opacity);
        read_float(value("opacity_threshold"), threshold);
        m.albedoColor.w = opacity;
        if (threshold > 0) {
            m.clipping = EMaterialClipping::On;
            m.cutOff = threshold;
        } else if (opacity < 1) {
            m.opacity = EMaterialOpacity::Transparent;
        }
    }
    float scale[2];
    if (read_vec(value("texture_scale"), 2, scale)) m.uvScale = float2(scale[0], scale[1]);
    // Unlike UsdPreviewSurface, separate textures are always combined here, even when roughness
    // and metalness share one file.
    if (m.armTexture == 0 && (r || mt || o) && l.textures.arm_texture) {
        AssetRef arm = l.textures.arm_texture(l.textures.user, o, r, mt, mt == 0);
        if (arm) m.armTexture = arm;
    }
}

}  // namespace

bool convert_usd_material(const usd::Stage& stage, const std::string& materialPath, const char* assetName,
                          const char* directory, const UsdTextureRequests& textures, MaterialAsset& m) {
    // Only this case returns false. Every other problem logs and returns true with default values.
    if (materialPath.empty() || !stage.is_prim(materialPath) || stage.type_name(materialPath) != "Material") {
        QEL_LOG_WARNING(kTag, "Material %s has no valid material handle.", assetName ? assetName : "");
        return false;
    }
    // The record is reset before anything is read, so nothing from an earlier use of `m` survives.
    m = MaterialAsset{};
    m.perceptualRoughness = 0.5f;
    m.sampler = textures.defaultSampler;
    Loader l{stage, directory ? directory : "", textures};
    // The universal render context is tried first, and a UsdPreviewSurface there wins. Any other
    // shader found there does not stop the "mdl" context from being tried.
    std::string s1 = usd::compute_surface_source(stage, materialPath, "");
    std::string id = s1.empty() ? std::string() : usd::shader_id(stage, s1);
    if (!s1.empty() && id == "UsdPreviewSurface") {
        read_preview_surface(l, s1, m);
        return true;
    }
    std::string s2 = usd::compute_surface_source(stage, materialPath, "mdl");
    std::string sub = s2.empty() ? std::string() : usd::source_asset_sub_identifier(stage, s2, "mdl");
    // This is a prefix test, so any sub-identifier starting with "OmniPBR" is read as OmniPBR.
    if (!s2.empty() && sub.rfind("OmniPBR", 0) == 0) {
        read_omni_pbr(l, s2, m);
        return true;
    }
    if (!s1.empty() || !s2.empty()) {
        // When both contexts have a shader, the universal one's id is named in the message.
        QEL_LOG_WARNING(kTag,
                        "Material %s uses the %s surface shader, only UsdPreviewSurface and OmniPBR are supported, "
                        "using default values.",
                        materialPath.c_str(), !s1.empty() ? id.c_str() : sub.c_str());
    } else {
        QEL_LOG_WARNING(kTag, "Material %s has no surface shader, using default values.", materialPath.c_str());
    }
    return true;
}

}  // namespace qel

#include "asset_db/scene_json.h"

#include <cstring>

#include "asset_db/json.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/string_cache.h"

namespace qel {

namespace {

constexpr const char* kParseTag = "SceneAsset";
constexpr const char* kImporterTag = "SceneAssetImporter";
constexpr const char* kParserTag = "SceneAssetParser:";
constexpr const char* kSceneParserTag = "SceneParser";

bool same(const char* text, uint32_t length, const char* literal) {
    return length == std::strlen(literal) && std::memcmp(text, literal, length) == 0;
}

// Index of `text` in `names`, or -1.
template <uint32_t N>
int32_t find_name(const char* text, uint32_t length, const char* const (&names)[N]) {
    for (uint32_t i = 0; i < N; ++i)
        if (same(text, length, names[i])) return static_cast<int32_t>(i);
    return -1;
}

// A string member interned; "" gives 0. False when the member is not a string.
bool get_interned(const JsonValue& object, const char* name, StringId& out) {
    const char* text = nullptr;
    uint32_t length = 0;
    if (!json_get_member(object, name, text, length)) return false;
    out = length ? intern_string(text, length) : 0;
    return true;
}

// The text shown in a message about an unrecognised value.
const char* shown_text(const JsonValue& value) { return value.IsString() ? value.GetString() : "<not a string>"; }

const char* const kInstanceTypes[] = {"primitive", "dynamic_mesh", "mesh", "subscene"};
const char* const kPrimitiveTypes[] = {"plane", "sphere", "cylinder", "capsule", "box"};
const char* const kAntiAliasing[] = {"none", "fxaa", "smaa", "msaa_2x", "msaa_4x", "msaa_8x"};
const char* const kLightTypes[] = {"directional", "point", "spot", "area"};
const char* const kLightUnits[] = {"lux", "lumen", "candela", "nit", "ev100"};
const char* const kEnvMapLayouts[] = {"long_lat", "column", "row", "horizontal_cross", "vertical_cross"};
const char* const kLightFieldTypes[] = {"gaussian_field", "sparse_grid"};

// ---- reading -------------------------------------------------------------------

void parse_material_override(const JsonValue& object, MaterialAsset& material) {
    material = MaterialAsset();
    const char* text = nullptr;
    uint32_t length = 0;

    if (json_get_member(object, "opacity_type", text, length)) {
        material.set_properties(EMaterialProperty::Opacity);
        if (same(text, length, "transparent")) material.opacity = EMaterialOpacity::Transparent;
        else if (same(text, length, "opaque")) material.opacity = EMaterialOpacity::Opaque;
    }
    bool flag = false;
    if (json_get_member(object, "cutoff", flag)) {
        material.set_properties(EMaterialProperty::Clipping);
        material.clipping = flag ? EMaterialClipping::On : EMaterialClipping::Off;
    }
    if (json_get_member(object, "double_sided", flag)) {
        material.set_properties(EMaterialProperty::Sidedness);
        material.sidedness = flag ? EMaterialSidedness::Double : EMaterialSidedness::Single;
    }
    if (json_get_member(object, "normal_mode", text, length)) {
        material.set_properties(EMaterialProperty::NormalMode);
        if (same(text, length, "none")) material.normalMode = ENormalMode::Off;
        else if (same(text, length, "mirror")) material.normalMode = ENormalMode::Mirror;
        else material.normalMode = ENormalMode::Flip;
    }
    if (json_get_member(object, "albedo_color", "opacity", material.albedoColor))
        material.set_properties(EMaterialProperty::AlbedoColor);
    if (json_get_member(object, "emission", material.emission, kJsonColor))
        material.set_properties(EMaterialProperty::Emission);
    if (json_get_member(object, "perceptual_roughness", material.perceptualRoughness))
        material.set_properties(EMaterialProperty::PerceptualRoughness);
    if (json_get_member(object, "metalness", material.metalness))
        material.set_properties(EMaterialProperty::Metalness);
    if (json_get_member(object, "cutoff_value", material.cutOff))
        material.set_properties(EMaterialProperty::CutOffValue);
    if (json_get_member(object, "anisotropy", material.anisotropy)) {
        material.set_properties(EMaterialProperty::Anisotropy);
        material.set_properties(EMaterialProperty::Features);
        material.features = EMaterialFeatures::Anisotropy;
    }
    if (json_get_member(object, "uv_scale", material.uvScale)) material.set_properties(EMaterialProperty::UVScale);
    if (get_interned(object, "albedo_texture", material.albedoTexture))
        material.set_properties(EMaterialProperty::AlbedoTexture);
    if (get_interned(object, "normal_texture", material.normalTexture))
        material.set_properties(EMaterialProperty::NormalTexture);
    if (get_interned(object, "arm_texture", material.armTexture))
        material.set_properties(EMaterialProperty::ArmTexture);
    if (get_interned(object, "emission_texture", material.emissionTexture))
        material.set_properties(EMaterialProperty::EmissionTexture);
    StringId sampler = 0;
    if (get_interned(object, "sampler", sampler)) {
        material.sampler = sampler;
        material.set_properties(EMaterialProperty::Sampler);
    }
}

void parse_instance_common(const JsonValue& object, InstanceAsset& instance) {
    json_get_member(object, "uuid", instance.uuid);
    StringId name = 0;
    get_interned(object, "name", name);
    instance.name = name;
    json_get_member(object, "position", instance.position);
    json_get_member(object, "rotation", instance.rotation);
    json_get_member(object, "scale", instance.scale);
    json_get_member(object, "smooth", instance.smooth);
    json_get_member(object, "convert_axis", instance.convertAxis);
    const JsonValue* material = json_find_member(object, "material_override");
    if (material && material->IsObject()) parse_material_override(*material, instance.matOverride);
}

InstanceAsset& add_scene_instance(SceneAsset& scene, EPrimitiveType primitive) {
    InstanceAsset& instance = scene.instanceArray.emplace_back();
    instance.type = EInstanceType::Primitive;
    instance.data.primitive.type = primitive;
    return instance;
}

InstanceAsset& parse_dynamic_mesh(const JsonValue& object, SceneAsset& scene) {
    InstanceAsset& instance = scene.instanceArray.emplace_back();
    instance.type = EInstanceType::DynamicMesh;
    json_get_member(object, "num_vertices", instance.data.dynamicMesh.numVertices);
    json_get_member(object, "num_triangles", instance.data.dynamicMesh.numTriangles);
    instance.data.dynamicMesh.dynamicConnectivity = false;
    json_get_member(object, "dynamic_connectivity", instance.data.dynamicMesh.dynamicConnectivity);
    return instance;
}

InstanceAsset* parse_uri_instance(const JsonValue& object, SceneAsset& scene, EInstanceType type,
                                  const char* warning) {
    StringId uri = 0;
    if (!get_interned(object, "uri", uri)) {
        QEL_LOG_WARNING(kParserTag, "%s", warning);
        return nullptr;
    }
    InstanceAsset& instance = scene.instanceArray.emplace_back();
    instance.type = type;
    instance.data.mesh.uri = uri;
    return &instance;
}

InstanceAsset* parse_mesh_instance(const JsonValue& object, SceneAsset& scene) {
    return parse_uri_instance(object, scene, EInstanceType::Mesh, "Mesh instance provided without an URI.");
}

InstanceAsset* parse_subscene_instance(const JsonValue& object, SceneAsset& scene) {
    return parse_uri_instance(object, scene, EInstanceType::SubScene, "SubScene instance provided without an URI.");
}

void parse_scene_instances(const JsonValue& array, SceneAsset& scene) {
    for (const JsonValue& element : array.GetArray()) {
        const char* text = nullptr;
        uint32_t length = 0;
        if (!json_get_member(element, "instance_type", text, length)) continue;
        InstanceAsset* instance = nullptr;
        switch (find_name(text, length, kInstanceTypes)) {
            case 0: {
                const char* primitive = nullptr;
                uint32_t primitiveLength = 0;
                if (!json_get_member(element, "primitive_type", primitive, primitiveLength)) break;
                const int32_t shape = find_name(primitive, primitiveLength, kPrimitiveTypes);
                if (shape < 0) break;
                instance = &add_scene_instance(scene, static_cast<EPrimitiveType>(shape));
                break;
            }
            case 1: instance = &parse_dynamic_mesh(element, scene); break;
            case 2: instance = parse_mesh_instance(element, scene); break;
            case 3: instance = parse_subscene_instance(element, scene); break;
            default: break;
        }
        if (instance) parse_instance_common(element, *instance);
    }
}

void parse_scene_cameras(const JsonValue& array, SceneAsset& scene) {
    for (const JsonValue& element : array.GetArray()) {
        CameraAsset& camera = scene.cameraArray.emplace_back();
        json_get_member(element, "uuid", camera.uuid);
        json_get_member(element, "position", camera.position);
        json_get_member(element, "rotation", camera.rotation);
        json_get_member(element, "resolution", camera.resolution);
        json_get_member(element, "near_plane", camera.nearPlane);
        json_get_member(element, "far_plane", camera.farPlane);
        json_get_member(element, "spp", camera.spp);
        json_get_member(element, "denoise", camera.denoise);
        const char* text = nullptr;
        uint32_t length = 0;
        if (json_get_member(element, "anti_aliasing", text, length)) {
            const int32_t mode = find_name(text, length, kAntiAliasing);
            camera.antiAliasing = mode > 0 ? static_cast<EAntiAliasing>(mode) : EAntiAliasing::Off;
        }
        get_interned(element, "camera_profile", camera.cameraProfileURI);
    }
}

void parse_scene_lights(const JsonValue& array, SceneAsset& scene) {
    for (const JsonValue& element : array.GetArray()) {
        const char* text = nullptr;
        uint32_t length = 0;
        if (!json_get_member(element, "type", text, length)) continue;
        LightAsset& light = scene.lightArray.emplace_back();
        switch (find_name(text, length, kLightTypes)) {
            case 0:
                light.type = ELightType::Directional;
                json_get_member(element, "direction", light.data.directional.direction);
                break;
            case 1:
                light.type = ELightType::Point;
                json_get_member(element, "position", light.data.point.position);
                json_get_member(element, "range", light.data.point.range);
                break;
            case 2:
                light.type = ELightType::Spot;
                json_get_member(element, "position", light.data.spot.position);
                json_get_member(element, "direction", light.data.spot.direction);
                json_get_member(element, "range", light.data.spot.range);
                json_get_member(element, "inner_cone_angle", light.data.spot.innerAngle);
                json_get_member(element, "outer_cone_angle", light.data.spot.outerAngle);
                break;
            case 3:
                light.type = ELightType::Area;
                json_get_member(element, "position", light.data.area.position);
                json_get_member(element, "rotation", light.data.area.rotation);
                json_get_member(element, "range", light.data.area.range);
                break;
            default: break;
        }
        json_get_member(element, "uuid", light.uuid);
        json_get_member(element, "color", light.color, kJsonColor);
        json_get_member(element, "intensity", light.intensity);
        json_get_member(element, "shadow", light.shadow);
        if (json_get_member(element, "unit", text, length)) {
            const int32_t unit = find_name(text, length, kLightUnits);
            if (unit >= 0) light.unit = static_cast<ELightUnit>(unit);
        }
    }
}

void parse_env_maps(const JsonValue& array, SceneAsset& scene) {
    for (const JsonValue& element : array.GetArray()) {
        EnvironmentMapAsset& envMap = scene.envMapArray.emplace_back();
        json_get_member(element, "uuid", envMap.uuid);
        json_get_member(element, "rotation", envMap.rotation);
        json_get_member(element, "multiplier", envMap.multiplier);
        json_get_member(element, "tint", envMap.tint);
        envMap.parallax = EEnvMapParallax::Off;
        if (const JsonValue* parallax = json_find_member(element, "parallax")) {
            if (parallax->IsString() && same(parallax->GetString(), parallax->GetStringLength(), "box")) {
                envMap.parallax = EEnvMapParallax::Box;
                json_get_member(element, "parallax_box_extent", envMap.parallax_box_extent);
                json_get_member(element, "parallax_box_capture_position", envMap.parallax_box_capture_origin);
                json_get_member(element, "parallax_box_world_position", envMap.parallax_box_world_position);
            } else if (!(parallax->IsString() && same(parallax->GetString(), parallax->GetStringLength(), "none"))) {
                QEL_LOG_WARNING(kSceneParserTag, "parse_env_maps: Unkown environment map type %s",
                                shown_text(*parallax));
            }
        }
        StringId texture = 0;
        get_interned(element, "texture", texture);
        envMap.texture = texture;
        if (const JsonValue* layout = json_find_member(element, "layout")) {
            const int32_t index =
                layout->IsString() ? find_name(layout->GetString(), layout->GetStringLength(), kEnvMapLayouts) : -1;
            if (index >= 0)
                envMap.layout = static_cast<EEnvMapLayout>(index);
            else
                QEL_LOG_WARNING(kSceneParserTag, "parse_env_maps: Unkown environment map layout %s",
                                shown_text(*layout));
        }
    }
}

void parse_scene_animation(const JsonValue& element, AnimationAsset& animation) {
    json_get_member(element, "uuid", animation.uuid);
    json_get_member(element, "target_uuid", animation.targetUUID);
    if (const JsonValue* type = json_find_member(element, "type")) {
        if (type->IsString() && same(type->GetString(), type->GetStringLength(), "transform"))
            animation.type = EAnimationType::Transform;
        else
            QEL_LOG_WARNING(kSceneParserTag, "parse_scene_animation: Unkown animation type %s", shown_text(*type));
    }
    const JsonValue* frames = json_find_member(element, "frame_array");
    if (!frames) return;
    if (!frames->IsArray()) {
        QEL_LOG_WARNING(kImporterTag, "animation frame_array field was not an array.");
        return;
    }
    animation.frameArray.resize(frames->Size());
    for (uint32_t j = 0; j < frames->Size(); ++j) {
        const JsonValue& source = (*frames)[j];
        FrameAsset& frame = animation.frameArray[j];
        json_get_member(source, "time_stamp", frame.timeStamp);
        json_get_member(source, "position", frame.transform.position);
        json_get_member(source, "rotation", frame.transform.rotation);
    }
}

void parse_scene_animations(const JsonValue& array, SceneAsset& scene) {
    scene.animationArray.resize(array.Size());
    for (uint32_t i = 0; i < array.Size(); ++i) parse_scene_animation(array[i], scene.animationArray[i]);
}

void parse_scene_light_field(const JsonValue& element, LightFieldAsset& field) {
    json_get_member(element, "uuid", field.uuid);
    if (const JsonValue* type = json_find_member(element, "type")) {
        const int32_t index =
            type->IsString() ? find_name(type->GetString(), type->GetStringLength(), kLightFieldTypes) : -1;
        if (index >= 0)
            field.type = static_cast<ELightFieldType>(index);
        else
            QEL_LOG_WARNING(kSceneParserTag, "parse_scene_light_field: Unkown light field type %s", shown_text(*type));
    }
    json_get_member(element, "position", field.position);
    json_get_member(element, "rotation", field.rotation);
    json_get_member(element, "scale", field.scale);
    json_get_member(element, "tint", field.tint);
    if (!get_interned(element, "uri", field.uri)) {
        QEL_LOG_WARNING(kParserTag, "Light field provided without an URI.");
        field.uri = 0;
    }
}

void parse_scene_light_fields(const JsonValue& array, SceneAsset& scene) {
    scene.lightFieldArray.resize(array.Size());
    for (uint32_t i = 0; i < array.Size(); ++i) parse_scene_light_field(array[i], scene.lightFieldArray[i]);
}

// The array under `key`, or null when it is absent or null; any other form is
// reported with `warning`.
const JsonValue* scene_array(const JsonValue& root, const char* key, const char* warning) {
    const JsonValue* value = json_find_member(root, key);
    if (!value || value->IsNull()) return nullptr;
    if (!value->IsArray()) {
        QEL_LOG_WARNING(kImporterTag, "%s", warning);
        return nullptr;
    }
    return value;
}

// ---- writing -------------------------------------------------------------------

void write_material_override(const MaterialAsset& material, JsonValue& object, JsonAllocator& allocator) {
    auto has = [&](EMaterialProperty bit) { return material.has_properties(bit); };
    if (has(EMaterialProperty::Opacity))
        json_add_member(object, "opacity_type", opacity_type_to_string(material.opacity), allocator);
    if (has(EMaterialProperty::Clipping))
        json_add_member(object, "cutoff", material.clipping == EMaterialClipping::On, allocator);
    if (has(EMaterialProperty::Sidedness))
        json_add_member(object, "double_sided", material.sidedness == EMaterialSidedness::Double, allocator);
    if (has(EMaterialProperty::NormalMode))
        json_add_member(object, "normal_mode", normal_mode_to_string(material.normalMode), allocator);
    if (has(EMaterialProperty::AlbedoColor)) {
        const float4& c = material.albedoColor;
        json_add_member(object, "albedo_color", float3(c.x, c.y, c.z), allocator);
        json_add_member(object, "opacity", c.w, allocator);
    }
    if (has(EMaterialProperty::Emission)) json_add_member(object, "emission", material.emission, allocator);
    if (has(EMaterialProperty::PerceptualRoughness))
        json_add_member(object, "perceptual_roughness", material.perceptualRoughness, allocator);
    if (has(EMaterialProperty::Metalness)) json_add_member(object, "metalness", material.metalness, allocator);
    if (has(EMaterialProperty::CutOffValue)) json_add_member(object, "cutoff_value", material.cutOff, allocator);
    if (has(EMaterialProperty::Anisotropy)) json_add_member(object, "anisotropy", material.anisotropy, allocator);
    if (has(EMaterialProperty::UVScale)) json_add_member(object, "uv_scale", material.uvScale, allocator);
    if (has(EMaterialProperty::AlbedoTexture))
        json_add_member(object, "albedo_texture", lookup_string(material.albedoTexture), allocator);
    if (has(EMaterialProperty::NormalTexture))
        json_add_member(object, "normal_texture", lookup_string(material.normalTexture), allocator);
    if (has(EMaterialProperty::ArmTexture))
        json_add_member(object, "arm_texture", lookup_string(material.armTexture), allocator);
    if (has(EMaterialProperty::EmissionTexture))
        json_add_member(object, "emission_texture", lookup_string(material.emissionTexture), allocator);
    if (has(EMaterialProperty::Sampler))
        json_add_member(object, "sampler", lookup_string(material.sampler), allocator);
}

void write_scene_instances(const SceneAsset& scene, JsonValue& array, JsonAllocator& allocator) {
    for (const InstanceAsset& instance : scene.instanceArray) {
        if (allocator.failed()) return;
        JsonValue object(rapidjson::kObjectType);
        json_add_member(object, "uuid", instance.uuid, allocator);
        json_add_member(object, "name", lookup_string(instance.name), allocator);
        json_add_member(object, "position", instance.position, allocator);
        json_add_member(object, "rotation", instance.rotation, allocator);
        json_add_member(object, "scale", instance.scale, allocator);
        json_add_member(object, "smooth", instance.smooth, allocator);
        json_add_member(object, "convert_axis", instance.convertAxis, allocator);
        json_add_member(object, "instance_type", instance_type_to_string(instance.type), allocator);
        switch (instance.type) {
            case EInstanceType::Primitive:
                json_add_member(object, "primitive_type", primitive_type_to_string(instance.data.primitive.type),
                                allocator);
                break;
            case EInstanceType::DynamicMesh:
                json_add_member(object, "num_vertices", instance.data.dynamicMesh.numVertices, allocator);
                json_add_member(object, "num_triangles", instance.data.dynamicMesh.numTriangles, allocator);
                if (instance.data.dynamicMesh.dynamicConnectivity)
                    json_add_member(object, "dynamic_connectivity", true, allocator);
                break;
            case EInstanceType::Mesh:
            case EInstanceType::SubScene:
                json_add_member(object, "uri", lookup_string(instance.data.mesh.uri), allocator);
                break;
        }
        JsonValue material(rapidjson::kObjectType);
        write_material_override(instance.matOverride, material, allocator);
        json_add_member(object, "material_override", material, allocator);
        array.PushBack(object, allocator);
    }
}

void write_scene_cameras(const SceneAsset& scene, JsonValue& array, JsonAllocator& allocator) {
    for (const CameraAsset& camera : scene.cameraArray) {
        if (allocator.failed()) return;
        JsonValue object(rapidjson::kObjectType);
        json_add_member(object, "uuid", camera.uuid, allocator);
        json_add_member(object, "position", camera.position, allocator);
        json_add_member(object, "rotation", camera.rotation, allocator);
        json_add_member(object, "resolution", camera.resolution, allocator);
        json_add_member(object, "near_plane", camera.nearPlane, allocator);
        json_add_member(object, "far_plane", camera.farPlane, allocator);
        json_add_member(object, "spp", camera.spp, allocator);
        json_add_member(object, "denoise", camera.denoise, allocator);
        json_add_member(object, "anti_aliasing", anti_aliasing_type_to_string(camera.antiAliasing), allocator);
        if (camera.cameraProfileURI != 0)
            json_add_member(object, "camera_profile", lookup_string(camera.cameraProfileURI), allocator);
        array.PushBack(object, allocator);
    }
}

void write_scene_lights(const SceneAsset& scene, JsonValue& array, JsonAllocator& allocator) {
    for (const LightAsset& light : scene.lightArray) {
        if (allocator.failed()) return;
        JsonValue object(rapidjson::kObjectType);
        json_add_member(object, "uuid", light.uuid, allocator);
        json_add_member(object, "color", light.color, allocator);
        json_add_member(object, "intensity", light.intensity, allocator);
        json_add_member(object, "shadow", light.shadow, allocator);
        json_add_member(object, "unit", light_units_type_to_string(light.unit), allocator);
        switch (light.type) {
            case ELightType::Directional:
                json_add_member(object, "type", "directional", allocator);
                json_add_member(object, "direction", light.data.directional.direction, allocator);
                break;
            case ELightType::Point:
                json_add_member(object, "type", "point", allocator);
                json_add_member(object, "position", light.data.point.position, allocator);
                json_add_member(object, "range", light.data.point.range, allocator);
                break;
            case ELightType::Spot:
                json_add_member(object, "type", "spot", allocator);
                json_add_member(object, "position", light.data.spot.position, allocator);
                json_add_member(object, "direction", light.data.spot.direction, allocator);
                json_add_member(object, "range", light.data.spot.range, allocator);
                json_add_member(object, "inner_cone_angle", light.data.spot.innerAngle, allocator);
                json_add_member(object, "outer_cone_angle", light.data.spot.outerAngle, allocator);
                break;
            case ELightType::Area:
                json_add_member(object, "type", "area", allocator);
                json_add_member(object, "position", light.data.area.position, allocator);
                json_add_member(object, "rotation", light.data.area.rotation, allocator);
                json_add_member(object, "range", light.data.area.range, allocator);
                break;
        }
        array.PushBack(object, allocator);
    }
}

void write_env_maps(const SceneAsset& scene, JsonValue& array, JsonAllocator& allocator) {
    for (const EnvironmentMapAsset& envMap : scene.envMapArray) {
        if (allocator.failed()) return;
        JsonValue object(rapidjson::kObjectType);
        json_add_member(object, "uuid", envMap.uuid, allocator);
        json_add_member(object, "rotation", envMap.rotation, allocator);
        json_add_member(object, "multiplier", envMap.multiplier, allocator);
        json_add_member(object, "tint", envMap.tint, allocator);
        const bool box = envMap.parallax == EEnvMapParallax::Box;
        json_add_member(object, "parallax", box ? "box" : "none", allocator);
        if (box) {
            json_add_member(object, "parallax_box_extent", envMap.parallax_box_extent, allocator);
            json_add_member(object, "parallax_box_capture_position", envMap.parallax_box_capture_origin, allocator);
            json_add_member(object, "parallax_box_world_position", envMap.parallax_box_world_position, allocator);
        }
        json_add_member(object, "texture", lookup_string(envMap.texture), allocator);
        const uint32_t layout = static_cast<uint32_t>(envMap.layout);
        if (layout < 5) json_add_member(object, "layout", kEnvMapLayouts[layout], allocator);
        array.PushBack(object, allocator);
    }
}

void write_scene_animations(const SceneAsset& scene, JsonValue& array, JsonAllocator& allocator) {
    for (const AnimationAsset& animation : scene.animationArray) {
        if (allocator.failed()) return;
        JsonValue object(rapidjson::kObjectType);
        json_add_member(object, "uuid", animation.uuid, allocator);
        json_add_member(object, "target_uuid", animation.targetUUID, allocator);
        if (animation.type == EAnimationType::Transform) json_add_member(object, "type", "transform", allocator);
        JsonValue frames(rapidjson::kArrayType);
        for (const FrameAsset& frame : animation.frameArray) {
            if (allocator.failed()) return;
            JsonValue frameObject(rapidjson::kObjectType);
            json_add_member(frameObject, "time_stamp", frame.timeStamp, allocator);
            json_add_member(frameObject, "position", frame.transform.position, allocator);
            json_add_member(frameObject, "rotation", frame.transform.rotation, allocator);
            frames.PushBack(frameObject, allocator);
        }
        json_add_member(object, "frame_array", frames, allocator);
        array.PushBack(object, allocator);
    }
}

void write_scene_light_fields(const SceneAsset& scene, JsonValue& array, JsonAllocator& allocator) {
    for (const LightFieldAsset& field : scene.lightFieldArray) {
        if (allocator.failed()) return;
        JsonValue object(rapidjson::kObjectType);
        json_add_member(object, "uuid", field.uuid, allocator);
        const uint32_t type = static_cast<uint32_t>(field.type);
        if (type < 2) json_add_member(object, "type", kLightFieldTypes[type], allocator);
        json_add_member(object, "uri", lookup_string(field.uri), allocator);
        json_add_member(object, "position", field.position, allocator);
        json_add_member(object, "rotation", field.rotation, allocator);
        json_add_member(object, "scale", field.scale, allocator);
        json_add_member(object, "tint", field.tint, allocator);
        array.PushBack(object, allocator);
    }
}

}  // namespace

bool parse_scene_json(const char* text, uint64_t length, SceneAsset& scene, Allocator* scratch) {
    JsonAllocator allocator(scratch);
    JsonDocument document(&allocator);
    if (!json_parse_object(document, text, length, kParseTag)) return false;
    if (const JsonValue* version = json_find_member(document, "version"); version && !version->IsNull()) {
        // Another version fails the read without a message.
        if (!version->IsUint() || version->GetUint() != 1) return false;
        scene.version = 1;
    }
    get_interned(document, "asset_root_path", scene.rootFolder);

    if (const JsonValue* a = scene_array(document, "instance_array", "instance_array field was not an array."))
        parse_scene_instances(*a, scene);
    if (const JsonValue* a = scene_array(document, "camera_array", "camera_entities field was not an array."))
        parse_scene_cameras(*a, scene);
    if (const JsonValue* a = scene_array(document, "light_array", "light_array field was not an array."))
        parse_scene_lights(*a, scene);
    if (const JsonValue* a =
            scene_array(document, "environment_map_array", "environment_map_array field was not an array."))
        parse_env_maps(*a, scene);
    if (const JsonValue* a = scene_array(document, "animation_array", "animation_array field was not an array."))
        parse_scene_animations(*a, scene);
    if (const JsonValue* a = scene_array(document, "light_field_array", "light_field_array field was not an array."))
        parse_scene_light_fields(*a, scene);
    return true;
}

bool import_scene_json(const char* text, uint64_t length, SceneAsset& scene) {
    LinearAllocatorScope scope;
    if (!scope.allocator()) {
        QEL_LOG_ERROR(kParseTag, "Cannot read a scene: the calling thread has no scratch allocator.");
        return false;
    }
    return parse_scene_json(text, length, scene, scope.allocator());
}

bool write_scene_json(const SceneAsset& scene, String& out, bool pretty) {
    LinearAllocatorScope scope;
    if (!scope.allocator()) {
        QEL_LOG_ERROR(kParseTag, "Cannot write a scene: the calling thread has no scratch allocator.");
        return false;
    }
    JsonAllocator allocator(scope.allocator());
    JsonDocument document(&allocator);
    document.SetObject();
    json_add_member(document, "version", 1u, allocator);
    json_add_member(document, "asset_root_path", lookup_string(scene.rootFolder), allocator);

    struct Section {
        const char* key;
        void (*write)(const SceneAsset&, JsonValue&, JsonAllocator&);
    };
    static const Section kSections[] = {
        {"instance_array", write_scene_instances},       {"camera_array", write_scene_cameras},
        {"light_array", write_scene_lights},             {"environment_map_array", write_env_maps},
        {"animation_array", write_scene_animations},     {"light_field_array", write_scene_light_fields},
    };
    for (const Section& section : kSections) {
        JsonValue array(rapidjson::kArrayType);
        section.write(scene, array, allocator);
        json_add_member(document, section.key, array, allocator);
        if (allocator.failed()) break;
    }
    if (allocator.failed()) {
        QEL_LOG_ERROR(kParseTag, "Cannot write the scene: %s", kJsonTooLargeText);
        return false;
    }
    return json_write(document, pretty, out, kParseTag);
}

bool write_scene_json_file(const SceneAsset& scene, const char* path, bool pretty) {
    return json_write_file(scene, write_scene_json, path, pretty, kParseTag);
}

}  // namespace qel

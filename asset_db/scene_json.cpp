/*
 * Reads a scene from JSON text into a SceneAsset's instance, camera, light, environment map,
 * animation and light field arrays, and writes a SceneAsset back out as JSON, either into a String
 * or streamed through an AtomicFileWriter. Reading parses the document with a scratch allocator
 * and interns every name and URI into the string cache. One NoRoom record is threaded through
 * every section, so the first failed allocation stops the later sections and becomes a single
 * out-of-memory error. Writing walks the same sections in the same order through a JsonTextWriter.
 * Instances that fit a fixed shape skip the per-member writer calls and are copied from
 * precomputed text pieces that give the same bytes as write_instance.
 */
#include "asset_db/scene_json.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include <rapidjson/internal/itoa.h>

#include "asset_db/atomic_file.h"
#include "asset_db/json.h"
#include "asset_db/json_text_writer.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/string_cache.h"

namespace qel {

namespace {

// Log tags. kParseTag is used for document parsing and for errors, kImporterTag for sections that
// are not arrays, kParserTag for missing URIs, and kSceneParserTag for unknown enum names.
constexpr const char* kParseTag = "SceneAsset";
constexpr const char* kImporterTag = "SceneAssetImporter";
constexpr const char* kParserTag = "SceneAssetParser:";
constexpr const char* kSceneParserTag = "SceneParser";

// Compares a length-delimited text with a NUL-terminated literal. The length test comes first, so
// memcmp never reads past either one: "box" (3 bytes) against "boxes" fails on length alone.
bool same(const char* text, uint32_t length, const char* literal) {
    return length == std::strlen(literal) && std::memcmp(text, literal, length) == 0;
}

// Index of `text` in `names`, or -1.
template <uint32_t N>
int32_t find_name(const char* text, uint32_t length, const char* const (&names)[N]) {
    // A linear search. Callers cast the index straight into an enum, so the order of each name
    // table must match the order of its enum.
    for (uint32_t i = 0; i < N; ++i)
        if (same(text, length, names[i])) return static_cast<int32_t>(i);
    return -1;
}

// The first thing the reader could not store; `what` stays null while it had room.
struct NoRoom {
    // Null until the first failure. Later failures are ignored, so the logged message names the
    // shortage that happened first.
    const char* what = nullptr;
    // The number of items that were needed: size()+1 for a failed append, or the whole JSON array
    // size for a failed resize.
    uint64_t count = 0;
    void note(const char* thing, uint64_t n) {
        if (what) return;
        what = thing;
        count = n;
    }
};

// A text interned; "" gives 0. False, noted, when the cache had no room for it.
bool intern_name(const char* text, uint32_t length, StringId& out, NoRoom& noRoom) {
    // An empty text maps to id 0 without touching the cache, so 0 also means "no name". A nonzero
    // length that returns 0 is taken to mean the cache was full.
    const StringId id = length ? intern_string(text, length) : 0;
    if (length && id == 0) {
        noRoom.note("bytes of a name", length);
        return false;
    }
    // On failure `out` keeps its previous value.
    out = id;
    return true;
}

// A string member interned; "" gives 0. False when the member is not a string,
// or could not be stored (noted).
bool get_interned(const JsonValue& object, const char* name, StringId& out, NoRoom& noRoom) {
    const char* text = nullptr;
    uint32_t length = 0;
    // Returns false without a note when the member is absent or not a string. Callers can tell
    // "missing" from "no room" by checking whether noRoom.what is still null.
    if (!json_get_member(object, name, text, length)) return false;
    return intern_name(text, length, out, noRoom);
}

// The text shown in a message about an unrecognised value.
const char* shown_text(const JsonValue& value) { return value.IsString() ? value.GetString() : "<not a string>"; }

// Name tables read by position: the index that find_name returns is the enum value. The writers of
// env map layout and light field type also index back into their tables.
const char* const kInstanceTypes[] = {"primitive", "dynamic_mesh", "mesh", "subscene"};
const char* const kPrimitiveTypes[] = {"plane", "sphere", "cylinder", "capsule", "box"};
const char* const kAntiAliasing[] = {"none", "fxaa", "smaa", "msaa_2x", "msaa_4x", "msaa_8x"};
const char* const kLightTypes[] = {"directional", "point", "spot", "area"};
const char* const kLightUnits[] = {"lux", "lumen", "candela", "nit", "ev100"};
const char* const kEnvMapLayouts[] = {"long_lat", "column", "row", "horizontal_cross", "vertical_cross"};
const char* const kLightFieldTypes[] = {"gaussian_field", "sparse_grid"};

// ---- reading -------------------------------------------------------------------

void parse_material_override(const JsonValue& object, MaterialAsset& material, NoRoom& noRoom) {
    // Resets the material first, so only the members present in this object set property bits.
    // Each bit set here is what write_material_override later checks before emitting that member.
    material = MaterialAsset();
    const char* text = nullptr;
    uint32_t length = 0;

    if (json_get_member(object, "opacity_type", text, length)) {
        // The opacity bit is set even for an unrecognised text, which leaves opacity at its reset
        // value.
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
    // Any text other than "none" or "mirror" gives Flip.
    if (json_get_member(object, "normal_mode", text, length)) {
        material.set_properties(EMaterialProperty::NormalMode);
        if (same(text, length, "none")) material.normalMode = ENormalMode::Off;
        else if (same(text, length, "mirror")) material.normalMode = ENormalMode::Mirror;
        else material.normalMode = ENormalMode::Flip;
    }
    // albedo_color and a separate opacity member fill one float4. write_material_override splits
    // it back into the same two members, with opacity taken from w.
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
    // Anisotropy also sets the Features bit and replaces the features value with Anisotropy alone.
    if (json_get_member(object, "anisotropy", material.anisotropy)) {
        material.set_properties(EMaterialProperty::Anisotropy);
        material.set_properties(EMaterialProperty::Features);
        material.features = EMaterialFeatures::Anisotropy;
    }
    if (json_get_member(object, "uv_scale", material.uvScale)) material.set_properties(EMaterialProperty::UVScale);
    if (get_interned(object, "albedo_texture", material.albedoTexture, noRoom))
        material.set_properties(EMaterialProperty::AlbedoTexture);
    if (get_interned(object, "normal_texture", material.normalTexture, noRoom))
        material.set_properties(EMaterialProperty::NormalTexture);
    if (get_interned(object, "arm_texture", material.armTexture, noRoom))
        material.set_properties(EMaterialProperty::ArmTexture);
    if (get_interned(object, "emission_texture", material.emissionTexture, noRoom))
        material.set_properties(EMaterialProperty::EmissionTexture);
    StringId sampler = 0;
    // The Sampler bit is set only when the member is a string that was interned.
    if (get_interned(object, "sampler", sampler, noRoom)) {
        material.sampler = sampler;
        material.set_properties(EMaterialProperty::Sampler);
    }
}

// The first occurrence of every member an instance element is read from,
// found in one pass over the element instead of one scan per key.
struct InstanceMembers {
    // A null pointer means the element had no member of that name, or was not an object.
    const JsonValue* uuid = nullptr;
    const JsonValue* name = nullptr;
    const JsonValue* position = nullptr;
    const JsonValue* rotation = nullptr;
    const JsonValue* scale = nullptr;
    const JsonValue* smooth = nullptr;
    const JsonValue* convertAxis = nullptr;
    const JsonValue* materialOverride = nullptr;
    const JsonValue* instanceType = nullptr;
    const JsonValue* primitiveType = nullptr;
    const JsonValue* numVertices = nullptr;
    const JsonValue* numTriangles = nullptr;
    const JsonValue* dynamicConnectivity = nullptr;
    const JsonValue* uri = nullptr;
};

// A non-object element leaves every slot null, so the caller skips it for lacking an
// instance_type.
void index_instance(const JsonValue& element, InstanceMembers& m) {
    if (!element.IsObject()) return;
    for (auto it = element.MemberBegin(); it != element.MemberEnd(); ++it) {
        const char* text = it->name.GetString();
        const uint32_t length = it->name.GetStringLength();
        // This lambda is used only inside the switch on length, so comparing `length` bytes
        // compares whole names. Names of equal length, such as uuid and name, are told apart by
        // the chained conditionals.
        const auto is = [&](const char* literal) { return std::memcmp(text, literal, length) == 0; };
        const JsonValue** slot = nullptr;
        switch (length) {
            case 3: slot = is("uri") ? &m.uri : nullptr; break;
            case 4: slot = is("uuid") ? &m.uuid : is("name") ? &m.name : nullptr; break;
            case 5: slot = is("scale") ? &m.scale : nullptr; break;
            case 6: slot = is("smooth") ? &m.smooth : nullptr; break;
            case 8: slot = is("position") ? &m.position : is("rotation") ? &m.rotation : nullptr; break;
            case 12: slot = is("convert_axis") ? &m.convertAxis : is("num_vertices") ? &m.numVertices : nullptr; break;
            case 13:
                slot = is("instance_type") ? &m.instanceType : is("num_triangles") ? &m.numTriangles : nullptr;
                break;
            case 14: slot = is("primitive_type") ? &m.primitiveType : nullptr; break;
            case 17: slot = is("material_override") ? &m.materialOverride : nullptr; break;
            case 20: slot = is("dynamic_connectivity") ? &m.dynamicConnectivity : nullptr; break;
            default: break;
        }
        // Only the first of duplicate keys is kept.
        if (slot && !*slot) *slot = &it->value;
    }
}

// A string value interned; "" gives 0. False when it is not a string, or could
// not be stored (noted).
bool get_interned(const JsonValue* value, StringId& out, NoRoom& noRoom) {
    const char* text = nullptr;
    uint32_t length = 0;
    if (!json_get_value(value, text, length)) return false;
    return intern_name(text, length, out, noRoom);
}

void parse_instance_common(const InstanceMembers& m, InstanceAsset& instance, NoRoom& noRoom) {
    json_get_value(m.uuid, instance.uuid);
    // name is always assigned. When the name is absent, not a string, or could not be stored, it
    // is set to 0.
    StringId name = 0;
    get_interned(m.name, name, noRoom);
    instance.name = name;
    json_get_value(m.position, instance.position);
    json_get_value(m.rotation, instance.rotation);
    json_get_value(m.scale, instance.scale);
    json_get_value(m.smooth, instance.smooth);
    json_get_value(m.convertAxis, instance.convertAxis);
    // An override that is not an object is ignored and leaves matOverride untouched.
    if (m.materialOverride && m.materialOverride->IsObject())
        parse_material_override(*m.materialOverride, instance.matOverride, noRoom);
}

// The new last instance; null, noted, when the array had no room for it.
InstanceAsset* add_instance(SceneAsset& scene, EInstanceType type, NoRoom& noRoom) {
    // emplace_back gives null when the array cannot grow. The note counts the element that would
    // have been number size()+1.
    InstanceAsset* instance = scene.instanceArray.emplace_back();
    if (!instance) {
        noRoom.note("instances", static_cast<uint64_t>(scene.instanceArray.size()) + 1u);
        return nullptr;
    }
    instance->type = type;
    return instance;
}

// A primitive instance whose shape is set only when the append succeeded.
InstanceAsset* add_scene_instance(SceneAsset& scene, EPrimitiveType primitive, NoRoom& noRoom) {
    InstanceAsset* instance = add_instance(scene, EInstanceType::Primitive, noRoom);
    if (instance) instance->data.primitive.type = primitive;
    return instance;
}

InstanceAsset* parse_dynamic_mesh(const InstanceMembers& m, SceneAsset& scene, NoRoom& noRoom) {
    InstanceAsset* instance = add_instance(scene, EInstanceType::DynamicMesh, noRoom);
    if (!instance) return nullptr;
    json_get_value(m.numVertices, instance->data.dynamicMesh.numVertices);
    json_get_value(m.numTriangles, instance->data.dynamicMesh.numTriangles);
    // Cleared before the read, so dynamicConnectivity is false unless the element supplies a
    // value.
    instance->data.dynamicMesh.dynamicConnectivity = false;
    json_get_value(m.dynamicConnectivity, instance->data.dynamicMesh.dynamicConnectivity);
    return instance;
}

InstanceAsset* parse_uri_instance(const InstanceMembers& m, SceneAsset& scene, EInstanceType type,
                                  const char* warning, NoRoom& noRoom) {
    StringId uri = 0;
    // The URI is interned before anything is appended, so an instance without a usable URI is
    // never added to the array.
    if (!get_interned(m.uri, uri, noRoom)) {
        // No warning when the failure was a full string cache; the caller reports that case as out
        // of memory instead.
        if (!noRoom.what) QEL_LOG_WARNING(kParserTag, "%s", warning);
        return nullptr;
    }
    InstanceAsset* instance = add_instance(scene, type, noRoom);
    if (instance) instance->data.mesh.uri = uri;
    return instance;
}

// Appends one instance for each element with a known instance_type. Elements whose instance_type
// or primitive_type is missing or unknown are skipped without a message.
void parse_scene_instances(const JsonValue& array, SceneAsset& scene, NoRoom& noRoom) {
    // Room for every element at once: growing a large array step by step
    // would hold two copies of it at the end. Only a hint: each element is
    // still added with its own checked growth.
    const uint64_t most = static_cast<uint64_t>(scene.instanceArray.size()) + array.Size();
    // Reserves only when the sum grows the array and still fits a 32-bit size. For example, 10
    // existing instances and 5 elements reserve 15, and the result of reserve is ignored.
    if (most > scene.instanceArray.size() && most <= 0xFFFFFFFFull)
        (void)scene.instanceArray.reserve(static_cast<uint32_t>(most));
    for (const JsonValue& element : array.GetArray()) {
        InstanceMembers m;
        index_instance(element, m);
        const char* text = nullptr;
        uint32_t length = 0;
        if (!json_get_value(m.instanceType, text, length)) continue;
        InstanceAsset* instance = nullptr;
        // The case numbers are indices into kInstanceTypes.
        switch (find_name(text, length, kInstanceTypes)) {
            case 0: {
                const char* primitive = nullptr;
                uint32_t primitiveLength = 0;
                if (!json_get_value(m.primitiveType, primitive, primitiveLength)) break;
                const int32_t shape = find_name(primitive, primitiveLength, kPrimitiveTypes);
                if (shape < 0) break;
                // shape is an index into kPrimitiveTypes, so it is cast straight to
                // EPrimitiveType.
                instance = add_scene_instance(scene, static_cast<EPrimitiveType>(shape), noRoom);
                break;
            }
            case 1: instance = parse_dynamic_mesh(m, scene, noRoom); break;
            case 2:
                instance = parse_uri_instance(m, scene, EInstanceType::Mesh, "Mesh instance provided without an URI.",
                                              noRoom);
                break;
            case 3:
                instance = parse_uri_instance(m, scene, EInstanceType::SubScene,
                                              "SubScene instance provided without an URI.", noRoom);
                break;
            default: break;
        }
        // The common members are read only for an instance that was actually appended.
        if (instance) parse_instance_common(m, *instance, noRoom);
        // Stops at the first shortage. The instances already added stay in the scene.
        if (noRoom.what) return;
    }
}

void parse_scene_cameras(const JsonValue& array, SceneAsset& scene, NoRoom& noRoom) {
    for (const JsonValue& element : array.GetArray()) {
        // A camera is appended for every element before any of its members is read.
        CameraAsset* added = scene.cameraArray.emplace_back();
        if (!added) {
            noRoom.note("cameras", static_cast<uint64_t>(scene.cameraArray.size()) + 1u);
            return;
        }
        CameraAsset& camera = *added;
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
            // Index 0 ("none") and unknown names both give Off. Any other index is cast to
            // EAntiAliasing.
            camera.antiAliasing = mode > 0 ? static_cast<EAntiAliasing>(mode) : EAntiAliasing::Off;
        }
        // The camera profile's result is not checked here; only a shortage, seen through noRoom,
        // stops the loop.
        get_interned(element, "camera_profile", camera.cameraProfileURI, noRoom);
        if (noRoom.what) return;
    }
}

void parse_scene_lights(const JsonValue& array, SceneAsset& scene, NoRoom& noRoom) {
    for (const JsonValue& element : array.GetArray()) {
        const char* text = nullptr;
        uint32_t length = 0;
        // Elements without a type string are skipped. text and length are reused below for the
        // unit.
        if (!json_get_member(element, "type", text, length)) continue;
        LightAsset* added = scene.lightArray.emplace_back();
        if (!added) {
            noRoom.note("lights", static_cast<uint64_t>(scene.lightArray.size()) + 1u);
            return;
        }
        LightAsset& light = *added;
        // An unknown type string still appends a light. That light keeps its previous type and
        // receives only the shared members below.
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
            // An unknown unit leaves the unit unchanged.
            if (unit >= 0) light.unit = static_cast<ELightUnit>(unit);
        }
    }
}

void parse_env_maps(const JsonValue& array, SceneAsset& scene, NoRoom& noRoom) {
    for (const JsonValue& element : array.GetArray()) {
        EnvironmentMapAsset* added = scene.envMapArray.emplace_back();
        if (!added) {
            noRoom.note("environment maps", static_cast<uint64_t>(scene.envMapArray.size()) + 1u);
            return;
        }
        EnvironmentMapAsset& envMap = *added;
        json_get_member(element, "uuid", envMap.uuid);
        json_get_member(element, "rotation", envMap.rotation);
        json_get_member(element, "multiplier", envMap.multiplier);
        json_get_member(element, "tint", envMap.tint);
        // Parallax starts as Off, so an absent or unrecognised value leaves it off. The box
        // members are read only for "box".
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
        get_interned(element, "texture", texture, noRoom);
        // texture is 0 when the member is absent or not a string.
        envMap.texture = texture;
        // An unknown or non-string layout keeps the existing layout and is warned about.
        if (const JsonValue* layout = json_find_member(element, "layout")) {
            const int32_t index =
                layout->IsString() ? find_name(layout->GetString(), layout->GetStringLength(), kEnvMapLayouts) : -1;
            if (index >= 0)
                envMap.layout = static_cast<EEnvMapLayout>(index);
            else
                QEL_LOG_WARNING(kSceneParserTag, "parse_env_maps: Unkown environment map layout %s",
                                shown_text(*layout));
        }
        if (noRoom.what) return;
    }
}

void parse_scene_animation(const JsonValue& element, AnimationAsset& animation, NoRoom& noRoom) {
    json_get_member(element, "uuid", animation.uuid);
    json_get_member(element, "target_uuid", animation.targetUUID);
    // Any type other than "transform" keeps the existing type.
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
    // The frame array is sized once to the JSON count. On failure no frames are read and the full
    // count is noted.
    if (!animation.frameArray.resize(frames->Size())) {
        noRoom.note("animation frames", frames->Size());
        return;
    }
    // JSON frames map one to one onto frameArray by index.
    for (uint32_t j = 0; j < frames->Size(); ++j) {
        const JsonValue& source = (*frames)[j];
        FrameAsset& frame = animation.frameArray[j];
        json_get_member(source, "time_stamp", frame.timeStamp);
        json_get_member(source, "position", frame.transform.position);
        json_get_member(source, "rotation", frame.transform.rotation);
    }
}

void parse_scene_animations(const JsonValue& array, SceneAsset& scene, NoRoom& noRoom) {
    // Sized to the whole JSON array up front. If a shortage stops the loop, the remaining
    // animations keep the state resize gave them.
    if (!scene.animationArray.resize(array.Size())) {
        noRoom.note("animations", array.Size());
        return;
    }
    for (uint32_t i = 0; i < array.Size() && !noRoom.what; ++i)
        parse_scene_animation(array[i], scene.animationArray[i], noRoom);
}

void parse_scene_light_field(const JsonValue& element, LightFieldAsset& field, NoRoom& noRoom) {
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
    // A missing or non-string uri logs a warning and clears uri, except when the string cache was
    // full.
    if (!get_interned(element, "uri", field.uri, noRoom) && !noRoom.what) {
        QEL_LOG_WARNING(kParserTag, "Light field provided without an URI.");
        field.uri = 0;
    }
}

void parse_scene_light_fields(const JsonValue& array, SceneAsset& scene, NoRoom& noRoom) {
    // Same up-front sizing and early stop as for animations.
    if (!scene.lightFieldArray.resize(array.Size())) {
        noRoom.note("light fields", array.Size());
        return;
    }
    for (uint32_t i = 0; i < array.Size() && !noRoom.what; ++i)
        parse_scene_light_field(array[i], scene.lightFieldArray[i], noRoom);
}

// The array under `key`, or null when it is absent or null; any other form is
// reported with `warning`.
const JsonValue* scene_array(const JsonValue& root, const char* key, const char* warning) {
    const JsonValue* value = json_find_member(root, key);
    // A null member counts as absent, so it gets no warning.
    if (!value || value->IsNull()) return nullptr;
    if (!value->IsArray()) {
        QEL_LOG_WARNING(kImporterTag, "%s", warning);
        return nullptr;
    }
    return value;
}

// ---- writing -------------------------------------------------------------------

// One member of each value form, in the writer's number and text forms.
template <uint32_t N, typename T>
void put(JsonTextWriter& w, const char (&name)[N], T value) {
    // The name must be a string literal; the array-reference parameter only binds to one.
    w.key(name);
    w.value(value);
}

// The more specialised overload for text, chosen for literals and for strings that have been
// looked up.
template <uint32_t N>
void put(JsonTextWriter& w, const char (&name)[N], const char* text) {
    w.key(name);
    w.value(text);
}

// Writes the values as one JSON array under `name`, in argument order.
template <uint32_t N, typename... F>
void put_numbers(JsonTextWriter& w, const char (&name)[N], F... values) {
    w.key(name);
    w.start_array();
    (w.value(values), ...);
    w.end_array();
}

template <uint32_t N>
void put(JsonTextWriter& w, const char (&name)[N], float2 v) {
    put_numbers(w, name, v.x, v.y);
}

template <uint32_t N>
void put(JsonTextWriter& w, const char (&name)[N], float3 v) {
    put_numbers(w, name, v.x, v.y, v.z);
}

template <uint32_t N>
void put(JsonTextWriter& w, const char (&name)[N], float4 v) {
    put_numbers(w, name, v.x, v.y, v.z, v.w);
}

// Quaternions are written as x, y, z, w, the same order as float4.
template <uint32_t N>
void put(JsonTextWriter& w, const char (&name)[N], quaternion v) {
    put_numbers(w, name, v.x, v.y, v.z, v.w);
}

template <uint32_t N>
void put(JsonTextWriter& w, const char (&name)[N], uint2 v) {
    put_numbers(w, name, v.x, v.y);
}

void write_material_override(const MaterialAsset& material, JsonTextWriter& w) {
    // Emits only members whose property bit is set, so an override read from JSON writes back just
    // the members it had.
    auto has = [&](EMaterialProperty bit) { return material.has_properties(bit); };
    if (has(EMaterialProperty::Opacity))
        put(w, "opacity_type", opacity_type_to_string(material.opacity));
    if (has(EMaterialProperty::Clipping))
        put(w, "cutoff", material.clipping == EMaterialClipping::On);
    if (has(EMaterialProperty::Sidedness))
        put(w, "double_sided", material.sidedness == EMaterialSidedness::Double);
    if (has(EMaterialProperty::NormalMode))
        put(w, "normal_mode", normal_mode_to_string(material.normalMode));
    // albedoColor is split into a three-number albedo_color and a separate opacity taken from w.
    if (has(EMaterialProperty::AlbedoColor)) {
        const float4& c = material.albedoColor;
        put(w, "albedo_color", float3(c.x, c.y, c.z));
        put(w, "opacity", c.w);
    }
    if (has(EMaterialProperty::Emission)) put(w, "emission", material.emission);
    if (has(EMaterialProperty::PerceptualRoughness))
        put(w, "perceptual_roughness", material.perceptualRoughness);
    if (has(EMaterialProperty::Metalness)) put(w, "metalness", material.metalness);
    if (has(EMaterialProperty::CutOffValue)) put(w, "cutoff_value", material.cutOff);
    if (has(EMaterialProperty::Anisotropy)) put(w, "anisotropy", material.anisotropy);
    if (has(EMaterialProperty::UVScale)) put(w, "uv_scale", material.uvScale);
    if (has(EMaterialProperty::AlbedoTexture))
        put(w, "albedo_texture", lookup_string(material.albedoTexture));
    if (has(EMaterialProperty::NormalTexture))
        put(w, "normal_texture", lookup_string(material.normalTexture));
    if (has(EMaterialProperty::ArmTexture))
        put(w, "arm_texture", lookup_string(material.armTexture));
    if (has(EMaterialProperty::EmissionTexture))
        put(w, "emission_texture", lookup_string(material.emissionTexture));
    if (has(EMaterialProperty::Sampler))
        put(w, "sampler", lookup_string(material.sampler));
}

// The general form, used for any instance the fixed layout does not cover. material_override is
// always written, as an empty object when no bits are set.
void write_instance(const InstanceAsset& instance, JsonTextWriter& w) {
    w.start_object();
    put(w, "uuid", instance.uuid);
    put(w, "name", lookup_string(instance.name));
    put(w, "position", instance.position);
    put(w, "rotation", instance.rotation);
    put(w, "scale", instance.scale);
    put(w, "smooth", instance.smooth);
    put(w, "convert_axis", instance.convertAxis);
    put(w, "instance_type", instance_type_to_string(instance.type));
    switch (instance.type) {
        case EInstanceType::Primitive:
            put(w, "primitive_type", primitive_type_to_string(instance.data.primitive.type));
            break;
        case EInstanceType::DynamicMesh:
            put(w, "num_vertices", instance.data.dynamicMesh.numVertices);
            put(w, "num_triangles", instance.data.dynamicMesh.numTriangles);
            // Written only when true; the reader treats an absent member as false.
            if (instance.data.dynamicMesh.dynamicConnectivity) put(w, "dynamic_connectivity", true);
            break;
        case EInstanceType::Mesh:
        case EInstanceType::SubScene:
            put(w, "uri", lookup_string(instance.data.mesh.uri));
            break;
    }
    w.key("material_override");
    w.start_object();
    write_material_override(instance.matOverride, w);
    w.end_object();
    w.end_object();
}

// The fixed text of an instance element at the writer's depth and layout:
// the common element is written as these pieces with its values between them,
// the same bytes as write_instance gives.
class InstanceLayout {
public:
    // Every piece is copied as kPiece bytes: room for that much is kept.
    static constexpr uint32_t kPiece = 64;
    // The pieces follow the element's member order. Next separates the numbers inside an array.
    enum Piece { Uuid, Name, Position, Next, Rotation, Scale, Smooth, ConvertAxis, InstanceType, PrimitiveType, Uri,
                 Tail, kCount };

    // Each piece is built once for the writer's depth. Member lines sit one level deeper than the
    // element's own line, and array items two levels deeper. A closing "]" goes on its own
    // member-level line at the start of the piece that follows the array.
    InstanceLayout(uint32_t depth, bool pretty) {
        // Member lines of the element, lines of its arrays, its own line.
        char member[kPiece], element[kPiece], own[kPiece];
        indent(member, depth + 1, pretty);
        indent(element, depth + 2, pretty);
        indent(own, depth, pretty);
        // Pretty output adds a space after the colon. At depth 2 with pretty on, the Uuid piece is
        // "{", a newline with 12 spaces, "\"uuid\"" and ": ", which is 22 bytes.
        const char* colon = pretty ? ": " : ":";
        set(Uuid, {"{", member, "\"uuid\"", colon});
        set(Name, {",", member, "\"name\"", colon});
        set(Position, {",", member, "\"position\"", colon, "[", element});
        set(Next, {",", element});
        set(Rotation, {member, "],", member, "\"rotation\"", colon, "[", element});
        set(Scale, {member, "],", member, "\"scale\"", colon, "[", element});
        set(Smooth, {member, "],", member, "\"smooth\"", colon});
        set(ConvertAxis, {",", member, "\"convert_axis\"", colon});
        set(InstanceType, {",", member, "\"instance_type\"", colon});
        set(PrimitiveType, {",", member, "\"primitive_type\"", colon});
        set(Uri, {",", member, "\"uri\"", colon});
        set(Tail, {",", member, "\"material_override\"", colon, "{}", own, "}"});
    }
    // False when a piece does not fit (a depth the scene writer never uses).
    bool usable() const { return mUsable; }

    // Always copies the full kPiece bytes but advances only by the piece's length. The destination
    // therefore needs kPiece bytes of room past each piece; the next copy overwrites the excess.
    char* put(char* out, Piece piece) const {
        std::memcpy(out, mText[piece], kPiece);
        return out + mLength[piece];
    }

private:
    // Pretty output gets a newline and four spaces per level, when that fits in kPiece along with
    // the terminator. Depth 3, for example, gives 13 characters.
    static void indent(char* out, uint32_t depth, bool pretty) {
        uint32_t n = 0;
        if (pretty && depth * 4 + 1 < kPiece) {
            out[n++] = '\n';
            for (uint32_t i = 0; i < depth * 4; ++i) out[n++] = ' ';
        }
        out[n] = '\0';
    }
    // Joins the parts without a terminator. A piece longer than kPiece marks the whole layout
    // unusable, and write_scene_instances then sends every element through write_instance.
    void set(Piece piece, std::initializer_list<const char*> parts) {
        uint32_t n = 0;
        char* text = mText[piece];
        // Zeroed first, so the full-width copies made by put() carry no uninitialised bytes past
        // the piece.
        std::memset(text, 0, kPiece);
        for (const char* part : parts) {
            const size_t length = std::strlen(part);
            if (n + length > kPiece) {
                mUsable = false;
                return;
            }
            std::memcpy(text + n, part, length);
            n += static_cast<uint32_t>(length);
        }
        mLength[piece] = n;
    }

    char mText[kCount][kPiece];
    // The byte count of each piece, which is how far put() advances the output pointer.
    uint32_t mLength[kCount] = {};
    bool mUsable = true;
};

// An element the layout covers: finite numbers, no material override, a type
// with a name or a URI.
bool fits_layout(const InstanceAsset& instance) {
    const bool typed = instance.type == EInstanceType::Primitive || instance.type == EInstanceType::Mesh ||
                       instance.type == EInstanceType::SubScene;
    if (instance.matOverride.properties != 0 || !typed) return false;
    const float values[] = {instance.position.x, instance.position.y, instance.position.z, instance.rotation.x,
                            instance.rotation.y, instance.rotation.z, instance.rotation.w, instance.scale.x,
                            instance.scale.y,    instance.scale.z};
    bool finite = true;
    for (float v : values) finite &= std::isfinite(v);
    return finite;
}

// Writes `first`, then each number with a Next piece between them. The array's closing bracket
// comes from the piece that follows. Three position numbers, for example, give Position, n0, Next,
// n1, Next, n2.
char* put_numbers(char* p, const InstanceLayout& layout, InstanceLayout::Piece first, const float* values,
                  uint32_t count) {
    p = layout.put(p, first);
    for (uint32_t i = 0; i < count; ++i) {
        if (i > 0) p = layout.put(p, InstanceLayout::Next);
        p = format_json_number(values[i], p);
    }
    return p;
}

// Names and URIs are looked up in batches, one lookup_strings call for each batch of up to 64
// instances. Each element is then either copied as layout pieces into raw writer space or written
// by write_instance.
void write_scene_instances(const SceneAsset& scene, JsonTextWriter& w) {
    const InstanceLayout layout(w.depth(), w.pretty());
    // Each entry is padded to 8 bytes, so either one can be copied as a fixed 8 bytes. The pointer
    // then advances by the real length: 4 for true, 5 for false.
    static const char kBool[2][8] = {"false", "true"};
    // Every piece, number and text of an element besides its strings, with the
    // slack of the fixed-size copies.
    constexpr uint64_t kElementRoom = 2048;
    // The names and URIs of a batch of elements are looked up together.
    constexpr uint32_t kBatch = 64;
    // Slots 2i and 2i+1 hold element i's name and URI. Types other than Mesh and SubScene pass 0
    // for the URI; a full batch uses 128 slots.
    StringId ids[2 * kBatch];
    const char* texts[2 * kBatch];
    uint32_t lengths[2 * kBatch];
    const uint32_t count = scene.instanceArray.size();
    for (uint32_t start = 0; start < count; start += kBatch) {
        // The last batch may be short: 150 instances give batches of 64, 64 and 22.
        const uint32_t n = count - start < kBatch ? count - start : kBatch;
        for (uint32_t i = 0; i < n; ++i) {
            const InstanceAsset& instance = scene.instanceArray[start + i];
            const bool named = instance.type == EInstanceType::Mesh || instance.type == EInstanceType::SubScene;
            ids[2 * i] = instance.name;
            ids[2 * i + 1] = named ? instance.data.mesh.uri : 0;
        }
        lookup_strings(ids, 2 * n, texts, lengths);
        for (uint32_t i = 0; i < n; ++i) {
            const InstanceAsset& instance = scene.instanceArray[start + i];
            // Checked for each element, so a failed writer stops the section at once.
            if (w.failed()) return;
            if (!layout.usable() || !fits_layout(instance)) {
                write_instance(instance, w);
                continue;
            }
            const uint32_t nameLength = lengths[2 * i], uriLength = lengths[2 * i + 1];
            w.begin_value();
            char* p = w.raw(kElementRoom + 6ull * (static_cast<uint64_t>(nameLength) + uriLength));
            if (!p) return;
            p = layout.put(p, InstanceLayout::Uuid);
            // rapidjson's u64toa writes the uuid as unsigned decimal and returns the end pointer.
            p = rapidjson::internal::u64toa(instance.uuid, p);
            p = layout.put(p, InstanceLayout::Name);
            p = format_json_string(texts[2 * i], nameLength, p);
            const float position[] = {instance.position.x, instance.position.y, instance.position.z};
            const float rotation[] = {instance.rotation.x, instance.rotation.y, instance.rotation.z,
                                      instance.rotation.w};
            const float scale[] = {instance.scale.x, instance.scale.y, instance.scale.z};
            p = put_numbers(p, layout, InstanceLayout::Position, position, 3);
            p = put_numbers(p, layout, InstanceLayout::Rotation, rotation, 4);
            p = put_numbers(p, layout, InstanceLayout::Scale, scale, 3);
            p = layout.put(p, InstanceLayout::Smooth);
            std::memcpy(p, kBool[instance.smooth], 8);
            p += instance.smooth ? 4 : 5;
            p = layout.put(p, InstanceLayout::ConvertAxis);
            std::memcpy(p, kBool[instance.convertAxis], 8);
            p += instance.convertAxis ? 4 : 5;
            p = layout.put(p, InstanceLayout::InstanceType);
            const char* type = instance_type_to_string(instance.type);
            p = format_json_string(type, static_cast<uint32_t>(std::strlen(type)), p);
            // Primitives carry primitive_type. Mesh and SubScene carry uri, since fits_layout
            // admits only these three types.
            if (instance.type == EInstanceType::Primitive) {
                p = layout.put(p, InstanceLayout::PrimitiveType);
                const char* shape = primitive_type_to_string(instance.data.primitive.type);
                p = format_json_string(shape, static_cast<uint32_t>(std::strlen(shape)), p);
            } else {
                p = layout.put(p, InstanceLayout::Uri);
                p = format_json_string(texts[2 * i + 1], uriLength, p);
            }
            // Tail closes the element with an empty material_override, which is correct because
            // fits_layout requires no override bits.
            p = layout.put(p, InstanceLayout::Tail);
            // The end pointer tells the writer how many of the reserved bytes were used.
            w.raw_end(p);
        }
    }
}

void write_scene_cameras(const SceneAsset& scene, JsonTextWriter& w) {
    for (const CameraAsset& camera : scene.cameraArray) {
        // Each section checks for a failed writer before every element and stops early.
        // write_scene_document then closes the array and stops.
        if (w.failed()) return;
        w.start_object();
        put(w, "uuid", camera.uuid);
        put(w, "position", camera.position);
        put(w, "rotation", camera.rotation);
        put(w, "resolution", camera.resolution);
        put(w, "near_plane", camera.nearPlane);
        put(w, "far_plane", camera.farPlane);
        put(w, "spp", camera.spp);
        put(w, "denoise", camera.denoise);
        put(w, "anti_aliasing", anti_aliasing_type_to_string(camera.antiAliasing));
        // A zero profile id means none was read, so the member is left out.
        if (camera.cameraProfileURI != 0)
            put(w, "camera_profile", lookup_string(camera.cameraProfileURI));
        w.end_object();
    }
}

void write_scene_lights(const SceneAsset& scene, JsonTextWriter& w) {
    for (const LightAsset& light : scene.lightArray) {
        if (w.failed()) return;
        w.start_object();
        put(w, "uuid", light.uuid);
        put(w, "color", light.color);
        put(w, "intensity", light.intensity);
        put(w, "shadow", light.shadow);
        // The unit name is written before the type-specific members. The reader looks members up
        // by name, so this order does not matter for reading.
        put(w, "unit", light_units_type_to_string(light.unit));
        switch (light.type) {
            case ELightType::Directional:
                put(w, "type", "directional");
                put(w, "direction", light.data.directional.direction);
                break;
            case ELightType::Point:
                put(w, "type", "point");
                put(w, "position", light.data.point.position);
                put(w, "range", light.data.point.range);
                break;
            case ELightType::Spot:
                put(w, "type", "spot");
                put(w, "position", light.data.spot.position);
                put(w, "direction", light.data.spot.direction);
                put(w, "range", light.data.spot.range);
                put(w, "inner_cone_angle", light.data.spot.innerAngle);
                put(w, "outer_cone_angle", light.data.spot.outerAngle);
                break;
            case ELightType::Area:
                put(w, "type", "area");
                put(w, "position", light.data.area.position);
                put(w, "rotation", light.data.area.rotation);
                put(w, "range", light.data.area.range);
                break;
        }
        w.end_object();
    }
}

void write_env_maps(const SceneAsset& scene, JsonTextWriter& w) {
    for (const EnvironmentMapAsset& envMap : scene.envMapArray) {
        if (w.failed()) return;
        w.start_object();
        put(w, "uuid", envMap.uuid);
        put(w, "rotation", envMap.rotation);
        put(w, "multiplier", envMap.multiplier);
        put(w, "tint", envMap.tint);
        const bool box = envMap.parallax == EEnvMapParallax::Box;
        // The box members are written only for box parallax, the same case in which the reader
        // reads them.
        put(w, "parallax", box ? "box" : "none");
        if (box) {
            put(w, "parallax_box_extent", envMap.parallax_box_extent);
            put(w, "parallax_box_capture_position", envMap.parallax_box_capture_origin);
            put(w, "parallax_box_world_position", envMap.parallax_box_world_position);
        }
        put(w, "texture", lookup_string(envMap.texture));
        const uint32_t layout = static_cast<uint32_t>(envMap.layout);
        // The layout is written only when its value indexes one of the five layout names;
        // otherwise the member is omitted.
        if (layout < 5) put(w, "layout", kEnvMapLayouts[layout]);
        w.end_object();
    }
}

void write_scene_animations(const SceneAsset& scene, JsonTextWriter& w) {
    for (const AnimationAsset& animation : scene.animationArray) {
        if (w.failed()) return;
        w.start_object();
        put(w, "uuid", animation.uuid);
        put(w, "target_uuid", animation.targetUUID);
        // Only the transform type has a name; other types leave the member out.
        if (animation.type == EAnimationType::Transform) put(w, "type", "transform");
        w.key("frame_array");
        w.start_array();
        for (const FrameAsset& frame : animation.frameArray) {
            // Also checked for each frame, since a single animation can hold many frames.
            if (w.failed()) return;
            w.start_object();
            put(w, "time_stamp", frame.timeStamp);
            put(w, "position", frame.transform.position);
            put(w, "rotation", frame.transform.rotation);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
}

void write_scene_light_fields(const SceneAsset& scene, JsonTextWriter& w) {
    for (const LightFieldAsset& field : scene.lightFieldArray) {
        if (w.failed()) return;
        w.start_object();
        put(w, "uuid", field.uuid);
        const uint32_t type = static_cast<uint32_t>(field.type);
        // type < 2 covers both light field type names in kLightFieldTypes.
        if (type < 2) put(w, "type", kLightFieldTypes[type]);
        put(w, "uri", lookup_string(field.uri));
        put(w, "position", field.position);
        put(w, "rotation", field.rotation);
        put(w, "scale", field.scale);
        put(w, "tint", field.tint);
        w.end_object();
    }
}

}  // namespace

// The document's allocations come from `scratch`, while interned names go to the string cache.
// Returns false on a parse failure, an unsupported version or a shortage; *outOfMemory is set true
// only for the last.
bool parse_scene_json(const char* text, uint64_t length, SceneAsset& scene, Allocator* scratch, bool* outOfMemory) {
    // Cleared first, so a false return before any shortage leaves it false.
    if (outOfMemory) *outOfMemory = false;
    JsonAllocator allocator(scratch);
    JsonDocument document(&allocator);
    if (!json_parse_object(document, text, length, kParseTag)) return false;
    // An absent or null version is accepted and leaves scene.version unchanged. Otherwise only the
    // unsigned number 1 is accepted.
    if (const JsonValue* version = json_find_member(document, "version"); version && !version->IsNull()) {
        // Another version fails the read without a message.
        if (!version->IsUint() || version->GetUint() != 1) return false;
        scene.version = 1;
    }
    NoRoom noRoom;
    // A missing root path leaves rootFolder as it was. A shortage here skips every section below.
    get_interned(document, "asset_root_path", scene.rootFolder, noRoom);

    // Each section only when the ones before it found room.
    if (const JsonValue* a = scene_array(document, "instance_array", "instance_array field was not an array.");
        a && !noRoom.what)
        parse_scene_instances(*a, scene, noRoom);
    if (const JsonValue* a = scene_array(document, "camera_array", "camera_entities field was not an array.");
        a && !noRoom.what)
        parse_scene_cameras(*a, scene, noRoom);
    if (const JsonValue* a = scene_array(document, "light_array", "light_array field was not an array.");
        a && !noRoom.what)
        parse_scene_lights(*a, scene, noRoom);
    if (const JsonValue* a =
            scene_array(document, "environment_map_array", "environment_map_array field was not an array.");
        a && !noRoom.what)
        parse_env_maps(*a, scene, noRoom);
    if (const JsonValue* a = scene_array(document, "animation_array", "animation_array field was not an array.");
        a && !noRoom.what)
        parse_scene_animations(*a, scene, noRoom);
    if (const JsonValue* a = scene_array(document, "light_field_array", "light_field_array field was not an array.");
        a && !noRoom.what)
        parse_scene_light_fields(*a, scene, noRoom);
    // A single error names the first shortage, such as 1025 instances or 300 animation frames.
    if (noRoom.what) {
        QEL_LOG_ERROR(kParseTag, "Out of memory while reading a scene: no room for %llu %s.",
                      static_cast<unsigned long long>(noRoom.count), noRoom.what);
        if (outOfMemory) *outOfMemory = true;
        return false;
    }
    return true;
}

// Wraps parse_scene_json with a scratch allocator taken from a LinearAllocatorScope. The scope is
// held for the whole parse.
bool import_scene_json(const char* text, uint64_t length, SceneAsset& scene, bool* outOfMemory) {
    if (outOfMemory) *outOfMemory = false;
    LinearAllocatorScope scope;
    if (!scope.allocator()) {
        QEL_LOG_ERROR(kParseTag, "Cannot read a scene: the calling thread has no scratch allocator.");
        return false;
    }
    return parse_scene_json(text, length, scene, scope.allocator(), outOfMemory);
}

namespace {

// Writes version 1, the root path, then every section as an array in the order the reader reads
// them. Each section is written even when empty.
void write_scene_document(const SceneAsset& scene, JsonTextWriter& w) {
    w.start_object();
    put(w, "version", 1u);
    put(w, "asset_root_path", lookup_string(scene.rootFolder));

    struct Section {
        const char* key;
        uint32_t length;
        void (*write)(const SceneAsset&, JsonTextWriter&);
    };
// sizeof on a literal counts the terminator, so subtracting 1 gives the text length, for example
// 14 for "instance_array".
#define QEL_SECTION(key, write) {key, sizeof(key) - 1, write}
    static const Section kSections[] = {
        QEL_SECTION("instance_array", write_scene_instances),  QEL_SECTION("camera_array", write_scene_cameras),
        QEL_SECTION("light_array", write_scene_lights),        QEL_SECTION("environment_map_array", write_env_maps),
        QEL_SECTION("animation_array", write_scene_animations), QEL_SECTION("light_field_array", write_scene_light_fields),
    };
#undef QEL_SECTION
    for (const Section& section : kSections) {
        w.key(section.key, section.length);
        w.start_array();
        section.write(scene, w);
        w.end_array();
        // Stops after the first failed section; the outer object is still closed.
        if (w.failed()) break;
    }
    w.end_object();
}

// Logs why the writer failed and keeps the reason for callers that pass it on.
void report_refusal(const JsonTextWriter& w) {
    // A refused number and any other failure are passed to set_json_write_failure with false and
    // true respectively as the first argument.
    if (w.refused_number()) {
        QEL_LOG_ERROR(kParseTag, "Refusing to write the JSON text: member \"%s\" holds a NaN or infinite number.",
                      w.bad_member());
        set_json_write_failure(false, "member \"%s\" holds a NaN or infinite number", w.bad_member());
    } else {
        QEL_LOG_ERROR(kParseTag, "Cannot write the scene: %s (%llu bytes written so far).", w.failure_text(),
                      static_cast<unsigned long long>(w.size()));
        set_json_write_failure(true, "%s", w.failure_text());
    }
}

// The sink for stream_to. `context` is the AtomicFileWriter registered with it, and a false return
// is how a failed file write reaches the writer.
bool to_file(void* context, const char* data, uint64_t size) {
    return static_cast<AtomicFileWriter*>(context)->write(data, size);
}

}  // namespace

bool write_scene_json(const SceneAsset& scene, String& out, bool pretty) {
    // Written straight from the records on the process allocator: a scene of
    // any size fits, whatever the thread's scratch memory holds.
    JsonTextWriter w(memory_globals::system_allocator(), pretty);
    // Expects about 800 bytes per instance in pretty form or 400 in compact form, plus 4096 for
    // the rest. 1000 compact instances, for example, expect 404096 bytes.
    w.expect(static_cast<uint64_t>(scene.instanceArray.size()) * (pretty ? 800u : 400u) + 4096u);
    write_scene_document(scene, w);
    // A failed take is reported the same way as a failed write.
    if (w.failed() || !w.take(out)) {
        report_refusal(w);
        return false;
    }
    return true;
}

bool write_scene_json_file(const SceneAsset& scene, const char* path, bool pretty) {
    // Clears any stored failure, so a caller never sees one left from an earlier write.
    set_json_write_failure(false, "%s", "");
    AtomicFileWriter file(path, kParseTag);
    // When begin fails, no writer is created and nothing is abandoned.
    if (!file.begin()) return false;
    // The text goes to the file a piece at a time: no copy of the whole of it.
    JsonTextWriter w(memory_globals::system_allocator(), pretty);
    // Text goes to the file through to_file with a piece size of 1 << 20 bytes (1 MiB).
    w.stream_to(to_file, &file, 1u << 20);
    write_scene_document(scene, w);
    if (!w.finish()) {
        // errno is saved before logging and abandon, which may change it, and restored so the
        // caller sees the value set by the failed write.
        const int error = errno;
        // A failed file write has logged already; a refused record has not.
        if (w.refused_number() || !w.sink_failed()) {
            report_refusal(w);
            QEL_LOG_ERROR(kParseTag, "The file %s was not written.", path);
        }
        // Every failure after a successful begin abandons the file instead of committing it.
        file.abandon();
        errno = error;
        return false;
    }
    // The result of commit is the function's result.
    return file.commit();
}

}  // namespace qel

// LightAsset: a light of one of four kinds. The kind-specific values overlay one
// another in one block; every kind-specific property checks `type` first.
#include <string>

#include <nanobind/nanobind.h>

#include "asset_db/scene_asset.h"
#include "python/sdk/bindings.h"
#include "python/sdk/property_helpers.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

// Binds LightAsset to Python. The common fields are plain read/write properties. Each
// kind-specific field goes through def_guarded with a light_is check, a not-of-type message and a
// docstring extended by guarded_doc. Because the kinds share one data block, a property of another
// kind than type fails its check instead of reading that kind's values. Spot has the most fields:
// position, range, direction and two cone angles.
template <ELightType K>
bool light_is(const LightAsset& light) {
    // Each instantiation bakes one kind into a plain function. &light_is<ELightType::Spot> can
    // therefore be passed as the predicate without a capturing lambda.
    return light.type == K;
}

constexpr const char* kNotDirectional = "LightAsset is not of type ELightType::Directional";
constexpr const char* kNotPoint = "LightAsset is not of type ELightType::Point";
constexpr const char* kNotSpot = "LightAsset is not of type ELightType::Spot";
constexpr const char* kNotArea = "LightAsset is not of type ELightType::Area";
// The leading space lets it follow the property sentence directly.
constexpr const char* kGuard = " Raises RuntimeError if the object's 'type' does not match this property.";

// Appends kGuard to the description. "Shape of the area light emitter." becomes that sentence
// followed by the RuntimeError note.
std::string guarded_doc(const char* text) { return std::string(text) + kGuard; }

}  // namespace

void bind_light_asset(nb::module_& m) {
    // Registers ELightType, ELightUnit and EAreaShape before the class whose fields hold them.
    bind_light_enums(m);

    nb::class_<LightAsset> cls(m, "LightAsset",
                               "A scene light. The active fields depend on 'type'; type-specific accessors raise "
                               "RuntimeError if used on the wrong type.");
    def_default_init(cls, "Construct a default-initialized light asset.");
    cls.def_rw("uuid", &LightAsset::uuid, "Unique identifier of the light asset.");
    // type is a plain field with no check. Setting it changes which guarded properties pass,
    // without resetting the data block.
    cls.def_rw("type", &LightAsset::type, "Kind of light; determines which type-specific accessors are valid.");
    cls.def_rw("color", &LightAsset::color, "Linear RGB color of the light.");
    // intensity is stored as given; unit only says how to read it.
    cls.def_rw("intensity", &LightAsset::intensity,
               "Intensity of the light, interpreted in the unit given by 'unit'.");
    cls.def_rw("unit", &LightAsset::unit, "Photometric unit used to interpret 'intensity'.");
    cls.def_rw("shadow", &LightAsset::shadow, "If True, this light casts shadows.");

    // Directional lights expose a direction only, with no position or range.
    def_guarded<float3>(
        cls, "directional_direction", &light_is<ELightType::Directional>, kNotDirectional,
        [](LightAsset& l) -> float3& { return l.data.directional.direction; },
        guarded_doc("World-space direction the directional light points along.").c_str());
    // Spot and point lights both have a position and a range, but these are separate properties
    // that each check their own kind. spot_range fails on a Point light even though point_range
    // would succeed.
    def_guarded<float3>(
        cls, "spot_position", &light_is<ELightType::Spot>, kNotSpot,
        [](LightAsset& l) -> float3& { return l.data.spot.position; },
        guarded_doc("World-space position of the spot light.").c_str());
    def_guarded<float>(
        cls, "spot_range", &light_is<ELightType::Spot>, kNotSpot, [](LightAsset& l) -> float& { return l.data.spot.range; },
        guarded_doc("Maximum distance over which the spot light affects geometry.").c_str());
    def_guarded<float3>(
        cls, "spot_direction", &light_is<ELightType::Spot>, kNotSpot,
        [](LightAsset& l) -> float3& { return l.data.spot.direction; },
        guarded_doc("World-space direction the spot light points along.").c_str());
    def_guarded<float>(
        cls, "spot_outerAngle", &light_is<ELightType::Spot>, kNotSpot,
        [](LightAsset& l) -> float& { return l.data.spot.outerAngle; },
        guarded_doc("Outer cone half-angle, in degrees.").c_str());
    def_guarded<float>(
        cls, "spot_innerAngle", &light_is<ELightType::Spot>, kNotSpot,
        [](LightAsset& l) -> float& { return l.data.spot.innerAngle; },
        guarded_doc("Inner cone half-angle, in degrees, where the light is at full intensity.").c_str());
    def_guarded<float3>(
        cls, "point_position", &light_is<ELightType::Point>, kNotPoint,
        [](LightAsset& l) -> float3& { return l.data.point.position; },
        guarded_doc("World-space position of the point light.").c_str());
    def_guarded<float>(
        cls, "point_range", &light_is<ELightType::Point>, kNotPoint,
        [](LightAsset& l) -> float& { return l.data.point.range; },
        guarded_doc("Maximum distance over which the point light affects geometry.").c_str());
    def_guarded<float3>(
        cls, "area_position", &light_is<ELightType::Area>, kNotArea,
        [](LightAsset& l) -> float3& { return l.data.area.position; },
        guarded_doc("World-space position of the area light.").c_str());
    // Area is the only kind with a rotation, stored as a quaternion.
    def_guarded<quaternion>(
        cls, "area_rotation", &light_is<ELightType::Area>, kNotArea,
        [](LightAsset& l) -> quaternion& { return l.data.area.rotation; },
        guarded_doc("World-space rotation of the area light.").c_str());
    def_guarded<float>(
        cls, "area_range", &light_is<ELightType::Area>, kNotArea,
        [](LightAsset& l) -> float& { return l.data.area.range; },
        guarded_doc("Maximum distance over which the area light affects geometry.").c_str());
    // The shape comes from EAreaShape, which is not exported, so Python writes EAreaShape.Disc and
    // so on.
    def_guarded<EAreaShape>(
        cls, "area_shape", &light_is<ELightType::Area>, kNotArea,
        [](LightAsset& l) -> EAreaShape& { return l.data.area.shape; },
        guarded_doc("Shape of the area light emitter.").c_str());
}

}  // namespace qel::sdk

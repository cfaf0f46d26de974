// The enumerations of the asset classes. Exported ones also place their members
// in the module; a later export of the same name replaces an earlier one.
#include <nanobind/nanobind.h>

#include "asset_db/camera_profile.h"
#include "asset_db/scene_asset.h"
#include "python/sdk/bindings.h"

namespace nb = nanobind;

namespace qel::sdk {

// Registers the asset enumerations with Python, one function per asset family. The camera profile,
// environment map, instance and light binders call their family's function before registering the
// asset class. Most enums call export_values, which also places each member name at module scope.
// Several names recur across enums, so the module-level binding of a name such as Off or
// Anisotropy is whichever enum exported it last in call order. Enums without export_values are
// reachable only through their class, as in ELightType.Spot. EMaterialProperty is the only flag
// enum, and its members combine bitwise.
void bind_material_enums(nb::module_& m) {
    // is_flag lets members combine with |, so a set of override bits such as Opacity | Metalness
    // is a single value. is_arithmetic lets values take part in integer arithmetic and
    // comparisons. Off stands for no bit set.
    nb::enum_<EMaterialProperty>(m, "EMaterialProperty",
                                 "Bit flags identifying which fields of a MaterialAsset are explicitly set. Used by "
                                 "MaterialAsset.matOverride to mark which overrides should be applied.",
                                 nb::is_flag(), nb::is_arithmetic())
        .value("Off", EMaterialProperty::Off, "No property is set.")
        .value("Opacity", EMaterialProperty::Opacity, "The 'opacity' field is set.")
        .value("Clipping", EMaterialProperty::Clipping, "The 'clipping' field is set.")
        .value("Sidedness", EMaterialProperty::Sidedness, "The 'sidedness' field is set.")
        .value("NormalMode", EMaterialProperty::NormalMode, "The 'normalMode' field is set.")
        .value("Features", EMaterialProperty::Features, "The 'features' field is set.")
        .value("AlbedoColor", EMaterialProperty::AlbedoColor, "The 'albedoColor' field is set.")
        .value("Emission", EMaterialProperty::Emission, "The 'emission' field is set.")
        .value("PerceptualRoughness", EMaterialProperty::PerceptualRoughness,
               "The 'perceptualRoughness' field is set.")
        .value("Metalness", EMaterialProperty::Metalness, "The 'metalness' field is set.")
        .value("CutOffValue", EMaterialProperty::CutOffValue, "The 'cutOff' field is set.")
        .value("Anisotropy", EMaterialProperty::Anisotropy, "The 'anisotropy' field is set.")
        .value("UVScale", EMaterialProperty::UVScale, "The 'uvScale' field is set.")
        .value("AlbedoTexture", EMaterialProperty::AlbedoTexture, "The 'albedoTexture' field is set.")
        .value("NormalTexture", EMaterialProperty::NormalTexture, "The 'normalTexture' field is set.")
        .value("ArmTexture", EMaterialProperty::ArmTexture, "The 'armTexture' field is set.")
        .value("EmissionTexture", EMaterialProperty::EmissionTexture, "The 'emissionTexture' field is set.")
        .value("Sampler", EMaterialProperty::Sampler, "The 'sampler' field is set.")
        .export_values();

    // Exports Anisotropy again. After this call the module-level Anisotropy is
    // EMaterialFeatures.Anisotropy, not the EMaterialProperty flag of the same name. Code that
    // needs the flag must write EMaterialProperty.Anisotropy.
    nb::enum_<EMaterialFeatures>(m, "EMaterialFeatures", "Optional shading feature set enabled on a material.")
        .value("Standard", EMaterialFeatures::Standard, "Standard PBR shading.")
        .value("Anisotropy", EMaterialFeatures::Anisotropy, "Standard PBR with anisotropic specular highlights.")
        .export_values();

    nb::enum_<EMaterialOpacity>(m, "EMaterialOpacity", "Opacity mode used by a material.")
        .value("Opaque", EMaterialOpacity::Opaque, "Fully opaque surface.")
        .value("Transparent", EMaterialOpacity::Transparent, "Alpha-blended transparent surface.")
        .export_values();

    // Its Off replaces EMaterialProperty.Off at module scope.
    nb::enum_<EMaterialClipping>(m, "EMaterialClipping", "Alpha clipping mode used by a material.")
        .value("Off", EMaterialClipping::Off, "No alpha clipping.")
        .value("On", EMaterialClipping::On, "Alpha test against 'cutOff'.")
        .export_values();

    nb::enum_<EMaterialSidedness>(m, "EMaterialSidedness", "Face culling mode used by a material.")
        .value("Single", EMaterialSidedness::Single, "Render front faces only (back-face culling).")
        .value("Double", EMaterialSidedness::Double, "Render both front and back faces.")
        .export_values();

    // This is the third Off exported in this function. Once the function returns, the module-level
    // Off names ENormalMode.Off until a later export replaces it.
    nb::enum_<ENormalMode>(m, "ENormalMode",
                           "How shading normals on back faces are derived from the front-face normal.")
        .value("Flip", ENormalMode::Flip, "Flip the normal on back faces.")
        .value("Mirror", ENormalMode::Mirror, "Mirror the normal across the geometric normal on back faces.")
        .value("Off", ENormalMode::Off, "Do not modify the normal on back faces.")
        .export_values();
}

// Binds the instance enums. Only EInstanceType exports its members.
void bind_instance_enums(nb::module_& m) {
    // InstanceAsset.type holds one of these four values. The instance binder tests for Primitive
    // and DynamicMesh before touching the matching union member.
    nb::enum_<EInstanceType>(m, "EInstanceType",
                             "Kind of instance, which selects the active type-specific fields on InstanceAsset.")
        .value("Primitive", EInstanceType::Primitive, "Built-in analytic primitive (sphere, box, ...).")
        .value("DynamicMesh", EInstanceType::DynamicMesh,
               "Mesh whose vertex/index buffers are streamed in at runtime.")
        .value("Mesh", EInstanceType::Mesh, "Mesh loaded from a file referenced by 'mesh_uri'.")
        .value("SubScene", EInstanceType::SubScene, "Reference to another scene file via 'subscene_uri'.")
        .export_values();

    // Not exported, so Plane, Sphere, Box and the rest stay out of module scope. They cannot clash
    // with EAreaShape.Sphere or EEnvMapParallax.Box and are written as EPrimitiveType.Box.
    nb::enum_<EPrimitiveType>(m, "EPrimitiveType", "Built-in analytic primitive type.")
        .value("Plane", EPrimitiveType::Plane, "Unit plane primitive.")
        .value("Sphere", EPrimitiveType::Sphere, "Unit sphere primitive.")
        .value("Cylinder", EPrimitiveType::Cylinder, "Unit cylinder primitive.")
        .value("Capsule", EPrimitiveType::Capsule, "Unit capsule primitive.")
        .value("Box", EPrimitiveType::Box, "Unit box primitive.");
}

// Called by the camera profile binder before it registers ColorManagementData, whose toneMapper
// field holds this type.
void bind_camera_profile_enums(nb::module_& m) {
    // Exports Off again. The module-level Off then follows whichever of this enum, the material
    // enums and EAntiAliasing was bound last.
    nb::enum_<EToneMapper>(m, "EToneMapper", "Tone mapping operator applied to the final image.")
        .value("Off", EToneMapper::Off, "No tone mapping; output is linear HDR.")
        .value("Reinhard", EToneMapper::Reinhard, "Reinhard tone mapping operator.")
        .value("Neutral", EToneMapper::Neutral, "Neutral tone mapping operator (Frostbite Neutral).")
        .value("ACES_1_3", EToneMapper::ACES_1_3, "ACES 1.3 tone mapping operator.")
        .value("LUT", EToneMapper::LUT, "Use a Look Up Table for tone mapping and grading.")
        .export_values();
}

// Binds only EAntiAliasing. Its Off, FXAA and SMAA are exported to module scope like the other
// exported enums.
void bind_camera_enums(nb::module_& m) {
    // The record also holds the multisampling values 3 to 5, which have no member.
    nb::enum_<EAntiAliasing>(m, "EAntiAliasing", "Post-process anti-aliasing technique.")
        .value("Off", EAntiAliasing::Off, "Anti-aliasing disabled.")
        .value("FXAA", EAntiAliasing::FXAA, "Fast Approximate Anti-Aliasing.")
        .value("SMAA", EAntiAliasing::SMAA, "Subpixel Morphological Anti-Aliasing.")
        .export_values();
}

// None of the three light enums export their members, so Python uses them as ELightType.Point,
// ELightUnit.Lux and so on.
void bind_light_enums(nb::module_& m) {
    // LightAsset.type holds one of these values. The light binder tests it before every
    // kind-specific field.
    nb::enum_<ELightType>(m, "ELightType", "Kind of light source.")
        .value("Directional", ELightType::Directional, "Infinite directional light (e.g. sun).")
        .value("Point", ELightType::Point, "Omnidirectional point light.")
        .value("Spot", ELightType::Spot, "Spot light with inner/outer cone angles.")
        .value("Area", ELightType::Area, "Area light with a shape and finite extent.");

    // Selects how LightAsset.intensity is read. The stored intensity is not converted when the
    // unit changes.
    nb::enum_<ELightUnit>(m, "ELightUnit", "Photometric unit used to interpret the light intensity.")
        .value("Lux", ELightUnit::Lux, "Illuminance, lumens per square meter.")
        .value("Lumen", ELightUnit::Lumen, "Luminous flux.")
        .value("Candela", ELightUnit::Candela, "Luminous intensity.")
        .value("Nit", ELightUnit::Nit, "Luminance, candela per square meter.")
        .value("EV100", ELightUnit::EV100, "Exposure value at ISO 100.");

    // Stored in the area light's data block and reached through the guarded area_shape property.
    nb::enum_<EAreaShape>(m, "EAreaShape", "Shape of an area light.")
        .value("Rectangle", EAreaShape::Rectangle, "Rectangular emitter.")
        .value("Sphere", EAreaShape::Sphere, "Spherical emitter.")
        .value("Tube", EAreaShape::Tube, "Tube/capsule emitter.")
        .value("Disc", EAreaShape::Disc, "Disc emitter.");
}

// Called by the environment map binder before it registers the class whose layout and parallax
// fields hold these types.
void bind_environment_map_enums(nb::module_& m) {
    // Not exported, so members are written as EEnvMapLayout.LongLat and so on.
    nb::enum_<EEnvMapLayout>(m, "EEnvMapLayout", "Pixel layout used by an environment map texture.")
        .value("LongLat", EEnvMapLayout::LongLat, "Equirectangular (longitude/latitude) panorama.")
        .value("Column", EEnvMapLayout::Column, "Vertical strip of cube faces.")
        .value("Row", EEnvMapLayout::Row, "Horizontal strip of cube faces.")
        .value("HorizontalCross", EEnvMapLayout::HorizontalCross, "Horizontal cube cross layout.")
        .value("VerticalCross", EEnvMapLayout::VerticalCross, "Vertical cube cross layout.");

    // Box is the only value under which the environment map's parallax_box_* properties pass their
    // check.
    nb::enum_<EEnvMapParallax>(m, "EEnvMapParallax",
                               "Parallax correction model applied when sampling an environment map.")
        .value("Off", EEnvMapParallax::Off, "Sample the environment at infinite distance, no parallax correction.")
        .value("Box", EEnvMapParallax::Box,
               "Reproject the sample onto a box proxy, which makes the 'parallax_box_*' properties available.");
}

// Holds a single member, Transform, and does not export it.
void bind_animation_enums(nb::module_& m) {
    nb::enum_<EAnimationType>(m, "EAnimationType", "Kind of property animated by an AnimationAsset.")
        .value("Transform", EAnimationType::Transform,
               "Animates the world-space transform (position and rotation) of the target.");
}

// Not exported, which keeps its members out of module scope.
void bind_light_field_enums(nb::module_& m) {
    // SparseGrid is declared first, so Python lists it first.
    nb::enum_<ELightFieldType>(m, "ELightFieldType", "Representation used by a LightFieldAsset.")
        .value("SparseGrid", ELightFieldType::SparseGrid, "Volumetric sparse-grid radiance field.")
        .value("GaussianField", ELightFieldType::GaussianField, "Gaussian splat / 3DGS radiance field.");
}

}  // namespace qel::sdk

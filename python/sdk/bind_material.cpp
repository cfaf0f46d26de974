// MaterialAsset: a whole material whose `properties` mask says which fields
// count when it serves as an instance's override.
#include <nanobind/nanobind.h>

#include "asset_db/scene_asset.h"
#include "python/sdk/bindings.h"
#include "python/sdk/property_helpers.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace qel::sdk {

namespace {

// The SDK's default material: the record's defaults with no sampler.
void init_material(MaterialAsset* self) {
    // The sampler must be written after construct_zeroed, because construct_zeroed sets every
    // field of the record and would overwrite an earlier assignment.
    construct_zeroed(self);
    self->sampler = 0;
}

}  // namespace

// Binds the material enums first, so EMaterialProperty exists for the flag methods. Then it
// registers the class with the custom constructor, the three bit helpers on `properties`, the
// plain fields, and the texture and sampler paths through def_text.
void bind_material_asset(nb::module_& m) {
    bind_material_enums(m);

    nb::class_<MaterialAsset> cls(m, "MaterialAsset",
                                  "A physically-based material description. When used as 'InstanceAsset.matOverride', "
                                  "only the fields whose 'EMaterialProperty' bit is set are applied.");
    // Binding the free function as `__init__` lets nanobind pass uninitialised storage as `self`,
    // which init_material fills in place.
    cls.def("__init__", &init_material, "Construct a default-initialized material asset.");
    // ORs the flag's bits into the mask, so setting a flag twice changes nothing. For example,
    // properties 0b0101 with flag 0b0010 gives 0b0111.
    cls.def(
        "set_properties",
        [](MaterialAsset& material, EMaterialProperty flag) { material.properties |= static_cast<uint32_t>(flag); },
        "flag"_a, "Enable the given EMaterialProperty flag in 'properties'.");
    // ANDs the mask with the flag's complement, so clearing a flag that is not set leaves the mask
    // unchanged. For example, 0b0111 with flag 0b0010 gives 0b0101.
    cls.def(
        "clear_properties",
        [](MaterialAsset& material, EMaterialProperty flag) { material.properties &= ~static_cast<uint32_t>(flag); },
        "flag"_a, "Disable the given EMaterialProperty flag in 'properties'.");
    cls.def(
        "has_properties",
        [](const MaterialAsset& material, EMaterialProperty flag) {
            // Tests for any overlap rather than for all bits. A flag value holding several bits
            // reports True when just one of them is set: properties 0b0100 against flag 0b0110
            // gives True.
            return (material.properties & static_cast<uint32_t>(flag)) != 0;
        },
        "flag"_a, "Return True if the given EMaterialProperty flag is set in 'properties'.");

    // Assigning one of these fields does not touch `properties`. For the value to count in an
    // instance override, its EMaterialProperty bit must also be set with set_properties.
    cls.def_rw("opacity", &MaterialAsset::opacity, "Opacity mode (opaque or transparent).");
    cls.def_rw("clipping", &MaterialAsset::clipping, "Alpha clipping mode.");
    cls.def_rw("sidedness", &MaterialAsset::sidedness, "Face culling mode.");
    cls.def_rw("normalMode", &MaterialAsset::normalMode, "Back-face normal handling mode.");
    cls.def_rw("features", &MaterialAsset::features, "Optional shading feature set (e.g. anisotropy).");
    cls.def_rw("albedoColor", &MaterialAsset::albedoColor, "Linear RGBA base color factor.");
    cls.def_rw("emission", &MaterialAsset::emission, "Linear RGB emissive radiance factor.");
    cls.def_rw("perceptualRoughness", &MaterialAsset::perceptualRoughness, "Perceptual roughness in [0, 1].");
    cls.def_rw("metalness", &MaterialAsset::metalness, "Metalness in [0, 1].");
    cls.def_rw("cutOff", &MaterialAsset::cutOff, "Alpha cutoff threshold used when clipping is enabled.");
    cls.def_rw("anisotropy", &MaterialAsset::anisotropy,
               "Anisotropy factor in [-1, 1] when the Anisotropy feature is enabled.");
    cls.def_rw("uvScale", &MaterialAsset::uvScale, "Per-channel UV scale applied to textures.");
    def_text(cls, "albedoTexture", [](MaterialAsset& o) -> StringId& { return o.albedoTexture; },
             "Path to the albedo (base color) texture.");
    def_text(cls, "armTexture", [](MaterialAsset& o) -> StringId& { return o.armTexture; },
             "Path to the packed AO/roughness/metalness texture.");
    def_text(cls, "normalTexture", [](MaterialAsset& o) -> StringId& { return o.normalTexture; },
             "Path to the tangent-space normal texture.");
    def_text(cls, "emissionTexture", [](MaterialAsset& o) -> StringId& { return o.emissionTexture; },
             "Path to the emission texture.");
    // The sampler is stored as a StringId like the texture paths. The format described in the
    // docstring is documentation only, because this binding does not parse or check the text.
    def_text(cls, "sampler", [](MaterialAsset& o) -> StringId& { return o.sampler; },
             "String describing the sampler state. The string is using this format: '<filter>_<mode>', where "
             "<filter> is one of ['linear', 'point'/'nearest', 'aniso4', 'aniso8', 'aniso16'] and <mode> is one of "
             "['clamp', 'wrap'/'repeat', 'mirror', 'mirror-once', 'border']. For example, 'linear_wrap' or "
             "'aniso16_mirror'. The special value 'default_sampler' can be used to request the default sampler "
             "state (linear_wrap).");
}

}  // namespace qel::sdk

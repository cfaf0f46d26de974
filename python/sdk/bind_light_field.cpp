// LightFieldAsset: a captured radiance field placed in the scene.
#include <nanobind/nanobind.h>

#include "asset_db/scene_asset.h"
#include "python/sdk/bindings.h"
#include "python/sdk/property_helpers.h"

namespace nb = nanobind;

namespace qel::sdk {

// Registers the light field enums first and then the LightFieldAsset class, so the enum types
// exist by the time the class fields that use them are bound.
void bind_light_field_asset(nb::module_& m) {
    bind_light_field_enums(m);

    nb::class_<LightFieldAsset> cls(m, "LightFieldAsset", "A captured radiance field placed in the scene.");
    def_default_init(cls, "Construct a default-initialized light field asset.");
    cls.def_rw("uuid", &LightFieldAsset::uuid, "Unique identifier of the light field asset.");
    cls.def_rw("type", &LightFieldAsset::type, "Underlying representation of the light field.");
    cls.def_rw("position", &LightFieldAsset::position, "World-space position of the light field.");
    cls.def_rw("rotation", &LightFieldAsset::rotation, "World-space rotation of the light field.");
    cls.def_rw("scale", &LightFieldAsset::scale, "World-space scale of the light field.");
    cls.def_rw("tint", &LightFieldAsset::tint, "RGB tint multiplied with the light field radiance.");
    // The accessor hands def_text a reference into the record, so one lambda serves both for
    // reading the StringId and for assigning a new one in place.
    def_text(cls, "uri", [](LightFieldAsset& o) -> StringId& { return o.uri; }, "Path to the light field data file.");
}

}  // namespace qel::sdk

// EnvironmentMapAsset: image-based lighting from infinitely far away, with an
// optional box proxy whose three vectors are reachable only under Box parallax.
#include <string>

#include <nanobind/nanobind.h>

#include "asset_db/scene_asset.h"
#include "python/sdk/bindings.h"
#include "python/sdk/property_helpers.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

// Binds EnvironmentMapAsset to Python with plain read/write fields for the map's settings. Three
// box-proxy vectors go to def_guarded together with the is_box check and the kNotBox message. The
// parallax enums are registered first, and the texture path goes through def_text as a StringId
// reference.
constexpr const char* kNotBox = "EnvironmentMapAsset is not of type EEnvMapParallax::Box";

// Tests parallax, as the asset has no type field. Setting parallax to Off keeps the three box
// vectors stored but makes their properties fail the check; switching back to Box exposes the old
// values again.
bool is_box(const EnvironmentMapAsset& map) { return map.parallax == EEnvMapParallax::Box; }

}  // namespace

void bind_environment_map_asset(nb::module_& m) {
    // Registers EEnvMapLayout and EEnvMapParallax before the class whose fields hold them.
    bind_environment_map_enums(m);

    nb::class_<EnvironmentMapAsset> cls(m, "EnvironmentMapAsset",
                                        "Image-based environment map providing infinite-distance lighting.");
    def_default_init(cls, "Construct a default-initialized environment map asset.");
    cls.def_rw("uuid", &EnvironmentMapAsset::uuid, "Unique identifier of the environment map asset.");
    cls.def_rw("layout", &EnvironmentMapAsset::layout, "Pixel layout of the source texture.");
    cls.def_rw("multiplier", &EnvironmentMapAsset::multiplier,
               "Scalar multiplier applied to the environment radiance.");
    cls.def_rw("tint", &EnvironmentMapAsset::tint, "RGB tint multiplied with the environment radiance.");
    cls.def_rw("rotation", &EnvironmentMapAsset::rotation, "Rotation around the world up axis, in degrees.");
    cls.def_rw("parallax", &EnvironmentMapAsset::parallax, "Parallax mode of the environment map.");
    // The accessor returns a reference into the asset, so once the check passes, reads and writes
    // act on the stored vector.
    def_guarded<float3>(
        cls, "parallax_box_extent", &is_box, kNotBox,
        [](EnvironmentMapAsset& e) -> float3& { return e.parallax_box_extent; },
        "Extent of the parallax correction box, in world units. Raises RuntimeError if the object's 'type' does "
        "not match this property.");
    def_guarded<float3>(
        cls, "parallax_box_capture_origin", &is_box, kNotBox,
        [](EnvironmentMapAsset& e) -> float3& { return e.parallax_box_capture_origin; },
        "Local-space position from which the environment map was captured. Raises RuntimeError if the object's "
        "'type' does not match this property.");
    def_guarded<float3>(
        cls, "parallax_box_world_position", &is_box, kNotBox,
        [](EnvironmentMapAsset& e) -> float3& { return e.parallax_box_world_position; },
        "World-space center of the parallax correction box. Raises RuntimeError if the object's 'type' does not "
        "match this property.");
    def_text(cls, "texture", [](EnvironmentMapAsset& o) -> StringId& { return o.texture; },
             "Path to the environment map texture file.");
}

}  // namespace qel::sdk

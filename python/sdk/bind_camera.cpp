// CameraAsset: one camera of a scene, referencing its camera profile by URI.
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "asset_db/scene_asset.h"
#include "python/sdk/bindings.h"
#include "python/sdk/property_helpers.h"
#include "python/sdk/text_format.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

// Registers CameraAsset with read-write fields, a default constructor, a text property for the
// camera profile URI and a __repr__. camera_repr builds that representation field by field: floats
// go through general_text, integers through std::to_string, the denoise flag is spelled True or
// False, the anti-aliasing type uses its string conversion, and the profile URI goes through
// display_text.
std::string camera_repr(const CameraAsset& camera) {
    const float3& p = camera.position;
    const quaternion& q = camera.rotation;
    std::string text = "CameraAsset(uuid=" + std::to_string(camera.uuid);
    text += ", position=(" + general_text(p.x) + ", " + general_text(p.y) + ", " + general_text(p.z) + ")";
    text += ", rotation=(" + general_text(q.x) + ", " + general_text(q.y) + ", " + general_text(q.z) + ", " +
            general_text(q.w) + ")";
    text += ", resolution=(" + std::to_string(camera.resolution.x) + ", " + std::to_string(camera.resolution.y) + ")";
    text += ", nearPlane=" + general_text(camera.nearPlane) + ", farPlane=" + general_text(camera.farPlane);
    text += ", spp=" + std::to_string(camera.spp);
    // Spelled True/False to match Python rather than printing 1 or 0.
    text += std::string(", denoise=") + (camera.denoise ? "True" : "False");
    text += std::string(", antiAliasing=") + anti_aliasing_type_to_string(camera.antiAliasing);
    text += std::string(", cameraProfile=") + display_text(camera.cameraProfileURI) + ")";
    return text;
}

}  // namespace

void bind_camera_asset(nb::module_& m) {
    bind_camera_enums(m);

    nb::class_<CameraAsset> cls(m, "CameraAsset",
                                "A view of the scene defined by a transform, projection and a referenced camera "
                                "profile.");
    def_default_init(cls, "Construct a default-initialized camera asset.");
    cls.def_rw("uuid", &CameraAsset::uuid, "Unique identifier of the camera asset.");
    cls.def_rw("position", &CameraAsset::position, "World-space position of the camera.");
    cls.def_rw("rotation", &CameraAsset::rotation, "World-space rotation of the camera.");
    cls.def_rw("resolution", &CameraAsset::resolution, "Output image resolution in pixels (width, height).");
    cls.def_rw("nearPlane", &CameraAsset::nearPlane, "Near clipping plane distance.");
    cls.def_rw("farPlane", &CameraAsset::farPlane, "Far clipping plane distance.");
    cls.def_rw("spp", &CameraAsset::spp, "Samples per pixel for path-traced rendering.");
    cls.def_rw("denoise", &CameraAsset::denoise, "If True, run the denoiser on the rendered output.");
    cls.def_rw("antiAliasing", &CameraAsset::antiAliasing, "Post-process anti-aliasing technique.");
    // The accessor hands def_text the StringId by reference, so the property reads and writes the
    // camera's own field.
    def_text(cls, "cameraProfileURI", [](CameraAsset& o) -> StringId& { return o.cameraProfileURI; },
             "URI of the camera profile asset file referenced by this camera.");
    // The assembled text is converted through py_text before it is returned to Python.
    cls.def("__repr__", [](const CameraAsset& c) { return py_text(camera_repr(c)); });
}

}  // namespace qel::sdk

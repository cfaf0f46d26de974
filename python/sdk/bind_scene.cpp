// SceneAsset: the top-level container with its six arrays. Elements go in and
// out by copy; only the set accessors change the scene.
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "asset_db/scene_asset.h"
#include "python/sdk/bindings.h"
#include "python/sdk/checked_resize.h"
#include "python/sdk/owned_records.h"
#include "python/sdk/property_helpers.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace qel::sdk {

namespace {

// The index is unsigned, so only the upper bound needs testing. Python sees std::out_of_range as
// IndexError, and an empty array rejects every index.
template <typename T>
void check_index(const Vector<T>& array, uint32_t index) {
    if (index >= array.size()) throw std::out_of_range("Index out of range");
}

// get_<name>, set_<name>, <name>_resize and <name>_size over one array. `Wrap`
// turns an element into the Python-side object (the element itself, or an
// AnimationHolder), `Unwrap` the reverse.
template <typename Element, typename PyElement, typename Array, typename Wrap, typename Unwrap>
void def_array(nb::class_<SceneHolder>& cls, const std::string& name, const char* getDoc, const char* setDoc,
               Array array, Wrap wrap, Unwrap unwrap) {
    // nanobind copies names and docstrings when it registers a function.
    const std::string getName = "get_" + name, setName = "set_" + name;
    const std::string resizeName = name + "_resize", sizeName = name + "_size";
    const std::string resizeDoc = "Resize the " + name + " array to the given length.";
    const std::string sizeDoc = "Return the number of " + name + " entries.";
    // The getter returns wrap(a[index]), which is a copy of the element (or an AnimationHolder
    // built from it). Changing the returned object does not change the scene until set_<name>
    // stores it back.
    cls.def(
        getName.c_str(),
        [array, wrap](SceneHolder& s, uint32_t index) -> PyElement {
            // The array is looked up on each call through the accessor rather than captured,
            // because the holder differs per call and a resize can reallocate the storage.
            Vector<Element>& a = array(s.scene);
            check_index(a, index);
            return wrap(a[index]);
        },
        "index"_a, getDoc);
    cls.def(
        setName.c_str(),
        [array, unwrap](SceneHolder& s, uint32_t index, const PyElement& value) {
            Vector<Element>& a = array(s.scene);
            check_index(a, index);
            // Copy-assigns into the existing element. For animations, unwrap yields the holder's
            // asset by reference and the copy lands on the scene element, which keeps the scene's
            // allocator.
            a[index] = unwrap(value);
        },
        "index"_a, "value"_a, setDoc);
    // A refused allocation surfaces as MemoryError through resize_or_raise. Because the length is
    // a uint32_t, Python cannot ask for more than 4294967295 entries.
    cls.def(
        resizeName.c_str(), [array](SceneHolder& s, uint32_t size) { resize_or_raise(array(s.scene), size); }, "size"_a,
        resizeDoc.c_str());
    cls.def(
        sizeName.c_str(), [array](SceneHolder& s) { return array(s.scene).size(); },
        sizeDoc.c_str());
}

template <typename Element, typename Array>
void def_plain_array(nb::class_<SceneHolder>& cls, const std::string& name, const char* getDoc, const char* setDoc,
                     Array array) {
    // Plain elements need no Python-side wrapper. The wrap lambda returns by value, so the getter
    // hands out a copy, while unwrap returns a reference to spare a copy before the assignment.
    def_array<Element, Element>(
        cls, name, getDoc, setDoc, array, [](const Element& e) { return e; },
        [](const Element& e) -> const Element& { return e; });
}

// Reports the version, the root folder and the array lengths only, never element contents, so the
// text stays short for large scenes.
std::string scene_repr(const SceneHolder& holder) {
    const SceneAsset& s = holder.scene;
    return "SceneAsset(version=" + std::to_string(s.version) + ", rootFolder=" + display_text(s.rootFolder) +
           ", instanceArray.size=" + std::to_string(s.instanceArray.size()) +
           ", lightArray.size=" + std::to_string(s.lightArray.size()) +
           ", cameraArray.size=" + std::to_string(s.cameraArray.size()) +
           ", envMapArray.size=" + std::to_string(s.envMapArray.size()) +
           ", animationArray.size=" + std::to_string(s.animationArray.size()) + ")";
}

}  // namespace

// Binds every asset family first, so that each element type the array accessors take or return is
// already registered. It then binds SceneHolder under the Python name SceneAsset, and binds the
// scene file functions last because they take it as an argument.
void bind_scene_asset(nb::module_& m) {
    bind_material_asset(m);
    bind_instance_asset(m);
    bind_camera_profile_asset(m);
    bind_camera_asset(m);
    bind_light_asset(m);
    bind_environment_map_asset(m);
    bind_animation_asset(m);
    bind_light_field_asset(m);

    nb::class_<SceneHolder> cls(m, "SceneAsset",
                                "Top-level scene container holding all instances, lights, cameras, environment maps, "
                                "animations and light fields.");
    // The scene's arrays are allocated from the allocator that require_process_allocator returns,
    // and the text passed to it names the action being attempted.
    cls.def(
        "__init__",
        [](SceneHolder* self) { new (self) SceneHolder(require_process_allocator("creating a SceneAsset")); },
        "Construct an empty scene using the SDK's default allocator.");
    cls.def_prop_rw(
        "version", [](const SceneHolder& s) { return s.scene.version; },
        [](SceneHolder& s, uint32_t value) { s.scene.version = value; }, "Scene file format version.");
    cls.def_prop_rw(
        "rootFolder", [](const SceneHolder& s) { return py_text(text_of(s.scene.rootFolder)); },
        [](SceneHolder& s, const nb::str& text) {
            // The id is computed before the assignment, so if intern_text throws, rootFolder keeps
            // its previous value.
            const StringId id = intern_text(text);
            s.scene.rootFolder = id;
        },
        "Root folder used to resolve relative asset paths within the scene.");

    def_plain_array<InstanceAsset>(
        cls, "instance",
        "Return the instance at the given index. An InstanceAsset is a renderable object placed in the scene.",
        "Replace the instance at the given index. An InstanceAsset is a renderable object placed in the scene.",
        [](SceneAsset& s) -> Vector<InstanceAsset>& { return s.instanceArray; });
    def_plain_array<LightAsset>(
        cls, "light",
        "Return the light at the given index. A LightAsset is a directional, point, spot or area light source.",
        "Replace the light at the given index. A LightAsset is a directional, point, spot or area light source.",
        [](SceneAsset& s) -> Vector<LightAsset>& { return s.lightArray; });
    def_plain_array<CameraAsset>(
        cls, "camera", "Return the camera at the given index. A CameraAsset is a view used to render the scene.",
        "Replace the camera at the given index. A CameraAsset is a view used to render the scene.",
        [](SceneAsset& s) -> Vector<CameraAsset>& { return s.cameraArray; });
    def_plain_array<EnvironmentMapAsset>(
        cls, "env_map",
        "Return the env_map at the given index. An EnvironmentMapAsset provides image-based lighting.",
        "Replace the env_map at the given index. An EnvironmentMapAsset provides image-based lighting.",
        [](SceneAsset& s) -> Vector<EnvironmentMapAsset>& { return s.envMapArray; });
    // Animations are handed out as AnimationHolder copies rather than bare records. An
    // AnimationHolder is an OwnedRecord whose rehome can move the animation's keyframes to another
    // allocator.
    def_array<AnimationAsset, AnimationHolder>(
        cls, "animation",
        "Return the animation at the given index. An AnimationAsset drives the transform of a target asset over "
        "time.",
        "Replace the animation at the given index. An AnimationAsset drives the transform of a target asset over "
        "time.",
        [](SceneAsset& s) -> Vector<AnimationAsset>& { return s.animationArray; },
        [](const AnimationAsset& a) { return AnimationHolder(a); },
        [](const AnimationHolder& h) -> const AnimationAsset& { return h.animation; });
    def_plain_array<LightFieldAsset>(
        cls, "light_field",
        "Return the light_field at the given index. A LightFieldAsset is a captured radiance field placed in the "
        "scene.",
        "Replace the light_field at the given index. A LightFieldAsset is a captured radiance field placed in the "
        "scene.",
        [](SceneAsset& s) -> Vector<LightFieldAsset>& { return s.lightFieldArray; });
    cls.def("__repr__", [](const SceneHolder& s) { return py_text(scene_repr(s)); });

    // Registered after the SceneAsset class, because import_scene_file and export_scene_file take
    // SceneHolder arguments.
    bind_scene_files(m);
}

}  // namespace qel::sdk

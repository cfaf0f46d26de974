// The scene and camera-profile file functions. Reading never raises for a bad
// file (the reader logs and the call returns False); a write that cannot
// complete raises, and leaves any earlier file as it was.
#include <cerrno>
#include <cstring>
#include <string>

#include <nanobind/nanobind.h>

#include "asset_db/atomic_file.h"
#include "asset_db/camera_profile.h"
#include "asset_db/scene_json.h"
#include "core/file_utils.h"
#include "core/memory_globals.h"
#include "core/string.h"
#include "python/sdk/bindings.h"
#include "python/sdk/owned_records.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace qel::sdk {

namespace {

// The path as UTF-8; a text without that form or with a NUL inside is refused.
std::string path_text(const nb::str& path) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();
        throw nb::type_error("the path has no UTF-8 form (it holds a lone surrogate).");
    }
    if (std::memchr(utf8, '\0', static_cast<size_t>(size)) != nullptr)
        throw nb::value_error("the path holds a NUL character.");
    return std::string(utf8, static_cast<size_t>(size));
}

// Reads the whole file (an unreadable one gives an empty text) and runs `parse` on it.
template <typename Parse>
bool read_with(const std::string& path, Parse parse) {
    Allocator* allocator = memory_globals::system_allocator();
    FileBlock block;
    read_file(path.c_str(), block, allocator);
    const bool ok = parse(static_cast<const char*>(block.data), block.size);
    if (block.data) allocator->deallocate(block.data);
    return ok;
}

[[noreturn]] void raise_os_error(int error, const char* what, const std::string& path) {
    if (error == 0) error = EIO;
    const std::string message = std::string(what) + " (" + std::strerror(error) + ")";
    nb::object exception =
        nb::handle(PyExc_OSError)(error, nb::str(message.c_str()), nb::str(path.c_str(), path.size()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw nb::python_error();
}

// Serialises with `write` and replaces the file only once the whole text is written.
template <typename Write>
void write_with(const std::string& path, const char* tag, const char* what, Write write) {
    String text(memory_globals::system_allocator());
    if (!write(text))
        throw nb::value_error((std::string(what) + " cannot be written as JSON (a NaN or infinite number, or too "
                                                   "large); nothing was written to '" + path + "'.")
                                  .c_str());
    errno = 0;
    if (!write_file_atomically(path.c_str(), text.c_str(), text.length(), tag)) {
        const int error = errno;
        raise_os_error(error, (std::string("Cannot write the ") + what + " file").c_str(), path);
    }
}

}  // namespace

void bind_camera_profile_files(nb::module_& m) {
    m.def(
        "import_camera_profile_file",
        [](const nb::str& path, CameraProfileAsset& profile) {
            const std::string file = path_text(path);
            require_scratch("reading a camera profile file");
            return read_with(file, [&](const char* text, uint64_t size) {
                return import_camera_profile_json(text, size, profile);
            });
        },
        "path"_a, "camera_profile"_a,
        "Load a JSON camera profile file from 'path' into the given CameraProfileAsset. Returns True on success.");
    m.def(
        "export_camera_profile_file",
        [](const nb::str& path, const CameraProfileAsset& profile) {
            const std::string file = path_text(path);
            require_scratch("writing a camera profile file");
            write_with(file, "CameraProfileAsset", "camera profile",
                       [&](String& text) { return write_camera_profile_json(profile, text, true); });
        },
        "path"_a, "camera_profile"_a, "Serialize 'camera_profile' to JSON and write it to 'path'.");
}

void bind_scene_files(nb::module_& m) {
    m.def(
        "import_scene_file",
        [](const nb::str& path, SceneHolder& scene) {
            const std::string file = path_text(path);
            require_scratch("reading a scene file");
            return read_with(file, [&](const char* text, uint64_t size) {
                return import_scene_json(text, size, scene.scene);
            });
        },
        "path"_a, "scene"_a,
        "Load a JSON scene file from 'path' into the given SceneAsset. Returns True on success.");
    m.def(
        "export_scene_file",
        [](const nb::str& path, const SceneHolder& scene) {
            const std::string file = path_text(path);
            require_scratch("writing a scene file");
            write_with(file, "SceneAsset", "scene",
                       [&](String& text) { return write_scene_json(scene.scene, text, true); });
        },
        "path"_a, "scene"_a, "Serialize 'scene' to JSON and write it to 'path'.");
}

}  // namespace qel::sdk

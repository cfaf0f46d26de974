// The scene and camera-profile file functions. Reading never raises for a bad
// file (the reader logs and the call returns False); a write that cannot
// complete raises, and leaves any earlier file as it was.
#include <cerrno>
#include <cstring>
#include <string>

#include <nanobind/nanobind.h>

#include "asset_db/atomic_file.h"
#include "asset_db/camera_profile.h"
#include "asset_db/json.h"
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

// A record the JSON writer refused: ValueError for its values, MemoryError
// when the text had no memory, with the writer's reason.
[[noreturn]] void raise_refusal(const char* what, const std::string& path) {
    const std::string message = std::string(what) + " cannot be written as JSON (" + json_write_failure() +
                                "); nothing was written to '" + path + "'.";
    if (json_write_failure_is_memory()) {
        PyErr_SetString(PyExc_MemoryError, message.c_str());
        throw nb::python_error();
    }
    throw nb::value_error(message.c_str());
}

// Serialises with `write` and replaces the file only once the whole text is written.
template <typename Write>
void write_with(const std::string& path, const char* tag, const char* what, Write write) {
    String text(memory_globals::system_allocator());
    set_json_write_failure(false, "%s", "");
    if (!write(text)) raise_refusal(what, path);
    errno = 0;
    if (!write_file_atomically(path.c_str(), text.c_str(), text.length(), tag)) {
        const int error = errno;
        raise_os_error(error, (std::string("Cannot write the ") + what + " file").c_str(), path);
    }
}

// `name` reads a file into the record given as `recordArg`.
template <typename Record, typename Parse>
void def_import(nb::module_& m, const char* name, const char* recordArg, const char* what, Parse parse,
                const char* doc) {
    m.def(
        name,
        [what, parse](const nb::str& path, Record& record) {
            const std::string file = path_text(path);
            require_scratch(what);
            return read_with(file, [&](const char* text, uint64_t size) { return parse(text, size, record); });
        },
        "path"_a, nb::arg(recordArg), doc);
}

// `name` writes the record given as `recordArg` to a file, pretty-printed.
template <typename Record, typename Write>
void def_export(nb::module_& m, const char* name, const char* recordArg, const char* what, const char* tag,
                const char* kind, Write write, const char* doc) {
    m.def(
        name,
        [what, tag, kind, write](const nb::str& path, const Record& record) {
            const std::string file = path_text(path);
            require_scratch(what);
            write_with(file, tag, kind, [&](String& text) { return write(record, text); });
        },
        "path"_a, nb::arg(recordArg), doc);
}

}  // namespace

void bind_camera_profile_files(nb::module_& m) {
    def_import<CameraProfileAsset>(
        m, "import_camera_profile_file", "camera_profile", "reading a camera profile file",
        [](const char* text, uint64_t size, CameraProfileAsset& profile) {
            return import_camera_profile_json(text, size, profile);
        },
        "Load a JSON camera profile file from 'path' into the given CameraProfileAsset. Returns True on success.");
    def_export<CameraProfileAsset>(
        m, "export_camera_profile_file", "camera_profile", "writing a camera profile file", "CameraProfileAsset",
        "camera profile",
        [](const CameraProfileAsset& profile, String& text) { return write_camera_profile_json(profile, text, true); },
        "Serialize 'camera_profile' to JSON and write it to 'path'.");
}

void bind_scene_files(nb::module_& m) {
    def_import<SceneHolder>(
        m, "import_scene_file", "scene", "reading a scene file",
        [](const char* text, uint64_t size, SceneHolder& scene) { return import_scene_json(text, size, scene.scene); },
        "Load a JSON scene file from 'path' into the given SceneAsset. Returns True on success.");
    // Scenes can be large: the text goes to the file as it is made.
    m.def(
        "export_scene_file",
        [](const nb::str& path, const SceneHolder& scene) {
            const std::string file = path_text(path);
            require_scratch("writing a scene file");
            errno = 0;
            if (write_scene_json_file(scene.scene, file.c_str(), true)) return;
            const int error = errno;
            if (json_write_failure()[0] != '\0') raise_refusal("scene", file);
            raise_os_error(error, "Cannot write the scene file", file);
        },
        "path"_a, "scene"_a, "Serialize 'scene' to JSON and write it to 'path'.");
}

}  // namespace qel::sdk

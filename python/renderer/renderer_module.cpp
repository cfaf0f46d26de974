// The qel_py_renderer extension module: multi-phase initialisation, the
// module-wide engine state that startup() builds and shutdown() takes down,
// and the bindings of QelRenderer (a GPUBridge), the bridge records and the
// render-mode and debug-view enumerations. Importing creates nothing of the
// engine. float2, float3 and uint2 are the SDK module's classes, found through
// nanobind's shared registry.
#include <cstdint>
#include <exception>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "python/common/module_exec.h"
#include "python/common/owner_thread.h"
#include "python/common/require_cuda_driver.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/os.h"
#include "core/singleton.h"
#include "core/string.h"
#include "core/string_cache.h"
#include "gpu/cuda/cuda_interop.h"
#include "python/renderer/frame_export.h"
#include "python/renderer/gpu_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace qel::renderer {
namespace {

// Builds the qel_py_renderer module through multi-phase initialisation and keeps one engine per
// process. engine_startup initialises the tracked system allocator, registers the calling thread,
// creates the string cache, claims gOwner and retains a CUDA device; engine_shutdown undoes these
// in roughly reverse order once the bridge is down. Every bound renderer method first asks gOwner
// whether the current thread may proceed, and most then release the GIL around the bridge call.
// PyBridgeUpdateDesc objects made from Python sit in an intrusive list so shutdown can return
// their storage before the allocator goes. BridgeStartupParams enum properties are range-checked
// on both read and write.
constexpr const char* kTag = "QelRendererImplPy";
// Camera index that render_frame treats as the main camera: the bridge still renders it, but the
// binding returns None instead of a tensor. It is exported to Python under the same name.
constexpr uint32_t kMainCameraIndex = 0xFFFFFFFFu;

// One set of engine state per process, whatever the number of renderer objects.
uint32_t gCudaOrdinal = 0;
// Retained in engine_startup from gCudaOrdinal and released in engine_shutdown. Together with
// gCudaOrdinal, it is handed to export_frame for every exported non-main-camera frame.
CudaDevice* gCudaDevice = nullptr;
py::OwnerThread gOwner;  // engaged while the engine is up

// Gate used by every bound renderer method and by the nodeName and reference_resize setters. When
// it returns false, the binding returns early with false, None or nothing, and the bridge is not
// touched.
bool on_owner_thread(const char* operation) { return gOwner.admits(kTag, operation, "renderer"); }

// A BridgeUpdateDesc made from Python. Every live one is listed, so that
// shutdown can return its list's storage while the allocator still exists:
// freed later, it then has nothing to give back.
struct PyBridgeUpdateDesc : BridgeUpdateDesc {
    // Each of the three constructors links itself into sLive, copies and moves included, so no
    // Python-made description escapes detach_live_descriptions.
    PyBridgeUpdateDesc() : BridgeUpdateDesc(memory_globals::system_allocator()) { link(); }
    PyBridgeUpdateDesc(const PyBridgeUpdateDesc& other) : BridgeUpdateDesc(other) { link(); }
    // A move goes through the base's copy constructor, so the source keeps its references. Both
    // objects stay listed, and each unlinks itself in its own destructor.
    PyBridgeUpdateDesc(PyBridgeUpdateDesc&& other) : BridgeUpdateDesc(static_cast<const BridgeUpdateDesc&>(other)) {
        link();
    }
    ~PyBridgeUpdateDesc() { unlink(); }
    // Assignment copies only the base contents; this object keeps its previous/next links because
    // it is already listed.
    PyBridgeUpdateDesc& operator=(const PyBridgeUpdateDesc& other) {
        BridgeUpdateDesc::operator=(other);
        return *this;
    }

    // Pushes onto the head of the list: with A created and then B, sLive is B, B->next is A and
    // A->previous is B.
    void link() {
        next = sLive;
        if (sLive) sLive->previous = this;
        sLive = this;
    }
    // Splices this node out in constant time and advances the head when this node was first.
    // Clearing both links makes a second unlink a no-op.
    void unlink() {
        if (previous) previous->next = next;
        if (next) next->previous = previous;
        if (sLive == this) sLive = next;
        previous = next = nullptr;
    }
    // Returns the list's storage and forgets the allocator.
    void detach() {
        release();
        // With allocator null, reference_resize refuses to change this description and logs an
        // error instead.
        allocator = nullptr;
    }

    PyBridgeUpdateDesc* previous = nullptr;
    PyBridgeUpdateDesc* next = nullptr;
    // Head of the live list; every PyBridgeUpdateDesc links itself here on construction and
    // unlinks in its destructor.
    static inline PyBridgeUpdateDesc* sLive = nullptr;
};

// Empties every description still alive; true when one held storage.
bool detach_live_descriptions() {
    bool held = false;
    // detach does not unlink, so following next stays valid while each node is emptied.
    for (PyBridgeUpdateDesc* d = PyBridgeUpdateDesc::sLive; d; d = d->next) {
        // Tested by capacity rather than size, so a list that holds a block while its size is zero
        // also counts as held storage.
        held |= d->references.capacity() > 0;
        d->detach();
    }
    return held;
}

// Declared ahead so that ~QelRenderer can take the engine down.
struct QelRenderer;
void engine_shutdown(QelRenderer& self);

// The Python-facing renderer: a bridge whose engine is shut down when the
// object is freed while still started, so that it is never leaked.
struct QelRenderer {
    QelRenderer() = default;
    QelRenderer(const QelRenderer&) = delete;
    QelRenderer& operator=(const QelRenderer&) = delete;
    // engine_shutdown runs only for the object that started the engine, only while the engine is
    // up, and only when gOwner reports the current thread. A renderer freed elsewhere, or freed
    // after shutdown, leaves the engine alone.
    ~QelRenderer() {
        if (owner && gOwner.engaged && gOwner.is_current()) engine_shutdown(*this);
    }
    // Each QelRenderer has its own bridge, but the allocator, string cache and CUDA device behind
    // it are the module's globals.
    GPUBridge bridge;
    bool owner = false;  // this object started the module's engine
};

// params is taken by value because cudaDevice is overwritten with the retained device before the
// bridge sees it.
void engine_startup(QelRenderer& self, BridgeStartupParams params) {
    if (gOwner.engaged) {
        // A second start would initialise the process allocator and the string cache twice.
        QEL_LOG_ERROR(kTag, "startup: The renderer module is already started; call shutdown first.");
        return;
    }
    // The allocator is initialised first because the string cache created two lines below takes
    // its storage from it.
    memory_globals::initialize(SystemAllocatorType_Track);
    memory_globals::register_thread();
    Singleton<StringCache>::create(memory_globals::system_allocator(), 0u);
    // From here on, the engine counts as started and owned by self. Each early return below leaves
    // gOwner engaged, so shutdown is still needed to take down the allocator and the string cache.
    gOwner.take();
    self.owner = true;
    // Before this point, cudaDevice holds the ordinal written by the Python setter; for example,
    // setting cudaDevice = 1 makes this call retain device 1.
    gCudaOrdinal = static_cast<uint32_t>(params.cudaDevice);
    gCudaDevice = backend::retain_cuda_device(gCudaOrdinal);
    if (!gCudaDevice) {
        QEL_LOG_ERROR(kTag, "startup: CUDA device %u could not be retained; the renderer is not started.",
                      gCudaOrdinal);
        return;
    }
    // The bridge receives the retained device's address in cudaDevice, not the ordinal Python set.
    params.cudaDevice = reinterpret_cast<uint64_t>(gCudaDevice);

    // Scratch allocation for the asset path; it is freed when this function returns.
    LinearAllocatorScope scope;
    String path(scope.allocator());
    // path becomes the directory reported by get_module_directory with /assets appended. Failure
    // of either step stops startup before the bridge is started.
    if (!get_module_directory(path) || !path.append("/assets")) {
        QEL_LOG_ERROR(kTag, "startup: Out of memory: no room for the path of the module's assets; the renderer is "
                            "not started.");
        return;
    }
    // An empty path is passed as an empty literal rather than through c_str().
    self.bridge.startup(params, path.empty() ? "" : path.c_str());
}

// Callable on any renderer, started or not: the bridge is shut down first, and the module-wide
// teardown below runs only for the owner.
void engine_shutdown(QelRenderer& self) {
    self.bridge.shutdown();
    // Only the renderer that started the module's engine takes it down: another
    // one would pull the allocator from under the running bridge.
    if (!gOwner.engaged || !self.owner) return;
    self.owner = false;
    // Teardown goes in roughly the reverse order of engine_startup: device, string cache,
    // descriptions, thread registration, and then the allocator itself.
    if (gCudaDevice) backend::release_cuda_device(gCudaDevice);
    gCudaDevice = nullptr;
    gCudaOrdinal = 0;
    // The cache is destroyed before the leak check so that its storage, taken from the system
    // allocator, has been returned by then.
    Singleton<StringCache>::destroy();
    // This must come before memory_globals::shutdown so that descriptions still alive in Python
    // return their list storage while the allocator exists. Afterwards they hold no allocator.
    if (detach_live_descriptions())
        QEL_LOG_WARNING(kTag, "shutdown: A BridgeUpdateDesc still held references; its list was emptied.");
    memory_globals::unregister_thread();
    // Tracking was selected at startup, so any block still outstanding here triggers the
    // assertion.
    if (!memory_globals::no_leaks()) QEL_ASSERT_MSG("QelRendererImplPy: Memory leak detected.");
    memory_globals::shutdown();
    // Released last, so another startup is accepted only after the allocator has been shut down.
    gOwner.release();
}

template <typename T>
T checked_enum(uint32_t value, uint32_t count, const char* name) {
    // Checks a stored raw value when it is read: with count 5, a stored 7 raises ValueError "7 is
    // not a valid ERenderMode.".
    if (value >= count) throw nb::value_error((std::to_string(value) + " is not a valid " + name + ".").c_str());
    return static_cast<T>(value);
}

// An enumeration argument: a member, or an int equal to a member's value.
template <typename T>
T enum_argument(nb::handle value, uint32_t count, nb::handle type) {
    // A member of the bound enum type is converted through its value attribute.
    if (nb::isinstance(value, type)) return static_cast<T>(nb::cast<uint32_t>(value.attr("value")));
    // bool is a subclass of int in Python, so True and False are excluded explicitly.
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        const long long v = PyLong_AsLongLong(value.ptr());
        // Accepts 0..count-1: with count 5, 4 is accepted, while 5 or -1 fall through. A value too
        // large for long long sets a Python error, which is cleared before the TypeError below.
        if (!PyErr_Occurred() && v >= 0 && static_cast<unsigned long long>(v) < count) return static_cast<T>(v);
        PyErr_Clear();
    }
    // Anything else, including floats, strings and out-of-range ints, raises TypeError.
    throw nb::type_error("incompatible function arguments");
}

// Callers below treat a null result as having no cache and fall back to an empty name or an
// unchanged reference.
StringCache* string_cache() { return Singleton<StringCache>::get(); }

}  // namespace

// Registers every class, enum and attribute on the module object; exec_renderer_module runs this
// once for each module creation.
void init_renderer_bindings(nb::module_& m) {
    m.attr("__doc__") =
        "Qel GPU renderer bindings: bridges a Vulkan scene to CUDA tensors for use from Python. Every call must come "
        "from the main thread: GLFW restricts window creation and event processing to it, Python runs signal "
        "handlers only there, and it is the thread 'startup' registers with the SDK's allocators.";
    m.attr("__version__") = "0.1.6";

    // Registering the type creates no engine state; that waits until startup.
    nb::class_<QelRenderer>(m, "QelRenderer",
                            "GPU rendering bridge. Owns a Vulkan rendering server and exposes CUDA-interop frame "
                            "buffers to Python.")
        .def(nb::init<>(), "Construct an uninitialized renderer; call 'startup' before use.")
        .def(
            "startup",
            [](QelRenderer& self, const BridgeStartupParams& params) {
                // The thread is checked before the CUDA driver requirement, and both checks run
                // with the GIL held.
                if (!on_owner_thread("startup")) return;
                py::require_cuda_driver("renderer");
                // Copied while the GIL is still held, so engine_startup works on its own params
                // rather than on the Python-owned object after the GIL is released.
                BridgeStartupParams copy = params;
                nb::gil_scoped_release release;
                engine_startup(self, copy);
            },
            "params"_a,
            "Initialize the renderer with the given BridgeStartupParams, retain the requested CUDA device, and load "
            "shipped shader/asset resources.")
        .def(
            "shutdown",
            [](QelRenderer& self) {
                if (!on_owner_thread("shutdown")) return;
                // Shutdown runs without the GIL; the Python-side checks have already been done
                // above.
                nb::gil_scoped_release release;
                engine_shutdown(self);
            },
            "Release all renderer, CUDA-interop and SDK global resources. Asserts that no memory was leaked.")
        .def(
            "load_scene_from_file",
            [](QelRenderer& self, const std::string& path) {
                if (!on_owner_thread("load_scene_from_file")) return false;
                nb::gil_scoped_release release;
                return self.bridge.load_scene_from_file(path.c_str());
            },
            "file_path"_a, "Load a scene file from disk into the renderer. Returns True on success.")
        .def(
            "update_scene",
            [](QelRenderer& self) {
                if (!on_owner_thread("update_scene")) return false;
                nb::gil_scoped_release release;
                return self.bridge.update_scene();
            },
            "Apply pending CPU-side scene edits to the GPU rendering state. Returns True on success.")
        .def(
            "unload_scene",
            [](QelRenderer& self) {
                if (!on_owner_thread("unload_scene")) return false;
                nb::gil_scoped_release release;
                return self.bridge.unload_scene();
            },
            "Unload the currently loaded scene and free its GPU resources.")
        .def(
            "allocate_scene_buffers",
            [](QelRenderer& self, const PyBridgeUpdateDesc& desc) {
                if (!on_owner_thread("allocate_scene_buffers")) return false;
                nb::gil_scoped_release release;
                // desc is passed to the bridge as its BridgeUpdateDesc base.
                return self.bridge.allocate_scene_buffers(desc);
            },
            "desc"_a,
            "Allocate the GPU buffers needed to drive the scene from Python according to the given BridgeUpdateDesc.")
        .def(
            "update_scene_buffers",
            [](QelRenderer& self, const BridgeUpdateData& data) {
                if (!on_owner_thread("update_scene_buffers")) return false;
                nb::gil_scoped_release release;
                return self.bridge.update_scene_buffers(data);
            },
            "data"_a, "Update the GPU scene buffers from CUDA pointers carried by a BridgeUpdateData.")
        .def(
            "set_deform_entity_active_triangles",
            [](QelRenderer& self, uint32_t deformIdx, uint32_t count) {
                if (!on_owner_thread("set_deform_entity_active_triangles")) return false;
                // Called with the GIL held, unlike most bridge calls in this class.
                return self.bridge.set_deform_entity_active_triangles(deformIdx, count);
            },
            nb::arg(), nb::arg())
        .def(
            "update",
            [](QelRenderer& self) {
                if (!on_owner_thread("update")) return false;
                nb::gil_scoped_release release;
                return self.bridge.update();
            },
            "Advance per-frame renderer bookkeeping. Call once per frame before 'render_frame'.")
        .def(
            "render_frame",
            [](QelRenderer& self, uint32_t cameraIndex) -> nb::object {
                if (!on_owner_thread("render_frame")) return nb::none();
                // Stays zero when the bridge produced no frame to export.
                uint64_t pointer = 0;
                {
                    nb::gil_scoped_release release;
                    pointer = self.bridge.render_frame(cameraIndex);
                }
                // Runs pending signal handlers after each render, so Ctrl-C raises
                // KeyboardInterrupt between frames of a render loop.
                if (PyErr_CheckSignals() != 0) throw nb::python_error();
                // A zero pointer or the main camera gives None. Otherwise, the frame at pointer is
                // wrapped using that camera's resolution and the retained device.
                if (pointer == 0 || cameraIndex == kMainCameraIndex) return nb::none();
                return export_frame(pointer, self.bridge.camera_resolution(cameraIndex), gCudaDevice, gCudaOrdinal);
            },
            "camera_index"_a,
            "Render the scene from the given camera. For non-main cameras returns the color buffer as an (H, W, 3) "
            "uint8 CUDA tensor (DLPack); for the main camera returns None.")
        .def(
            "trace_ray",
            [](QelRenderer& self, const float3& origin, const float3& direction, const float2& range,
               float3& position, SceneReference& reference) {
                if (!on_owner_thread("trace_ray")) return false;
                nb::gil_scoped_release release;
                // position and reference are written into the caller's float3 and SceneReference
                // objects, which are bound by reference.
                return self.bridge.trace_ray(origin, direction, range, position, reference);
            },
            "origin"_a, "direction"_a, "range"_a, "position_ws"_a, "scene_ref"_a,
            "Trace a ray against the scene. On hit, fills 'position_ws' with the world-space hit position and "
            "'scene_ref' with the hit object reference.")
        .def(
            "pick_pixel",
            [](QelRenderer& self, uint32_t cameraIndex, const uint2& pixel, float3& position,
               SceneReference& reference) {
                if (!on_owner_thread("pick_pixel")) return false;
                nb::gil_scoped_release release;
                return self.bridge.pick_pixel(cameraIndex, pixel, position, reference);
            },
            "camera_index"_a, "pixel"_a, "position_ws"_a, "scene_ref"_a,
            "Pick the scene object visible under 'pixel' from the given camera. Fills 'position_ws' and 'scene_ref' "
            "on success.")
        .def(
            "set_env_map",
            [](QelRenderer& self, uint32_t index) {
                if (!on_owner_thread("set_env_map")) return false;
                return self.bridge.set_env_map(index);
            },
            "env_map_index"_a, "Select the active environment map by index in the scene's environment map array.");

    nb::class_<SceneReference>(m, "SceneReference",
                               "Reference to a specific node inside a loaded scene by target UUID and node name.")
        .def(nb::init<>(), "Construct an empty scene reference.")
        .def_rw("targetUUID", &SceneReference::targetUUID, "UUID of the referenced asset.")
        .def_prop_rw(
            "nodeName",
            [](const SceneReference& r) -> std::string {
                // 0 stands for no name and maps to an empty string without consulting the cache.
                if (r.nodeName == 0) return "";
                StringCache* cache = string_cache();
                // Without a cache, or for an id the cache does not return text for, the name reads
                // as empty.
                const char* text = cache ? cache->lookup(r.nodeName) : nullptr;
                return text ? text : "";
            },
            [](SceneReference& r, const nb::str& name) {
                const char* text = name.c_str();
                // An empty name clears the reference without needing the cache.
                if (!text || text[0] == '\0') {
                    r.nodeName = 0;
                    return;
                }
                StringCache* cache = string_cache();
                if (!cache) return;  // reported by the singleton
                if (!on_owner_thread("nodeName")) return;
                // Only the interned id is stored, so the text reads back only while the module's
                // cache exists; after shutdown it reads as empty.
                r.nodeName = cache->intern(text, 0, 0, false);
            },
            "Name of the referenced node within the target asset.");

    nb::class_<PyBridgeUpdateDesc>(m, "BridgeUpdateDesc",
                                   "Describes the GPU buffers the renderer must allocate to be driven from Python "
                                   "(counts of cameras, geometry, references).")
        .def(nb::init<>(), "Construct an empty BridgeUpdateDesc using the SDK's default allocator.")
        .def_rw("numRigidGeom", &PyBridgeUpdateDesc::numRigidGeom,
                "Number of rigid-body geometry instances driven from Python.")
        .def(
            "get_reference",
            [](const PyBridgeUpdateDesc& d, uint32_t index) {
                // Checked against size, not capacity: with 2 references, index 2 raises
                // IndexError.
                if (index >= d.references.size()) throw nb::index_error("Index out of range");
                return d.references[index];
            },
            "index"_a,
            "Return the reference at the given index. A SceneReference identifies which node in the loaded scene each "
            "rigid geometry slot drives.")
        .def(
            "set_reference",
            [](PyBridgeUpdateDesc& d, uint32_t index, const SceneReference& value) {
                if (index >= d.references.size()) throw nb::index_error("Index out of range");
                d.references[index] = value;
            },
            "index"_a, "value"_a,
            "Replace the reference at the given index. A SceneReference identifies which node in the loaded scene "
            "each rigid geometry slot drives.")
        .def(
            "reference_resize",
            [](PyBridgeUpdateDesc& d, uint32_t size) {
                if (!on_owner_thread("reference_resize")) return;
                // allocator is null once shutdown has detached this description.
                if (!d.allocator)
                    QEL_LOG_ERROR(kTag, "reference_resize: This BridgeUpdateDesc has no allocator; make it after "
                                        "startup.");
                else if (!d.resize_references(size))
                    QEL_LOG_ERROR(kTag, "reference_resize: Out of memory: no room for %u references; the list is "
                                        "unchanged.", size);
            },
            "size"_a, "Resize the reference array to the given length.")
        .def(
            "reference_size", [](const PyBridgeUpdateDesc& d) { return d.references.size(); },
            "Return the number of reference entries.")
        .def_rw("numCameras", &PyBridgeUpdateDesc::numCameras, "Number of cameras driven from Python.")
        .def_rw("numDeformVertices", &PyBridgeUpdateDesc::numDeformVertices,
                "Total number of deformable mesh vertices across all deformable objects.")
        .def_rw("numDeformTriangles", &PyBridgeUpdateDesc::numDeformTriangles,
                "Total number of deformable mesh triangles across all deformable objects.")
        .def_rw("numDeformObjects", &PyBridgeUpdateDesc::numDeformObjects,
                "Number of deformable mesh objects driven from Python.");

    nb::class_<BridgeUpdateData>(m, "BridgeUpdateData",
                                 "Per-frame update payload: CUDA device pointers (as uint64) and counts that the "
                                 "renderer reads to refresh GPU scene state.")
        .def(nb::init<>(), "Construct a zero-initialized BridgeUpdateData.")
        .def_rw("camPosPtr", &BridgeUpdateData::camPosPtr,
                "CUDA device pointer to camera position array (float3 per camera).")
        .def_rw("camRotPtr", &BridgeUpdateData::camRotPtr,
                "CUDA device pointer to camera rotation array (quaternion per camera).")
        .def_rw("numCameras", &BridgeUpdateData::numCameras,
                "Number of cameras referenced by 'camPosPtr' / 'camRotPtr'.")
        .def_rw("numRigidGeom", &BridgeUpdateData::numRigidGeom,
                "Number of rigid geometry transforms in the rigid pointers.")
        .def_rw("rigidGeomPosPtr", &BridgeUpdateData::rigidGeomPosPtr,
                "CUDA device pointer to rigid geometry positions (float3 per rigid).")
        .def_rw("rigidGeomRotPtr", &BridgeUpdateData::rigidGeomRotPtr,
                "CUDA device pointer to rigid geometry rotations (quaternion per rigid).")
        .def_rw("deformVertexPosPtr", &BridgeUpdateData::deformVertexPosPtr,
                "CUDA device pointer to packed deformable vertex positions (float3 per vertex).")
        .def_rw("deformVertexUVsPtr", &BridgeUpdateData::deformVertexUVsPtr,
                "CUDA device pointer to packed deformable vertex UVs (float2 per vertex).")
        .def_rw("deformTriangleIndicesPtr", &BridgeUpdateData::deformTriangleIndicesPtr,
                "CUDA device pointer to packed deformable triangle indices (uint3 per triangle).")
        .def_rw("numDeformVertices", &BridgeUpdateData::numDeformVertices,
                "Total number of deformable vertices in the packed buffer.")
        .def_rw("numDeformTriangles", &BridgeUpdateData::numDeformTriangles,
                "Total number of deformable triangles in the packed buffer.")
        .def_rw("numDeformObjects", &BridgeUpdateData::numDeformObjects,
                "Number of deformable objects whose data is packed in the buffers.");

    nb::enum_<ERenderMode>(m, "ERenderMode", "Renderer execution mode.")
        .value("Forward", ERenderMode::Forward, "Rasterized forward renderer.")
        .value("FastPathTracer", ERenderMode::FastPathTracer, "Real-time biased path tracer.")
        .value("RefPathTracer", ERenderMode::RefPathTracer, "Offline reference path tracer.")
        .value("Debug", ERenderMode::Debug, "Debug visualization mode (see EDebugView).")
        .value("Count", ERenderMode::Count, "Sentinel value; not a valid render mode.");

    nb::enum_<EDebugView>(m, "EDebugView", "Channel visualized when ERenderMode.Debug is active.")
        .value("Meshlet", EDebugView::Meshlet, "Per-meshlet color.")
        .value("Triangle", EDebugView::Triangle, "Per-triangle color.")
        .value("UVChecker", EDebugView::UVChecker, "UV checker pattern.")
        .value("Albedo", EDebugView::Albedo, "Material albedo.")
        .value("Alpha", EDebugView::Alpha, "Material alpha channel.")
        .value("Cutoff", EDebugView::Cutoff, "Alpha cutoff test result.")
        .value("GeoNormalWS", EDebugView::GeoNormalWS, "Geometric normal, world space.")
        .value("InvGeoNormalWS", EDebugView::InvGeoNormalWS, "Inverted geometric normal, world space.")
        .value("GeoTangentWS", EDebugView::GeoTangentWS, "Geometric tangent, world space.")
        .value("NormalWS", EDebugView::NormalWS, "Shading normal, world space.")
        .value("NormalTS", EDebugView::NormalTS, "Shading normal, tangent space.")
        .value("AO", EDebugView::AO, "Ambient occlusion channel of the ARM texture.")
        .value("Roughness", EDebugView::Roughness, "Roughness channel of the ARM texture.")
        .value("Metalness", EDebugView::Metalness, "Metalness channel of the ARM texture.")
        .value("VertexColor", EDebugView::VertexColor, "Per-vertex color attribute.")
        .value("Count", EDebugView::Count, "Sentinel value; not a valid debug view.");

    // Handles captured by the setters below; the enum types stay referenced as module attributes.
    nb::handle renderModeType = m.attr("ERenderMode");
    nb::handle debugViewType = m.attr("EDebugView");
    nb::class_<BridgeStartupParams>(m, "BridgeStartupParams", "Parameters passed to QelRenderer.startup.")
        .def(nb::init<>(), "Construct BridgeStartupParams with default values.")
        .def_prop_rw(
            "cudaDevice", [](const BridgeStartupParams& p) -> uint64_t { return p.cudaDevice; },
            [](BridgeStartupParams& p, uint32_t ordinal) { p.cudaDevice = ordinal; },
            "Index of the CUDA device the renderer should use.")
        .def_rw("maxViewportWidth", &BridgeStartupParams::maxViewportWidth, "Maximum supported viewport width in pixels.")
        .def_rw("maxViewportHeight", &BridgeStartupParams::maxViewportHeight,
                "Maximum supported viewport height in pixels.")
        .def_prop_rw(
            "renderMode",
            [](const BridgeStartupParams& p) {
                // 5 is the number of values bound for ERenderMode above, Count included. A stored
                // value outside that range raises ValueError on read.
                return checked_enum<ERenderMode>(static_cast<uint32_t>(p.renderMode), 5, "ERenderMode");
            },
            [renderModeType](BridgeStartupParams& p, nb::handle value) {
                // Accepts an ERenderMode member or a plain int below 5.
                p.renderMode = enum_argument<ERenderMode>(value, 5, renderModeType);
            },
            "Initial render mode.")
        .def_prop_rw(
            "debugView",
            [](const BridgeStartupParams& p) {
                // 16 is the number of values bound for EDebugView above, Count included.
                return checked_enum<EDebugView>(static_cast<uint32_t>(p.debugView), 16, "EDebugView");
            },
            [debugViewType](BridgeStartupParams& p, nb::handle value) {
                p.debugView = enum_argument<EDebugView>(value, 16, debugViewType);
            },
            "Initial debug view when 'renderMode' is Debug.")
        .def_rw("openWindow", &BridgeStartupParams::openWindow,
                "If True, open a native window for the renderer (off-screen otherwise).");

    // Exported so Python can pass the main camera index to render_frame and expect None back.
    m.attr("kMainCameraIndex") = kMainCameraIndex;
}

namespace {

// exec_module_body runs init_renderer_bindings on the newly created module object.
int exec_renderer_module(PyObject* module) { return py::exec_module_body(module, &init_renderer_bindings); }

// Multi-phase initialisation: Python creates the module and then runs the Py_mod_exec slot. From
// 3.12 on, the module also declares that subinterpreters are unsupported, since the engine state
// above is per process.
PyModuleDef_Slot gSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_renderer_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// m_size of 0 means no per-module state; everything lives in the process-wide globals above.
PyModuleDef gModuleDef = {
    PyModuleDef_HEAD_INIT, "qel_py_renderer", nullptr, 0, nullptr, gSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace qel::renderer

// Returns the definition for multi-phase initialisation rather than a finished module.
PyMODINIT_FUNC PyInit_qel_py_renderer() { return PyModuleDef_Init(&qel::renderer::gModuleDef); }

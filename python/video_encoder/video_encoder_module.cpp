// The qel_py_video_encoder extension module: multi-phase initialisation, the
// module-wide engine state that startup() builds and shutdown() takes down,
// and the bindings of GPUVideoEncoder and VideoEncoderStartupParams.
// Importing creates nothing of the engine.
#include <cstdint>
#include <exception>

#include <nanobind/nanobind.h>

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
#include "python/video_encoder/gpu_video_encoder.h"

namespace nb = nanobind;

namespace qel::video {

namespace {

// One set of engine state per process, whatever the number of encoder objects.
constexpr const char* kTag = "GPUVideoEncoder";

// The ordinal the caller passed in cudaDevice; reset to 0 at shutdown.
uint32_t gCudaOrdinal = 0;
// The device retained from that ordinal. Its pointer replaces the ordinal in the params the
// encoder receives, and shutdown releases it.
CudaDevice* gCudaDevice = nullptr;
py::OwnerThread gOwner;  // engaged while the engine is up

// Every binding below returns early, with 0 or False where it has a result, when this is false.
bool on_owner_thread(const char* operation) { return gOwner.admits(kTag, operation, "encoder"); }

// params is taken by value, so cudaDevice can be rewritten from ordinal to device pointer without
// touching the caller's copy.
void py_encoder_startup(GPUVideoEncoder& encoder, VideoEncoderStartupParams params) {
    if (gOwner.engaged) {
        // A second start would replace the state the running encoder stands on.
        QEL_LOG_ERROR(kTag, "startup: The video encoder module is already started; call shutdown first.");
        return;
    }
    // The memory globals and string cache exist from here on even if the encoder fails below, so
    // shutdown is still needed to take them down.
    memory_globals::initialize(SystemAllocatorType_Track);
    memory_globals::register_thread();
    Singleton<StringCache>::create(memory_globals::system_allocator(), 0u);
    // Taken before anything can fail. A failed start therefore still leaves gOwner engaged, and a
    // second startup refuses until shutdown runs.
    gOwner.take();
    gCudaOrdinal = static_cast<uint32_t>(params.cudaDevice);
    // If no device is retained the pointer is null, and encoder.startup then refuses with its "No
    // CUDA device" error.
    gCudaDevice = backend::retain_cuda_device(gCudaOrdinal);
    params.cudaDevice = reinterpret_cast<uint64_t>(gCudaDevice);

    LinearAllocatorScope scope;
    String path(scope.allocator());
    // The module's directory with "/assets" appended; if either step fails, located is false.
    const bool located = get_module_directory(path) && path.append("/assets");
    if (!located)
        QEL_LOG_ERROR(kTag, "startup: Out of memory: no room for the path of the module's assets.");
    // encoder.startup is skipped when the path could not be built.
    const bool started = located && encoder.startup(params, path.empty() ? "" : path.c_str());
    if (!started)
        QEL_LOG_ERROR(kTag, "startup: The video encoder did not start; its methods report that it is "
                      "not started until a later startup succeeds.");
}

// The encoder goes first whether or not the module is engaged, and its own guard logs if it never
// started. Its GPU and processor memory are therefore returned before the leak check.
void py_encoder_shutdown(GPUVideoEncoder& encoder) {
    encoder.shutdown();
    if (!gOwner.engaged) return;  // nothing of the module exists to take down
    // Released before the cache and memory globals go; the order is device, cache, thread
    // registration, leak check, globals, owner.
    if (gCudaDevice) backend::release_cuda_device(gCudaDevice);
    gCudaDevice = nullptr;
    gCudaOrdinal = 0;
    Singleton<StringCache>::destroy();
    memory_globals::unregister_thread();
    // Runs after everything this module made is destroyed and before the memory globals themselves
    // are shut down.
    if (!memory_globals::no_leaks()) QEL_ASSERT_MSG("GPUVideoEncoder: Memory leak detected.");
    memory_globals::shutdown();
    // Released last, so engaged stays true throughout the take-down.
    gOwner.release();
}

}  // namespace

void define_video_encoder_module(nb::module_& m) {
    m.attr("__doc__") =
        "Qel GPU video encoder bindings: encodes CUDA sRGB frame buffers into H.264/H.265 bitstreams via NVENC. "
        "Every call must come from the main thread: Python runs signal handlers only there, and it is the thread "
        "'startup' registers with the SDK's allocators.";
    m.attr("__version__") = "0.1.6";

    nb::class_<GPUVideoEncoder>(m, "GPUVideoEncoder",
                                "GPU video encoder. Consumes CUDA frame buffers and produces compressed bitstreams on "
                                "the CPU.")
        .def(nb::init<>(), "Construct an uninitialized encoder; call 'startup' before use.")
        .def(
            "startup",
            [](GPUVideoEncoder& self, const VideoEncoderStartupParams& params) {
                // The owner check comes before the CUDA-driver check and before the GIL is
                // released.
                if (!on_owner_thread("startup")) return;
                py::require_cuda_driver("encoder");
                // Copied while the GIL is still held, because params is a Python-owned object that
                // other threads may change once it is released.
                VideoEncoderStartupParams copy = params;
                // The GIL is released for the long start-up, so other Python threads can run;
                // py_encoder_startup touches no Python objects.
                nb::gil_scoped_release release;
                py_encoder_startup(self, copy);
            },
            nb::arg("params"),
            "Initialize the encoder with the given VideoEncoderStartupParams, retain the requested CUDA device, and "
            "load shipped resources.")
        .def(
            "shutdown",
            [](GPUVideoEncoder& self) {
                // Shutdown also runs without the GIL, and it takes the encoder down before the
                // module state.
                if (!on_owner_thread("shutdown")) return;
                nb::gil_scoped_release release;
                py_encoder_shutdown(self);
            },
            "Release all encoder, CUDA-interop and SDK global resources. Asserts that no memory was leaked.")
        .def(
            "max_buffer_size",
            [](GPUVideoEncoder& self) { return on_owner_thread("max_buffer_size") ? self.max_buffer_size() : 0u; },
            "Return the size in bytes of the largest CPU output buffer the encoder may produce for a single frame.")
        .def(
            "set_encoding_parameters",
            [](GPUVideoEncoder& self, uint32_t bitrate, uint32_t frame_rate) {
                // Short calls keep the GIL and run directly on the owner thread.
                if (on_owner_thread("set_encoding_parameters")) self.set_encoding_parameters(bitrate, frame_rate);
            },
            nb::arg("bitrate"), nb::arg("frame_rate"),
            "Update the target bitrate (bits per second) and frame rate of the encoder at runtime.")
        .def(
            "force_next_frame_as_idr",
            [](GPUVideoEncoder& self) {
                if (on_owner_thread("force_next_frame_as_idr")) self.force_next_frame_as_idr();
            },
            "Force the next encoded frame to be an IDR (instantaneous decoder refresh) keyframe.")
        .def(
            "next_frame_is_idr",
            [](GPUVideoEncoder& self) { return on_owner_thread("next_frame_is_idr") && self.next_frame_is_idr(); },
            "Return True if the next encoded frame will be an IDR frame (either scheduled by GOP or forced).")
        .def(
            "encode_frame_srgb_to_cpu",
            [](GPUVideoEncoder& self, uint64_t input_cuda_ptr, uint64_t output_cpu_ptr) {
                // A refused call returns 0, the same value the encoder returns on each of its
                // failures.
                if (!on_owner_thread("encode_frame_srgb_to_cpu")) return 0u;
                // The GIL is released across the CUDA copy, the encode and the GPU wait.
                nb::gil_scoped_release release;
                return self.encode_frame_srgb_to_cpu(input_cuda_ptr, output_cpu_ptr);
            },
            nb::arg("input_cuda_ptr"), nb::arg("output_cpu_ptr"),
            "Encode one sRGB frame located at 'input_cuda_ptr' (CUDA device pointer) and write the bitstream to "
            "'output_cpu_ptr' (host pointer). Returns the number of bytes written.");

    // The cudaDevice setter takes a 32-bit ordinal, so a negative or larger value fails
    // conversion; the getter returns the 64-bit field, and py_encoder_startup narrows it back to
    // 32 bits.
    nb::class_<VideoEncoderStartupParams>(m, "VideoEncoderStartupParams", "Parameters passed to GPUVideoEncoder.startup.")
        .def(nb::init<>(), "Construct VideoEncoderStartupParams with default values.")
        .def_prop_rw(
            "cudaDevice", [](const VideoEncoderStartupParams& p) -> uint64_t { return p.cudaDevice; },
            [](VideoEncoderStartupParams& p, uint32_t ordinal) { p.cudaDevice = ordinal; },
            "Index of the CUDA device the encoder should use.")
        .def_rw("frameWidth", &VideoEncoderStartupParams::frameWidth, "Encoded frame width in pixels.")
        .def_rw("frameHeight", &VideoEncoderStartupParams::frameHeight, "Encoded frame height in pixels.")
        .def_rw("bitrate", &VideoEncoderStartupParams::bitrate, "Target bitrate in bits per second.")
        .def_rw("frameRate", &VideoEncoderStartupParams::frameRate, "Target frame rate in frames per second.")
        .def_rw("gopSize", &VideoEncoderStartupParams::gopSize,
                "Group-of-pictures size: number of frames between IDR keyframes.");
}

namespace {

int exec_video_encoder_module(PyObject* module) { return py::exec_module_body(module, &define_video_encoder_module); }

// Declares the module unsupported in sub-interpreters on Python 3.12 and later, where that slot
// exists, since the globals above are process-wide.
PyModuleDef_Slot gSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_video_encoder_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// m_size is 0, so the module has no per-module state; everything lives in the globals above.
PyModuleDef gModuleDef = {
    PyModuleDef_HEAD_INIT,
    "qel_py_video_encoder",
    nullptr,  // the body sets __doc__
    0,
    nullptr,
    gSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace qel::video

// Returns the definition for multi-phase initialisation; Python then runs the exec slot to build
// the module body.
PyMODINIT_FUNC PyInit_qel_py_video_encoder() { return PyModuleDef_Init(&qel::video::gModuleDef); }

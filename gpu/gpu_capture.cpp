/*
 * Finds and drives RenderDoc through the API table it exports, reached with dlopen and dlsym; the
 * PIX path is a stub that always answers false. load_renderdoc stores the table pointer and a
 * loaded flag in file-level globals. The start and end capture functions read that pointer and do
 * nothing until a load has succeeded.
 */
#include "gpu/gpu_capture.h"

#include <dlfcn.h>

#include "gpu/graphics_api.h"

namespace qel {

namespace {

constexpr const char* kRenderDocLibrary = "librenderdoc.so";
constexpr int kRenderDocApiVersion = 10401;  // 1.4.1

// The leading entries of RenderDoc's 1.4.1 API table, up to the two we call.
struct RenderDocApi {
    // Padding that puts the three function pointers at their places in RenderDoc's table; the
    // struct is only ever read through the pointer RenderDoc returns, never built here.
    void* entries[19];
    void (*StartFrameCapture)(void* device, void* window);
    uint32_t (*IsFrameCapturing)();
    uint32_t (*EndFrameCapture)(void* device, void* window);
};

using GetApiFunction = int (*)(int version, void** api);

RenderDocApi* gRenderDoc = nullptr;
bool gRenderDocLoaded = false;

}  // namespace

bool detect_gpu_capture_tool() {
    if (load_pix_runtime()) return true;
    // RTLD_NOLOAD succeeds only when the library is already mapped into the process, so detection
    // never loads RenderDoc itself.
    void* module = dlopen(kRenderDocLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (!module) return false;
    dlclose(module);  // drops only the reference NOLOAD took
    return true;
}

bool load_pix_runtime() { return false; }

bool load_renderdoc() {
    if (load_pix_runtime()) return true;
    void* module = dlopen(kRenderDocLibrary, RTLD_NOW | RTLD_NOLOAD);
    // The library is loaded by name only when it is not already present in the process.
    if (!module) module = dlopen(kRenderDocLibrary, RTLD_NOW);
    // A failed attempt returns the earlier result, so a previous successful load stays reported
    // and its table stays in use.
    if (!module) return gRenderDocLoaded;
    auto get_api = reinterpret_cast<GetApiFunction>(dlsym(module, "RENDERDOC_GetAPI"));
    if (!get_api) return gRenderDocLoaded;
    void* api = nullptr;
    // RENDERDOC_GetAPI answers 1 when it filled api with a table of the requested version.
    gRenderDocLoaded = get_api(kRenderDocApiVersion, &api) == 1;
    gRenderDoc = gRenderDocLoaded ? static_cast<RenderDocApi*>(api) : nullptr;
    return gRenderDocLoaded;
}

bool is_renderdoc_loaded() { return gRenderDocLoaded; }

void renderdoc_start_frame_capture(VulkanDevice* device) {
    if (gRenderDoc && gRenderDoc->StartFrameCapture)
        gRenderDoc->StartFrameCapture(backend::get_native_device(device), nullptr);
}

void renderdoc_end_frame_capture(VulkanDevice* device) {
    if (gRenderDoc && gRenderDoc->EndFrameCapture)
        gRenderDoc->EndFrameCapture(backend::get_native_device(device), nullptr);
}

}  // namespace qel

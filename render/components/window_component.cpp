/*
 * Connects a native window, its swap chain and an ImGui overlay to the renderer's stages. The
 * anonymous-namespace trampolines turn a stage's (a, b) into the Renderer and its payload and
 * forward them to the member handler of the component passed as user. startup tears the window and
 * swap chain down and builds them again, while the ImGui instance survives and is only rebound.
 * The post-render handler acquires an image, copies the frame into it, runs the GUI callbacks and
 * presents. A failed acquire drops the swap chain so that the next frame rebuilds it.
 */
#include "render/components/window_component.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/input_event_queue.h"
#include "render/scene/camera_set.h"
#include "render/scene/gpu_camera.h"
#include "render/renderer.h"

namespace qel {

namespace {

constexpr const char* kTag = "WindowComponent";

// Valid only because register_with passes this as the user pointer, so the component must outlive
// every stage call.
WindowComponent* self(void* user) { return static_cast<WindowComponent*>(user); }

// Only the format and size of the InitPayload are used; its resourcesPath is ignored here.
bool on_init_cb(uint64_t a, uint64_t b, void* user) {
    const InitPayload* p = stage_payload<InitPayload>(b);
    return self(user)->on_init(*stage_renderer(a), p->colorFormat, p->width, p->height);
}
bool on_shutdown_cb(uint64_t, uint64_t, void* user) { return self(user)->on_shutdown(); }
bool on_update_cb(uint64_t, uint64_t, void* user) { return self(user)->on_update(); }
bool on_resize_cb(uint64_t a, uint64_t b, void* user) {
    const ResizePayload* p = stage_payload<ResizePayload>(b);
    return self(user)->on_resize(*stage_renderer(a), p->width, p->height);
}
bool on_post_render_cb(uint64_t a, uint64_t b, void* user) {
    // Only the command buffer is taken from the RenderPayload; its cameraIndex is not read.
    return self(user)->on_post_render(*stage_renderer(a), stage_payload<RenderPayload>(b)->commandBuffer);
}

}  // namespace

WindowComponent::WindowComponent(Allocator* allocator)
    : mAllocator(allocator), mTitle(allocator), mGuiCallbacks(allocator), mInputListeners(allocator) {}

// destroy_handles nulls each handle, so after a Shutdown stage this call finds nothing left to
// destroy.
WindowComponent::~WindowComponent() { destroy_handles(); }

void WindowComponent::register_with(Renderer& renderer) {
    renderer.register_callback(InjectionPoint_Init, &on_init_cb, kPriority, this);
    renderer.register_callback(InjectionPoint_Shutdown, &on_shutdown_cb, kPriority, this);
    renderer.register_callback(InjectionPoint_Update, &on_update_cb, kPriority, this);
    renderer.register_callback(InjectionPoint_Resize, &on_resize_cb, kPriority, this);
    renderer.register_callback(InjectionPoint_PostRender, &on_post_render_cb, kPriority, this);
}

// Device and queue are fetched again on every call, so a restart uses the renderer's current ones.
bool WindowComponent::startup(Renderer& renderer) {
    mDevice = renderer.device();
    mQueue = renderer.command_queue();
    // The overlay lets go of the window first. The swap chain, made from the window, is destroyed
    // before the window itself.
    if (mImGui) backend::imgui_reset_window(mImGui);
    if (mSwapChain) backend::destroy_swap_chain(mSwapChain);
    if (mWindow) backend::destroy_window(mWindow);
    mSwapChain = nullptr;
    mWindow = nullptr;
    // This named an image of the chain just destroyed.
    mCurrentImage = nullptr;

    mWindow = backend::create_window(mDevice, mWidth, mHeight, mTitle.c_str());
    if (!mWindow) {
        QEL_LOG_ERROR(kTag, "startup: Failed to create a window.");
        return false;
    }
    mSwapChain = backend::create_swap_chain(mDevice, mWindow, mQueue, mColorFormat);
    // The window is kept. on_post_render tries again to make the swap chain while mSwapChain is
    // null.
    if (!mSwapChain) {
        QEL_LOG_ERROR(kTag, "startup: Failed to create a swap chain.");
        return false;
    }
    // An existing overlay is only moved to the new window. It is created on the first successful
    // startup alone.
    if (mImGui) {
        backend::imgui_set_window(mImGui, mWindow);
        return true;
    }
    mImGui = backend::create_imgui_instance(mDevice, mWindow, mColorFormat);
    if (!mImGui) {
        QEL_LOG_ERROR(kTag, "startup: Failed to create the imgui instance");
        return false;
    }
    return true;
}

bool WindowComponent::on_init(Renderer& renderer, uint32_t colorFormat, uint32_t width, uint32_t height) {
    mColorFormat = ETextureFormat(colorFormat);
    mWidth = width;
    mHeight = height;
    // Without a window (a headless machine) nothing is open to be closed.
    mOpen = startup(renderer) || mWindow != nullptr;
    return true;
}

bool WindowComponent::on_resize(Renderer& renderer, uint32_t width, uint32_t height) {
    mWidth = width;
    mHeight = height;
    // The stage reports success whatever startup returned, and the main camera is given the new
    // size either way.
    startup(renderer);
    gpu_camera::set_resolution(renderer.gpu_scene().cameras().get(kMainCamera), uint2{width, height});
    return true;
}

void WindowComponent::drain_events() {
    InputEvent event;
    // Every event goes to all listeners before the close check, and a close event only clears
    // mOpen; the window itself stays.
    while (poll_input_event(&event)) {
        for (const CallbackEntry& listener : mInputListeners)
            listener.function(0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&event)), listener.user);
        if (event.type == EInputEventType::CloseRequested || event.type == EInputEventType::Close) mOpen = false;
    }
}

bool WindowComponent::on_update() {
    poll_events();
    return true;
}

bool WindowComponent::poll_events() {
    // What this poll queues is handed out at the next call.
    drain_events();
    // Without a window the queue is still drained; only the window poll is skipped.
    if (!mWindow) return false;
    backend::poll_window_events(mWindow);
    return true;
}

bool WindowComponent::on_post_render(Renderer& renderer, CommandBuffer* cmd) {
    if (!mSwapChain && mWindow) mSwapChain = backend::create_swap_chain(mDevice, mWindow, mQueue, mColorFormat);
    // With no swap chain nothing is presented, but true lets the stage go on.
    if (!mSwapChain) return true;
    RenderTexture* image = backend::acquire_swap_chain_render_texture(mSwapChain);
    if (!image) {
        // Out of date: the next frame makes a new one of the surface's size.
        // The overlay's frame buffers name the old images, whose records the
        // new chain may reuse: they go first.
        if (mImGui) {
            backend::imgui_reset_window(mImGui);
            backend::imgui_set_window(mImGui, mWindow);
        }
        backend::destroy_swap_chain(mSwapChain);
        mSwapChain = nullptr;
        mCurrentImage = nullptr;
        return true;
    }
    mCurrentImage = image;
    // Without a color target the image is presented as it was acquired.
    if (RenderTexture* color = renderer.color_target()) backend::cmdb_copy_texture(cmd, color, image);
    // The viewport sets the scissor with it.
    backend::cmdb_set_viewport(cmd, 0, 0, mWidth, mHeight);
    if (mGuiEnabled && mImGui) {
        backend::imgui_new_frame(mImGui);
        WindowGuiPayload payload{cmd, image, -1};
        const uint64_t a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&renderer));
        const uint64_t b = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&payload));
        // a and b are packed as in the stage callbacks. The payload lives on this stack, so it is
        // valid only during each call.
        for (const CallbackEntry& gui : mGuiCallbacks) gui.function(a, b, gui.user);
        backend::imgui_render(mImGui);
        // The overlay is drawn over the copied frame, after all GUI callbacks have built the ImGui
        // frame.
        backend::cmdb_set_render_targets_1(cmd, image);
        backend::cmdb_render_imgui(cmd, mImGui, image);
    }
    // Presentation is only recorded into cmd and goes out with the stage's submission.
    backend::cmdb_present(cmd, image, mSwapChain);
    return true;
}

void WindowComponent::destroy_handles() {
    if (mImGui) backend::destroy_imgui_instance(mImGui);
    if (mSwapChain) backend::destroy_swap_chain(mSwapChain);
    if (mWindow) backend::destroy_window(mWindow);
    mImGui = nullptr;
    mSwapChain = nullptr;
    mWindow = nullptr;
    mCurrentImage = nullptr;
}

bool WindowComponent::on_shutdown() {
    destroy_handles();
    return true;
}

void WindowComponent::add_gui_callback(CallbackFunction function, void* user, uint8_t priority) {
    // A null function is dropped silently. The priority is stored, but entries run in the order
    // they were pushed.
    if (function && !mGuiCallbacks.push_back(CallbackEntry{function, user, priority}))
        QEL_LOG_ERROR("Window Component", "Out of memory: a GUI callback could not be added; it is not drawn.");
}

void WindowComponent::add_input_listener(CallbackFunction function, void* user, uint8_t priority) {
    if (function && !mInputListeners.push_back(CallbackEntry{function, user, priority}))
        QEL_LOG_ERROR("Window Component", "Out of memory: an input listener could not be added; it hears nothing.");
}

// The payload and user arguments are ignored; only a, the renderer, is used.
bool WindowComponent::draw_profiler(uint64_t renderer, uint64_t, void*) {
    stage_renderer(renderer)->profiler().draw_window();
    return true;
}

}  // namespace qel

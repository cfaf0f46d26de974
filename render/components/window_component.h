#pragma once
// The renderer's optional native window (stage priority 127): a window of the
// renderer's size with a swap chain and an ImGui overlay. Every rendered frame
// is copied into the next swap-chain image and presented in the post-render
// stage; the window's input events are drained from the process-wide queue in
// the update stage, the only place they are processed. Caller's thread only
// (the process's main thread, for GLFW).
#include <cstdint>

#include "core/allocator.h"
#include "core/callbacks.h"
#include "core/string.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"
#include "gpu/texture_types.h"

namespace qel {

class Renderer;

// What a GUI callback receives as its second argument (a pointer to it).
struct WindowGuiPayload {
    CommandBuffer* commandBuffer = nullptr;
    RenderTexture* image = nullptr;  // the swap-chain image of this frame
    int32_t cameraIndex = -1;
};

class WindowComponent {
public:
    static constexpr uint8_t kPriority = 127;

    explicit WindowComponent(Allocator* allocator);
    // Takes down what a missing Shutdown stage left behind.
    ~WindowComponent();
    WindowComponent(const WindowComponent&) = delete;
    WindowComponent& operator=(const WindowComponent&) = delete;

    // Init, Shutdown, Update, Resize and PostRender callbacks.
    void register_with(Renderer& renderer);

    // (Re)creates window, swap chain and overlay at the kept size; failures
    // are logged and leave the missing handles null.
    bool startup(Renderer& renderer);
    bool on_init(Renderer& renderer, uint32_t colorFormat, uint32_t width, uint32_t height);
    bool on_resize(Renderer& renderer, uint32_t width, uint32_t height);
    bool on_update();
    bool on_post_render(Renderer& renderer, CommandBuffer* cmd);
    bool on_shutdown();
    // The update stage's drain and poll outside the stage: true when a window
    // was polled.
    bool poll_events();

    // GUI callbacks run inside the overlay's ImGui frame as
    // (renderer, &WindowGuiPayload, user); input listeners as
    // (0, &InputEvent, user). Both in the order they were added.
    void add_gui_callback(CallbackFunction function, void* user, uint8_t priority = kPriority);
    void add_input_listener(CallbackFunction function, void* user, uint8_t priority = kPriority);
    // A GUI callback that draws the renderer's profiler timeline.
    static bool draw_profiler(uint64_t renderer, uint64_t payload, void* user);

    bool is_open() const { return mOpen; }
    bool gui_enabled() const { return mGuiEnabled; }
    void set_gui_enabled(bool enabled) { mGuiEnabled = enabled; }
    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    ETextureFormat color_format() const { return mColorFormat; }
    Window* window() const { return mWindow; }
    SwapChain* swap_chain() const { return mSwapChain; }
    ImGuiInstance* imgui() const { return mImGui; }
    RenderTexture* current_image() const { return mCurrentImage; }

private:
    void destroy_handles();
    void drain_events();

    Allocator* mAllocator;
    String mTitle;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    ETextureFormat mColorFormat = ETextureFormat::None;
    bool mGuiEnabled = true;
    bool mOpen = false;
    VulkanDevice* mDevice = nullptr;
    CommandQueue* mQueue = nullptr;
    Window* mWindow = nullptr;
    SwapChain* mSwapChain = nullptr;
    ImGuiInstance* mImGui = nullptr;
    RenderTexture* mCurrentImage = nullptr;
    Vector<CallbackEntry> mGuiCallbacks;
    Vector<CallbackEntry> mInputListeners;
};

}  // namespace qel

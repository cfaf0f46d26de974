// The native GLFW window: its Vulkan surface, input callbacks that feed the
// input-event queue, and the cursor and size queries.
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include "core/allocator.h"
#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/input_event_queue.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_window.h"

namespace qel::vk_backend {

namespace {

void push(const InputEvent& event) { push_input_event(&event); }

// Closing is noticed by polling the should-close flag.
void on_close(GLFWwindow*) {}

// Only press and release become events, so a held key gives one KeyPressed and one KeyReleased;
// the GLFW key code is passed on unchanged, and scancode and modifiers are dropped.
void on_key(GLFWwindow*, int key, int, int action, int) {
    if (action != GLFW_PRESS && action != GLFW_RELEASE) return;  // repeats
    InputEvent event;
    event.type = action == GLFW_PRESS ? EInputEventType::KeyPressed : EInputEventType::KeyReleased;
    event.key = key;
    push(event);
}

// Buttons other than left, right and middle produce no event; pressed is 1 on press and 0 on
// release.
void on_mouse_button(GLFWwindow*, int button, int action, int) {
    if (action != GLFW_PRESS && action != GLFW_RELEASE) return;
    EMouseButton engineButton;
    switch (button) {
        case GLFW_MOUSE_BUTTON_LEFT: engineButton = EMouseButton::Left; break;
        case GLFW_MOUSE_BUTTON_RIGHT: engineButton = EMouseButton::Right; break;
        case GLFW_MOUSE_BUTTON_MIDDLE: engineButton = EMouseButton::Middle; break;
        default: return;
    }
    InputEvent event;
    event.type = EInputEventType::MouseButton;
    event.mouse.button = engineButton;
    event.mouse.pressed = action == GLFW_PRESS ? 1 : 0;
    push(event);
}

// GLFW reports the cursor relative to the window's content area, and adding the window position
// turns it into screen coordinates: a window at (100, 50) with the cursor at (10, 20) gives (110,
// 70).
void on_cursor(GLFWwindow* window, double x, double y) {
    int wx = 0, wy = 0;
    glfwGetWindowPos(window, &wx, &wy);
    InputEvent event;
    event.type = EInputEventType::CursorMoved;
    event.cursor.x = static_cast<float>(wx + x);
    event.cursor.y = static_cast<float>(wy + y);
    push(event);
}

// Only the vertical offset is kept; horizontal scrolling produces an event with no horizontal
// value.
void on_scroll(GLFWwindow*, double, double y) {
    InputEvent event;
    event.type = EInputEventType::Scroll;
    event.scroll = static_cast<float>(y);
    push(event);
}

void on_glfw_error(int, const char* description) { QEL_LOG_ERROR("Vulkan API", "GLFW Error: %s", description); }

}  // namespace

// Returns null, with no record made, when there is no device or GLFW is not available on it.
Window* create_window(VulkanDevice* device, uint32_t width, uint32_t height, const char* title) {
    if (!device || !device->glfwAvailable) return nullptr;
    Allocator* allocator = GraphicsAPI::get_allocator();
    Window* window = allocator->make_new<Window>();
    if (!window) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a window record.");
        return nullptr;
    }
    window->allocator = allocator;
    window->device = device;
    window->width = width;
    window->height = height;

    // GLFW_NO_API keeps GLFW from making an OpenGL context, since presentation goes through a
    // Vulkan surface; the window is not resizable, so the user cannot drag it to another size.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    window->window = glfwCreateWindow(static_cast<int>(width), static_cast<int>(height), title ? title : "",
                                      nullptr, nullptr);
    if (!window->window) {
        // Callbacks and a surface for no window would only fail later.
        QEL_ASSERT_MSG("Vulkan API: Failed to create window.");
        allocator->make_delete(window);
        return nullptr;
    }
    glfwSetWindowCloseCallback(window->window, on_close);
    glfwSetKeyCallback(window->window, on_key);
    glfwSetMouseButtonCallback(window->window, on_mouse_button);
    glfwSetCursorPosCallback(window->window, on_cursor);
    glfwSetScrollCallback(window->window, on_scroll);
    // The error callback is global to GLFW, not tied to this window, so every new window sets it
    // again.
    glfwSetErrorCallback(on_glfw_error);

    // Without a surface the window is still whole as a window: it takes input
    // and answers its queries, and create_swap_chain refuses it, so nothing
    // ever reaches the driver for the surface that is not there.
    VkResult result = injected_result(EVkCall::CreateWindowSurface);
    // The injected result can force a failure before the real call; when it is not VK_SUCCESS,
    // glfwCreateWindowSurface is never called.
    if (result == VK_SUCCESS)
        result = glfwCreateWindowSurface(device->instance, window->window, allocation_callbacks(), &window->surface);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API",
                      "Failed to create the window's surface (VkResult %d): the window has no surface, so no swap "
                      "chain can be made for it and nothing is presented in it; it still takes input.",
                      result);
        // A null surface makes destroy_window skip vkDestroySurfaceKHR and makes create_swap_chain
        // refuse the window.
        window->surface = VK_NULL_HANDLE;
    }
    return window;
}

void destroy_window(Window* window) {
    if (!window) return;
    // The surface is destroyed before the GLFW window it was made from, and the input queue is
    // released only once the window is gone.
    if (window->surface)
        vkDestroySurfaceKHR(window->device->instance, window->surface, allocation_callbacks());
    glfwDestroyWindow(window->window);
    release_input_event_queue();
    window->allocator->make_delete(window);
}

void poll_window_events(Window* window) {
    // While the close flag stays set, each call pushes another CloseRequested and skips polling,
    // so no other input is collected.
    if (glfwWindowShouldClose(window->window)) {
        InputEvent event;
        event.type = EInputEventType::CloseRequested;
        push(event);
        return;
    }
    glfwPollEvents();
    set_input_events_polled();
}

void set_cursor_visible(Window* window, bool visible) {
    // GLFW_CURSOR_DISABLED hides the cursor and locks it to the window, rather than only hiding
    // it.
    glfwSetInputMode(window->window, GLFW_CURSOR, visible ? GLFW_CURSOR_NORMAL : GLFW_CURSOR_DISABLED);
}

void set_cursor_position(Window* window, int2 position) {
    int wx = 0, wy = 0;
    glfwGetWindowPos(window->window, &wx, &wy);
    // The position is in screen coordinates and becomes window-relative by subtracting the window
    // position: (110, 70) with the window at (100, 50) sets (10, 20).
    glfwSetCursorPos(window->window, position.x - wx, position.y - wy);
}

int2 get_cursor_position(Window* window) {
    double x = 0.0, y = 0.0;
    glfwGetCursorPos(window->window, &x, &y);
    // The value is window-relative and truncated toward zero, so 10.9 becomes 10.
    return int2{static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

int2 get_window_center(Window* window) {
    int wx = 0, wy = 0, w = 0, h = 0;
    glfwGetWindowPos(window->window, &wx, &wy);
    glfwGetWindowSize(window->window, &w, &h);
    // The center is in screen coordinates, halved with integer division: a 1281-wide window at x 0
    // gives 640.
    return int2{wx + w / 2, wy + h / 2};
}

int2 get_window_size(Window* window) {
    int w = 0, h = 0;
    glfwGetWindowSize(window->window, &w, &h);
    return int2{w, h};
}

bool is_window_minimized(Window* window) { return glfwGetWindowAttrib(window->window, GLFW_ICONIFIED) != 0; }

}  // namespace qel::vk_backend

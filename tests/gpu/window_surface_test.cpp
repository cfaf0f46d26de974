// A window whose Vulkan surface the driver would not make (made to fail by
// the result seam), on a private Xvfb: the window is still handed out, says
// once that it has no surface and what that means, takes input and answers
// its queries, and the swap chain refuses it without reaching the driver.
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "gpu/input_event_queue.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_window.h"
#include "gpu_test_fixture.h"
#include "window/window_polling.h"
#include "window/xvfb_server.h"

namespace qel::test {
namespace {

using vk_backend::EVkCall;

// The device fixture with its own X server, started before the device so
// that the device has GLFW. This program's other suites run without a
// display: what the suite changed in the process is put back after it.
class WindowSurfaceTest : public GpuTest {
protected:
    static void SetUpTestSuite() {
        const char* display = std::getenv("DISPLAY");
        sHadDisplay = display != nullptr;
        sDisplay = display ? display : "";
        sErrorCallback = glfwSetErrorCallback(nullptr);
        glfwSetErrorCallback(sErrorCallback);
        sXvfb = new XvfbServer();
        ASSERT_TRUE(sXvfb->start(640, 480)) << "Xvfb did not start";
        GpuTest::SetUpTestSuite();
        ASSERT_TRUE(device()->glfwAvailable);
    }
    static void TearDownTestSuite() {
        GpuTest::TearDownTestSuite();
        delete sXvfb;
        sXvfb = nullptr;
        glfwSetErrorCallback(sErrorCallback);
        if (sHadDisplay) setenv("DISPLAY", sDisplay.c_str(), 1);
        else unsetenv("DISPLAY");
    }
    void TearDown() override {
        vk_backend::reset_vulkan_call_faults();
        GpuTest::TearDown();
    }

    static inline XvfbServer* sXvfb = nullptr;
    static inline bool sHadDisplay = false;
    static inline std::string sDisplay;
    static inline GLFWerrorfun sErrorCallback = nullptr;
};

TEST_F(WindowSurfaceTest, AWindowWithoutASurfaceTakesInputAndIsRefusedASwapChain) {
    vk_backend::fail_vulkan_call(EVkCall::CreateWindowSurface, 1);
    Window* window = backend::create_window(device(), 320, 240, "no surface");
    EXPECT_EQ(vk_backend::vulkan_call_count(EVkCall::CreateWindowSurface), 1u);
    vk_backend::fail_vulkan_call(EVkCall::CreateWindowSurface, 0);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->surface, VK_NULL_HANDLE);
    EXPECT_EQ(log().count("Failed to create the window's surface (VkResult -1): the window has no surface, so no "
                          "swap chain can be made for it and nothing is presented in it; it still takes input."),
              1u);
    size_t errors = 0;
    for (const LoggedLine& line : log().lines) errors += line.level >= LOG_ERROR;
    EXPECT_EQ(errors, 1u);

    // Refused before any driver call on the missing surface (the validation
    // layer would report one).
    EXPECT_EQ(backend::create_swap_chain(device(), window, queue(), ETextureFormat::BGRA8), nullptr);

    // Still a window: it answers its queries, the cursor goes where it is
    // put, and closing it reaches the input queue.
    ASSERT_TRUE(poll_until(window, [&] {
        const int2 size = backend::get_window_size(window);
        return size.x == 320 && size.y == 240;
    }));
    const int2 centre = backend::get_window_center(window);
    backend::set_cursor_position(window, centre);
    const int2 cursor = backend::get_cursor_position(window);
    EXPECT_EQ(cursor.x, 160);
    EXPECT_EQ(cursor.y, 120);
    glfwSetWindowShouldClose(window->window, GLFW_TRUE);  // as the user closing it does
    backend::poll_window_events(window);
    const Vector<InputEvent>* events = get_input_events();
    ASSERT_NE(events, nullptr);
    ASSERT_GT(events->size(), 0u);
    EXPECT_EQ((*events)[events->size() - 1].type, EInputEventType::CloseRequested);
    backend::destroy_window(window);

    // The next window has its surface, and a swap chain is made for it.
    log().clear();
    window = backend::create_window(device(), 320, 240, "surface");
    ASSERT_NE(window, nullptr);
    EXPECT_NE(window->surface, VK_NULL_HANDLE);
    SwapChain* swap = backend::create_swap_chain(device(), window, queue(), ETextureFormat::BGRA8);
    EXPECT_NE(swap, nullptr);
    backend::destroy_swap_chain(swap);
    backend::destroy_window(window);
    EXPECT_FALSE(log().contains("Vulkan API"));
}

}  // namespace
}  // namespace qel::test

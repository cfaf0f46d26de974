// The native window on a virtual X server: input events sent to it arrive in
// the input-event queue, and frames cleared and overlaid with ImGui are
// presented through the swap chain and read back from the screen.
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "gpu/input_event_queue.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_imgui.h"
#include "gpu/vulkan/vk_window.h"
#include "gpu_test_fixture.h"
#include "screen_capture.h"
#include "window_polling.h"
#include "fake_input.h"
#include "xvfb_server.h"

namespace qel::test {
namespace {

constexpr ETextureFormat kSwapFormat = ETextureFormat::BGRA8;

uint32_t count_events(EInputEventType type) {
    const Vector<InputEvent>* events = get_input_events();
    uint32_t n = 0;
    if (events)
        for (uint32_t i = 0; i < events->size(); ++i) n += (*events)[i].type == type ? 1 : 0;
    return n;
}

uint32_t event_count() {
    const Vector<InputEvent>* events = get_input_events();
    return events ? events->size() : 0;
}

// Pixels of the window's region that show `colour` (within rounding).
uint32_t count_colour(const ScreenImage& image, int x0, int y0, int width, int height, Rgb colour) {
    uint32_t n = 0;
    for (int y = y0; y < y0 + height; ++y)
        for (int x = x0; x < x0 + width; ++x) {
            const Rgb p = image.at(x, y);
            n += std::abs(p.r - colour.r) <= 1 && std::abs(p.g - colour.g) <= 1 && std::abs(p.b - colour.b) <= 1;
        }
    return n;
}

// A red rectangle on the foreground and a small ImGui window with text.
void draw_overlay() {
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(40, 30), ImVec2(120, 90), IM_COL32(255, 0, 0, 255));
    ImGui::SetNextWindowPos(ImVec2(150, 120));
    ImGui::SetNextWindowSize(ImVec2(120, 60));
    ImGui::Begin("qel overlay");
    ImGui::Text("overlay");
    ImGui::End();
}

constexpr Rgb kClearRgb{0, 128, 255};
const float4 kClear{0.0f, 0.5f, 1.0f, 1.0f};
constexpr Rgb kRed{255, 0, 0};

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sXvfb = new XvfbServer();
        ASSERT_TRUE(sXvfb->start(1600, 1200)) << "Xvfb did not start";
        sEngine = new LoggedEngineScope();
        ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
        backend::enable_debug_layer();
        sDevice = backend::create_device(EDeviceSelection::Best, 0);
        ASSERT_NE(sDevice, nullptr);
        ASSERT_TRUE(sDevice->glfwAvailable);
    }
    static void TearDownTestSuite() {
        if (sDevice) backend::destroy_device(sDevice);
        sDevice = nullptr;
        if (sEngine) {
            GraphicsAPI::reset_backend();
            EXPECT_EQ(sEngine->logger.validationMessages, 0u);
            delete sEngine;
        }
        sEngine = nullptr;
        delete sXvfb;
        sXvfb = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(sDevice, nullptr);
        log().clear();
    }
    void TearDown() override { EXPECT_EQ(log().validationMessages, 0u) << "validation layer reported problems"; }

    static CaptureLogger& log() { return sEngine->logger; }
    static CommandQueue* queue() { return backend::request_command_queue(sDevice, ECommandBufferType::Graphics, 0); }

    // Polls for a while (0.2 s unless said otherwise).
    static void settle(Window* window, int milliseconds = 200) {
        for (int i = 0; i < milliseconds / 10; ++i) {
            backend::poll_window_events(window);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    static int2 window_position(Window* window) {
        int x = 0, y = 0;
        glfwGetWindowPos(window->window, &x, &y);
        return int2{x, y};
    }

    // One frame as the window component draws it: clear, overlay, present.
    // False when no image was acquired or the frame was not presented.
    static bool present_frame(SwapChain* swap, ImGuiInstance* imgui, const float4& clear,
                              const std::function<void()>& gui, uint32_t viewport_width, uint32_t viewport_height) {
        backend::imgui_new_frame(imgui);
        gui();
        backend::imgui_render(imgui);
        RenderTexture* image = backend::acquire_swap_chain_render_texture(swap);
        if (!image) return false;
        CommandBuffer* cmd = backend::create_command_buffer(sDevice, ECommandBufferType::Graphics);
        backend::reset_command_buffer(cmd);
        backend::cmdb_set_viewport(cmd, 0, 0, viewport_width, viewport_height);
        backend::cmdb_clear_render_texture(cmd, image, &clear);
        backend::cmdb_render_imgui(cmd, imgui, image);
        backend::cmdb_present(cmd, image, swap);
        backend::close_command_buffer(cmd);
        backend::submit_command_buffer(queue(), cmd);
        backend::wait_command_queue(queue());
        backend::destroy_command_buffer(cmd);
        // A submission that could not present leaves the image with the
        // presentation engine's user: the next acquires would wait forever.
        return !log().contains("Failed to present the swap chain image");
    }

    // The window's new size taken up again as the window component does it,
    // after the overlay was reset and the old swap chain destroyed: a swap
    // chain of the new size, the overlay brought up on the window, frames
    // presented into every image. The screen then shows the new frame over
    // the whole window, beyond the old size too.
    static void recreate_and_present(Window* window, ImGuiInstance* imgui, uint32_t width, uint32_t height,
                                     uint32_t old_width, uint32_t old_height, const char* png, SwapChain** swap) {
        *swap = backend::create_swap_chain(sDevice, window, queue(), kSwapFormat);
        ASSERT_NE(*swap, nullptr);
        EXPECT_EQ((*swap)->extent.width, width);
        EXPECT_EQ((*swap)->extent.height, height);
        backend::imgui_set_window(imgui, window);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(present_frame(*swap, imgui, kClear, draw_overlay, width, height));
        settle(window);

        const ScreenImage screen = capture_screen();
        ASSERT_GT(screen.width, 0);
        const int2 pos = window_position(window);
        const int w = static_cast<int>(width), h = static_cast<int>(height);
        const int oldW = static_cast<int>(old_width), oldH = static_cast<int>(old_height);
        write_png(screen, pos.x, pos.y, w, h, png);
        EXPECT_EQ(count_colour(screen, pos.x + 40, pos.y + 30, 80, 60, kRed), 80u * 60u);
        EXPECT_EQ(count_colour(screen, pos.x + oldW, pos.y, w - oldW, h, kClearRgb), uint32_t((w - oldW) * h));
        EXPECT_EQ(count_colour(screen, pos.x, pos.y + oldH, w, h - oldH, kClearRgb), uint32_t(w * (h - oldH)));
    }

    static inline XvfbServer* sXvfb = nullptr;
    static inline LoggedEngineScope* sEngine = nullptr;
    static inline VulkanDevice* sDevice = nullptr;
};

TEST_F(WindowTest, MouseAndKeyboardEventsReachTheQueue) {
    Window* window = backend::create_window(sDevice, 320, 240, "qel input");
    ASSERT_NE(window, nullptr);
    // Away from the screen's corner, so that screen and window positions differ.
    glfwSetWindowPos(window->window, 110, 70);
    ASSERT_TRUE(poll_until(window, [&] { return window_position(window).x == 110; }));
    const int2 pos = window_position(window);
    FakeInput input;
    ASSERT_TRUE(input.ok());
    auto last_cursor_is = [&](float x, float y) {
        const Vector<InputEvent>* events = get_input_events();
        if (!events) return false;
        for (uint32_t i = events->size(); i-- > 0;)
            if ((*events)[i].type == EInputEventType::CursorMoved)
                return (*events)[i].cursor.x == x && (*events)[i].cursor.y == y;
        return false;
    };

    // Cursor positions are on the screen: the window's top-left corner is its position.
    input.move(pos.x + 50, pos.y + 60);
    EXPECT_TRUE(poll_until(window, [&] { return last_cursor_is(pos.x + 50.0f, pos.y + 60.0f); }));
    // GLFW on X11 takes a motion to its last warp position (initially the
    // corner) for the echo of that warp: warp elsewhere first.
    backend::set_cursor_position(window, int2{pos.x + 5, pos.y + 5});
    input.move(pos.x, pos.y);
    EXPECT_TRUE(poll_until(window, [&] { return last_cursor_is(float(pos.x), float(pos.y)); }));
    input.move(pos.x + 100, pos.y + 100);
    EXPECT_TRUE(poll_until(window, [&] { return last_cursor_is(pos.x + 100.0f, pos.y + 100.0f); }));

    // X buttons 1, 2, 3 are left, middle, right; the engine numbers them 0, 1, 2.
    struct Click {
        unsigned int xButton;
        EMouseButton engineButton;
    };
    for (Click click : {Click{3, EMouseButton::Right}, Click{2, EMouseButton::Middle}, Click{1, EMouseButton::Left}}) {
        SCOPED_TRACE(click.xButton);
        const uint32_t first = count_events(EInputEventType::MouseButton);
        input.click(click.xButton);
        ASSERT_TRUE(poll_until(window, [&] { return count_events(EInputEventType::MouseButton) == first + 2; }));
        const Vector<InputEvent>& events = *get_input_events();
        uint32_t seen = 0;
        for (uint32_t i = 0; i < events.size(); ++i) {
            if (events[i].type != EInputEventType::MouseButton) continue;
            if (seen++ < first) continue;
            EXPECT_EQ(events[i].mouse.button, click.engineButton);
            EXPECT_EQ(events[i].mouse.pressed, seen == first + 1 ? 1 : 0);
        }
    }

    // Wheel up and down: vertical offsets +1 and -1.
    input.click(4);
    input.click(5);
    ASSERT_TRUE(poll_until(window, [&] { return count_events(EInputEventType::Scroll) == 2; }));
    {
        const Vector<InputEvent>& events = *get_input_events();
        float offsets[2] = {};
        uint32_t n = 0;
        for (uint32_t i = 0; i < events.size(); ++i)
            if (events[i].type == EInputEventType::Scroll && n < 2) offsets[n++] = events[i].scroll;
        EXPECT_EQ(offsets[0], 1.0f);
        EXPECT_EQ(offsets[1], -1.0f);
    }

    // A key held down gives one press and one release, whatever repeats it made.
    input.key("a", true);
    settle(window, 800);  // long past the keyboard's repeat delay
    input.key("a", false);
    ASSERT_TRUE(poll_until(window, [&] { return count_events(EInputEventType::KeyReleased) == 1; }));
    EXPECT_EQ(count_events(EInputEventType::KeyPressed), 1u);
    for (uint32_t i = 0; i < event_count(); ++i) {
        const InputEvent& e = (*get_input_events())[i];
        if (e.type == EInputEventType::KeyPressed || e.type == EInputEventType::KeyReleased) {
            EXPECT_EQ(e.key, GLFW_KEY_A);
        }
    }
    EXPECT_TRUE(input_events_polled());

    backend::destroy_window(window);
    EXPECT_EQ(get_input_events(), nullptr);
    EXPECT_FALSE(input_events_polled());
}

// The overlay's platform back end sits in front of the window's callbacks:
// input still reaches the queue once per event, also after the overlay was
// taken down and brought up again on the same window.
TEST_F(WindowTest, InputReachesTheQueueThroughTheOverlay) {
    Window* window = backend::create_window(sDevice, 320, 240, "qel overlay input");
    ASSERT_NE(window, nullptr);
    settle(window);
    ImGuiInstance* imgui = backend::create_imgui_instance(sDevice, window, kSwapFormat);
    ASSERT_NE(imgui, nullptr);
    const int2 pos = window_position(window);
    FakeInput input;
    ASSERT_TRUE(input.ok());
    input.move(pos.x + 20, pos.y + 20);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        input.click(1);
        input.key("b", true);
        input.key("b", false);
        const uint32_t want = static_cast<uint32_t>(round);
        ASSERT_TRUE(poll_until(window, [&] { return count_events(EInputEventType::KeyReleased) == want; }));
        settle(window);
        EXPECT_EQ(count_events(EInputEventType::MouseButton), 2 * want);
        EXPECT_EQ(count_events(EInputEventType::KeyPressed), want);
        EXPECT_EQ(count_events(EInputEventType::KeyReleased), want);
        backend::imgui_reset_window(imgui);
        backend::imgui_set_window(imgui, window);
    }
    backend::destroy_imgui_instance(imgui);
    backend::destroy_window(window);
}

TEST_F(WindowTest, AClosedWindowPushesOneCloseEventPerPollAndNothingElse) {
    Window* window = backend::create_window(sDevice, 200, 150, "qel close");
    ASSERT_NE(window, nullptr);
    settle(window);
    glfwSetWindowShouldClose(window->window, GLFW_TRUE);  // as the user closing it does
    const int2 pos = window_position(window);
    FakeInput input;
    input.move(pos.x + 20, pos.y + 20);
    input.click(1);
    const uint32_t before = event_count();
    for (int i = 0; i < 3; ++i) {
        backend::poll_window_events(window);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(event_count(), before + 3);
    for (uint32_t i = before; i < before + 3; ++i) EXPECT_EQ((*get_input_events())[i].type, EInputEventType::CloseRequested);
    backend::destroy_window(window);
}

TEST_F(WindowTest, CursorAndCentreQueries) {
    Window* window = backend::create_window(sDevice, 320, 240, "qel geometry");
    ASSERT_NE(window, nullptr);
    glfwSetWindowSize(window->window, 1281, 721);
    glfwSetWindowPos(window->window, 100, 50);
    ASSERT_TRUE(poll_until(window, [&] {
        const int2 p = window_position(window);
        const int2 s = backend::get_window_size(window);
        return p.x == 100 && p.y == 50 && s.x == 1281 && s.y == 721;
    }));
    const int2 centre = backend::get_window_center(window);
    EXPECT_EQ(centre.x, 740);
    EXPECT_EQ(centre.y, 410);

    backend::set_cursor_position(window, int2{130, 90});
    const int2 cursor = backend::get_cursor_position(window);
    EXPECT_EQ(cursor.x, 30);
    EXPECT_EQ(cursor.y, 40);
    EXPECT_FALSE(backend::is_window_minimized(window));
    backend::destroy_window(window);
}

TEST_F(WindowTest, PresentedFrameShowsTheClearColourAndTheOverlay) {
    Window* window = backend::create_window(sDevice, 320, 240, "qel overlay");
    ASSERT_NE(window, nullptr);
    settle(window);
    SwapChain* swap = backend::create_swap_chain(sDevice, window, queue(), kSwapFormat);
    ASSERT_NE(swap, nullptr);
    ImGuiInstance* imgui = backend::create_imgui_instance(sDevice, window, kSwapFormat);
    ASSERT_NE(imgui, nullptr);

    // Present a few frames so every image of the chain has been shown once.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(present_frame(swap, imgui, kClear, draw_overlay, 320, 240));
    // One frame buffer per swap-chain image drawn into, never more.
    EXPECT_LE(imgui->frameBuffers.size(), kSwapChainImages);
    settle(window);

    const ScreenImage screen = capture_screen();
    ASSERT_GT(screen.width, 0);
    const int2 pos = window_position(window);
    write_png(screen, pos.x, pos.y, 320, 240, "window_overlay.png");
    // The rectangle is red through and through, the rest of the window outside
    // the ImGui window shows the clear colour.
    EXPECT_EQ(count_colour(screen, pos.x + 40, pos.y + 30, 80, 60, kRed), 80u * 60u);
    const uint32_t clearPixels = count_colour(screen, pos.x, pos.y, 320, 240, kClearRgb);
    EXPECT_EQ(clearPixels, 320u * 240u - 80u * 60u - 120u * 60u);
    // The ImGui window shows (its background is not the clear colour).
    EXPECT_EQ(count_colour(screen, pos.x + 150, pos.y + 120, 120, 60, kClearRgb), 0u);

    backend::destroy_imgui_instance(imgui);
    backend::destroy_swap_chain(swap);
    backend::destroy_window(window);
    EXPECT_FALSE(log().contains("Vulkan API"));
}

// The font atlas goes up through the queue's submission path: an upload that
// is refused or not waited for gives no overlay, and leaves nothing running
// that a later overlay would meet.
TEST_F(WindowTest, AFailedFontUploadGivesNoOverlayAndTheNextOneWorks) {
    Window* window = backend::create_window(sDevice, 320, 240, "qel fonts");
    ASSERT_NE(window, nullptr);
    SwapChain* swap = backend::create_swap_chain(sDevice, window, queue(), kSwapFormat);
    ASSERT_NE(swap, nullptr);
    for (vk_backend::EVkCall call : {vk_backend::EVkCall::QueueSubmit, vk_backend::EVkCall::WaitForFences}) {
        log().clear();
        vk_backend::fail_vulkan_call(call, 1, VK_ERROR_DEVICE_LOST);
        EXPECT_EQ(backend::create_imgui_instance(sDevice, window, kSwapFormat), nullptr);
        vk_backend::reset_vulkan_call_faults();
        EXPECT_TRUE(log().contains("Failed to upload the ImGui fonts.")) << int(call);
    }
    log().clear();
    ImGuiInstance* imgui = backend::create_imgui_instance(sDevice, window, kSwapFormat);
    ASSERT_NE(imgui, nullptr);
    EXPECT_TRUE(present_frame(swap, imgui, kClear, draw_overlay, 320, 240));
    EXPECT_FALSE(log().contains("Vulkan API"));
    backend::destroy_imgui_instance(imgui);
    backend::destroy_swap_chain(swap);
    backend::destroy_window(window);
}

// A failed result the overlay library reports through its hook turns the
// overlay off with one line: the frame still renders and presents, without
// the overlay, and the overlay's calls do nothing from then on.
TEST_F(WindowTest, AFailedOverlayResultTurnsTheOverlayOffAndTheFrameRendersWithoutIt) {
    Window* window = backend::create_window(sDevice, 320, 240, "qel overlay off");
    ASSERT_NE(window, nullptr);
    settle(window);
    SwapChain* swap = backend::create_swap_chain(sDevice, window, queue(), kSwapFormat);
    ASSERT_NE(swap, nullptr);
    ImGuiInstance* imgui = backend::create_imgui_instance(sDevice, window, kSwapFormat);
    ASSERT_NE(imgui, nullptr);
    ASSERT_TRUE(present_frame(swap, imgui, kClear, draw_overlay, 320, 240));

    // As the library reports a failed call, twice within one of its calls.
    vk_backend::imgui_check_vk_result(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    vk_backend::imgui_check_vk_result(VK_ERROR_MEMORY_MAP_FAILED);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(present_frame(swap, imgui, kClear, [] {}, 320, 240));
    EXPECT_FALSE(imgui->backendsUp);
    EXPECT_EQ(log().count_containing("Error: VkResult"), 1u);
    EXPECT_EQ(log().count_containing("the overlay is turned off"), 1u);
    settle(window);

    const ScreenImage screen = capture_screen();
    ASSERT_GT(screen.width, 0);
    const int2 pos = window_position(window);
    EXPECT_EQ(count_colour(screen, pos.x, pos.y, 320, 240, kClearRgb), 320u * 240u);

    backend::destroy_imgui_instance(imgui);
    backend::destroy_swap_chain(swap);
    backend::destroy_window(window);
}

// The images take the surface's extent; the ImGui frame buffer takes the
// image's, whatever the window was first asked for or the viewport says.
TEST_F(WindowTest, SwapChainAndOverlayUseTheSurfaceExtent) {
    Window* window = backend::create_window(sDevice, 320, 240, "qel extent");
    ASSERT_NE(window, nullptr);
    glfwSetWindowSize(window->window, 256, 200);
    ASSERT_TRUE(poll_until(window, [&] {
        const int2 s = backend::get_window_size(window);
        return s.x == 256 && s.y == 200;
    }));
    SwapChain* swap = backend::create_swap_chain(sDevice, window, queue(), kSwapFormat);
    ASSERT_NE(swap, nullptr);
    ASSERT_GE(swap->renderTextures.size(), 1u);
    for (uint32_t i = 0; i < swap->renderTextures.size() && i < kSwapChainImages; ++i) {
        EXPECT_EQ(swap->renderTextures[i].width, 256u);
        EXPECT_EQ(swap->renderTextures[i].height, 200u);
    }
    ImGuiInstance* imgui = backend::create_imgui_instance(sDevice, window, kSwapFormat);
    // The viewport still has the window's first size.
    ASSERT_TRUE(present_frame(swap, imgui, kClear, draw_overlay, window->width, window->height));
    backend::destroy_imgui_instance(imgui);
    backend::destroy_swap_chain(swap);
    backend::destroy_window(window);
}

// One frame buffer per target, as large as the target, even when the viewport
// is larger: the overlay reaches the target's last row and column and no further.
TEST_F(WindowTest, OverlayFrameBuffersFollowTheirTargets) {
    Window* window = backend::create_window(sDevice, 320, 240, "qel targets");
    ASSERT_NE(window, nullptr);
    ImGuiInstance* imgui = backend::create_imgui_instance(sDevice, window, kSwapFormat);
    RenderTexture* small = backend::create_render_texture(sDevice, ETextureDimension::Tex2D, 64, 48, 1, 1,
                                                          ESampleCount::One, ETextureFlags::None, kSwapFormat,
                                                          &kClear, "overlay target");
    RenderTexture* other = backend::create_render_texture(sDevice, ETextureDimension::Tex2D, 32, 32, 1, 1,
                                                          ESampleCount::One, ETextureFlags::None, kSwapFormat,
                                                          &kClear, "other target");
    GraphicsBuffer* readback = backend::create_graphics_buffer(sDevice, 64 * 48 * 4, 0, EGraphicsBufferType::Readback,
                                                               EGraphicsBufferFlags::None, "overlay readback");
    backend::imgui_new_frame(imgui);
    draw_overlay();
    backend::imgui_render(imgui);

    CommandBuffer* cmd = backend::create_command_buffer(sDevice, ECommandBufferType::Graphics);
    backend::reset_command_buffer(cmd);
    backend::cmdb_set_viewport(cmd, 0, 0, 320, 240);
    backend::cmdb_clear_render_texture(cmd, small, &kClear);
    backend::cmdb_render_imgui(cmd, imgui, small);
    backend::cmdb_render_imgui(cmd, imgui, small);
    EXPECT_EQ(imgui->frameBuffers.size(), 1u);
    backend::cmdb_clear_render_texture(cmd, other, &kClear);
    backend::cmdb_render_imgui(cmd, imgui, other);
    EXPECT_EQ(imgui->frameBuffers.size(), 2u);
    backend::cmdb_copy_texture_to_buffer(cmd, small, 0, readback, 0);
    backend::close_command_buffer(cmd);
    backend::submit_command_buffer(queue(), cmd);
    backend::wait_command_queue(queue());

    // BGRA bytes: the red rectangle covers x 40..63, y 30..47 of the target.
    const uint8_t* texels = static_cast<const uint8_t*>(backend::map_buffer(readback));
    ASSERT_NE(texels, nullptr);
    uint32_t red = 0, clear = 0;
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const uint8_t* p = texels + (y * 64 + x) * 4;
            const bool inRect = x >= 40 && y >= 30;
            if (inRect && p[2] == 255 && p[1] == 0 && p[0] == 0) ++red;
            if (!inRect && p[2] == kClearRgb.r && std::abs(p[1] - kClearRgb.g) <= 1 && p[0] == kClearRgb.b) ++clear;
        }
    backend::unmap_buffer(readback);
    EXPECT_EQ(red, 24u * 18u);
    EXPECT_EQ(clear, 64u * 48u - 24u * 18u);

    backend::imgui_reset_window(imgui);
    EXPECT_EQ(imgui->frameBuffers.size(), 0u);
    // Between reset and set the frame calls do nothing (ImGui would abort a
    // render without a frame), and the last frame's draw data is not recorded
    // through the Vulkan back end that is down; nor after a failed set.
    for (Window* next : {static_cast<Window*>(nullptr), window}) {
        backend::imgui_new_frame(imgui);
        backend::imgui_render(imgui);
        backend::reset_command_buffer(cmd);
        backend::cmdb_set_viewport(cmd, 0, 0, 64, 48);
        backend::cmdb_render_imgui(cmd, imgui, small);
        backend::close_command_buffer(cmd);
        backend::submit_command_buffer(queue(), cmd);
        backend::wait_command_queue(queue());
        log().clear();
        backend::imgui_set_window(imgui, next);
        EXPECT_EQ(log().contains("Vulkan API: imgui_set_window failed."), next == nullptr);
    }
    backend::destroy_command_buffer(cmd);
    backend::destroy_graphics_buffer(readback);
    backend::destroy_render_texture(other);
    backend::destroy_render_texture(small);
    backend::destroy_imgui_instance(imgui);
    backend::destroy_window(window);
}

// A resize as the window component does it: overlay down, swap chain and window
// made again at the new size, overlay up, and the next frame fills the new size.
TEST_F(WindowTest, ResizingRecreatesTheSwapChain) {
    Window* window = backend::create_window(sDevice, 320, 240, "qel resize");
    ASSERT_NE(window, nullptr);
    settle(window);
    SwapChain* swap = backend::create_swap_chain(sDevice, window, queue(), kSwapFormat);
    ImGuiInstance* imgui = backend::create_imgui_instance(sDevice, window, kSwapFormat);
    ASSERT_TRUE(present_frame(swap, imgui, kClear, draw_overlay, 320, 240));

    backend::imgui_reset_window(imgui);
    EXPECT_EQ(imgui->frameBuffers.size(), 0u);
    backend::destroy_swap_chain(swap);
    backend::destroy_window(window);
    window = backend::create_window(sDevice, 400, 300, "qel resize");
    ASSERT_NE(window, nullptr);
    settle(window);
    ASSERT_NO_FATAL_FAILURE(recreate_and_present(window, imgui, 400, 300, 320, 240, "window_resized.png", &swap));

    backend::destroy_imgui_instance(imgui);
    backend::destroy_swap_chain(swap);
    backend::destroy_window(window);
    EXPECT_FALSE(log().contains("Vulkan API"));
}

// A swap chain left behind by a window size change stops handing out images,
// quietly; the window component then makes a new one of the surface's size.
TEST_F(WindowTest, AStaleSwapChainIsRecreatedAtTheNewSize) {
    Window* window = backend::create_window(sDevice, 320, 240, "qel stale");
    ASSERT_NE(window, nullptr);
    settle(window);
    SwapChain* swap = backend::create_swap_chain(sDevice, window, queue(), kSwapFormat);
    ImGuiInstance* imgui = backend::create_imgui_instance(sDevice, window, kSwapFormat);
    ASSERT_TRUE(present_frame(swap, imgui, kClear, draw_overlay, 320, 240));

    glfwSetWindowSize(window->window, 400, 300);
    // Wait for the server to apply the size: a loaded machine can take longer than a fixed pause.
    ASSERT_TRUE(poll_until(window, [&] {
        int w = 0, h = 0;
        glfwGetFramebufferSize(window->window, &w, &h);
        return w == 400 && h == 300;
    }));
    log().clear();
    bool stale = false;
    for (int i = 0; i < 100 && !stale; ++i) stale = !present_frame(swap, imgui, kClear, draw_overlay, 320, 240);
    ASSERT_TRUE(stale) << "the swap chain kept handing out images after the size change";
    // Once stale it stays so: acquiring again holds nothing more.
    EXPECT_EQ(backend::acquire_swap_chain_render_texture(swap), nullptr);
    EXPECT_TRUE(swap->stale);
    for (const LoggedLine& line : log().lines) EXPECT_LT(line.level, LOG_ERROR) << line.text;

    backend::imgui_reset_window(imgui);
    backend::destroy_swap_chain(swap);
    ASSERT_NO_FATAL_FAILURE(recreate_and_present(window, imgui, 400, 300, 320, 240, "window_stale.png", &swap));

    backend::destroy_imgui_instance(imgui);
    backend::destroy_swap_chain(swap);
    backend::destroy_window(window);
}

// Without a display GLFW does not start: the device is headless and the
// window and swap chain are refused without a word.
TEST(HeadlessWindowTest, NoDisplayMeansNoWindowAndNoSwapChain) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    LoggedEngineScope engine;
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    VulkanDevice* device = backend::create_device(EDeviceSelection::Best, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->glfwAvailable);
    engine.logger.clear();
    EXPECT_EQ(backend::create_window(device, 320, 240, "none"), nullptr);
    EXPECT_EQ(backend::create_swap_chain(device, nullptr, nullptr, kSwapFormat), nullptr);
    EXPECT_TRUE(engine.logger.lines.empty());
    backend::destroy_device(device);
    GraphicsAPI::reset_backend();
}

}  // namespace
}  // namespace qel::test

// The rendering server with its native window on a private Xvfb (validation
// layer on): every rendered frame reaches the screen with the profiler's
// overlay drawn over it, a resize makes a window of the new size, input sent
// through XTest reaches the component's listeners, a close request clears the
// open flag, and a machine without a display renders without a window.
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "fake_input.h"
#include "gpu/graphics_api.h"
#include "gpu/input_event_queue.h"
#include "gpu/vulkan/vk_imgui.h"
#include "gpu/vulkan/vk_window.h"
#include "gpu_test_fixture.h"
#include "render/scene/camera_set.h"
#include "render/scene/gpu_camera.h"
#include "render/renderer.h"
#include "render/rendering_server.h"
#include "render/components/window_component.h"
#include "screen_capture.h"
#include "support/temp_dir.h"
#include "xvfb_server.h"

namespace qel::test {
namespace {

// Frame colours with channels 0 or 1 only, so their sRGB bytes are exact.
struct FrameColour {
    float4 linear;
    Rgb screen;
};
const FrameColour kFrames[] = {
    {{1, 0, 0, 1}, {255, 0, 0}},
    {{0, 1, 0, 1}, {0, 255, 0}},
    {{0, 0, 1, 1}, {0, 0, 255}},
    {{1, 1, 0, 1}, {255, 255, 0}},
    {{0, 1, 1, 1}, {0, 255, 255}},
};

// Where the test puts the profiler's ImGui window.
constexpr int kOverlayX = 96;
constexpr int kOverlayY = 64;

// The test's pass: clears "ColorRT" to the frame's colour in the post-render
// stage, ahead of the window component.
struct TestPass {
    float4 colour{0, 0, 0, 1};
    uint32_t frames = 0;
    bool enabled = true;
    static bool record(uint64_t a, uint64_t b, void* user) {
        TestPass* pass = static_cast<TestPass*>(user);
        if (!pass->enabled) return true;
        backend::cmdb_clear_render_texture(stage_payload<RenderPayload>(b)->commandBuffer,
                                           stage_renderer(a)->color_target(), &pass->colour);
        ++pass->frames;
        return true;
    }
};

bool place_profiler(uint64_t, uint64_t, void*) {
    ImGui::SetNextWindowPos(ImVec2(float(kOverlayX), float(kOverlayY)), ImGuiCond_Always);
    return true;
}

struct Listener {
    std::vector<InputEvent> events;
    static bool record(uint64_t a, uint64_t b, void* user) {
        EXPECT_EQ(a, 0u);
        static_cast<Listener*>(user)->events.push_back(*stage_payload<InputEvent>(b));
        return true;
    }
    uint32_t count(EInputEventType type) const {
        uint32_t n = 0;
        for (const InputEvent& e : events) n += e.type == type ? 1 : 0;
        return n;
    }
};

bool same(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1; }

uint32_t count_colour(const ScreenImage& image, int x0, int y0, int width, int height, Rgb colour) {
    uint32_t n = 0;
    for (int y = y0; y < y0 + height; ++y)
        for (int x = x0; x < x0 + width; ++x) n += same(image.at(x, y), colour) ? 1 : 0;
    return n;
}

// Repeats `step` until `done` holds; bounded generously for a loaded machine.
bool wait_until(const std::function<void()>& step, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        step();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class WindowComponentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sXvfb = new XvfbServer();
        ASSERT_TRUE(sXvfb->start(1024, 768)) << "Xvfb did not start";
    }
    static void TearDownTestSuite() {
        delete sXvfb;
        sXvfb = nullptr;
    }
    void SetUp() override {
        Singleton<StringCache>::create(memory_globals::system_allocator());
        ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
        backend::enable_debug_layer();
        mServer = new RenderingServer(memory_globals::system_allocator());
    }
    void TearDown() override {
        shutdown();
        delete mServer;
        if (GraphicsAPI::get().backend != EGraphicsBackend::None) GraphicsAPI::reset_backend();
        Singleton<StringCache>::destroy();
        EXPECT_EQ(engine.logger.validationMessages, 0u);
    }
    bool start(uint32_t width, uint32_t height) {
        // Registered before start-up, which sorts it ahead of the window (127).
        mServer->renderer().register_callback(InjectionPoint_PostRender, &TestPass::record, 200, &mPass);
        RenderingServerStartupParams params;
        params.width = width;
        params.height = height;
        params.resourcesPath = QEL_ASSETS_DIR;
        params.componentFlags = RenderingServerComponent_Window | RenderingServerComponent_Interop;
        if (!mServer->startup(params)) return false;
        // Large enough for the resized frames too.
        mShared = backend::create_graphics_buffer(mServer->device(), kSharedSize, 4, EGraphicsBufferType::GPU,
                                                  EGraphicsBufferFlags::None, "Camera Color Buffer");
        mServer->set_interop_color_buffer(mShared, kSharedSize);
        // A scene without instances: the frame runs the view (and its timings).
        const std::string path = mFolder.file("window_scene.json");
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fputs(R"({"version": 1, "instance_array": []})", f);
            std::fclose(f);
        }
        return mServer->load_scene(path.c_str());
    }
    void shutdown() {
        if (mShared) backend::destroy_graphics_buffer(mShared);
        mShared = nullptr;
        mServer->shutdown();
    }
    WindowComponent& window() { return *mServer->window(); }
    int2 window_position() {
        int x = 0, y = 0;
        glfwGetWindowPos(window().window()->window, &x, &y);
        return int2{x, y};
    }
    void render(const float4& colour) {
        mPass.colour = colour;
        EXPECT_TRUE(mServer->update());
        EXPECT_TRUE(mServer->render_frame(0xFFFFFFFFu)) << mServer->last_frame_code();
    }

    // Renders frames of `frame` until the screen shows it over the whole
    // window except where the profiler's window lies, and the profiler's
    // window covers its corner of the frame.
    void expect_frame_on_screen(const FrameColour& frame, int width, int height, const char* png) {
        ScreenImage screen;
        int2 pos{0, 0};
        const int overlayW = width - kOverlayX, overlayH = height - kOverlayY;
        const uint32_t outside = uint32_t(width * height - overlayW * overlayH);
        auto shown = [&] {
            screen = capture_screen();
            if (screen.width < pos.x + width || screen.height < pos.y + height) return false;
            const uint32_t all = count_colour(screen, pos.x, pos.y, width, height, frame.screen);
            const uint32_t inside = count_colour(screen, pos.x + kOverlayX, pos.y + kOverlayY, overlayW, overlayH,
                                                 frame.screen);
            return all - inside == outside && inside == 0;
        };
        const bool ok = wait_until(
            [&] {
                render(frame.linear);
                pos = window_position();
            },
            shown);
        write_png(screen, pos.x, pos.y, width, height, png);
        EXPECT_TRUE(ok) << "the window did not show the frame with the overlay; see " << png;
    }

    static inline XvfbServer* sXvfb = nullptr;
    LoggedEngineScope engine;
    RenderingServer* mServer = nullptr;
    TestPass mPass;
    GraphicsBuffer* mShared = nullptr;
    TempDir mFolder{"qel_window_component"};
    static constexpr uint64_t kSharedSize = 400 * 300 * 3;
};

TEST_F(WindowComponentTest, EveryFrameIsShownWithTheProfilerOverlayAndAResizeKeepsShowingThem) {
    // The overlay keeps no layout file in the working directory.
    std::remove("imgui.ini");
    ASSERT_TRUE(start(320, 240));
    ASSERT_TRUE(mServer->has_window());
    EXPECT_EQ(mServer->renderer().color_format(), ETextureFormat::BGRA8_SRGB);
    EXPECT_EQ(window().color_format(), ETextureFormat::BGRA8_SRGB);
    ASSERT_NE(window().window(), nullptr);
    ASSERT_NE(window().swap_chain(), nullptr);
    ASSERT_NE(window().imgui(), nullptr);
    EXPECT_TRUE(window().is_open());
    window().add_gui_callback(&place_profiler, nullptr);
    window().add_gui_callback(&WindowComponent::draw_profiler, nullptr);

    for (const FrameColour& frame : kFrames) {
        SCOPED_TRACE(testing::Message() << int(frame.screen.r) << "," << int(frame.screen.g) << ","
                                        << int(frame.screen.b));
        ASSERT_NO_FATAL_FAILURE(expect_frame_on_screen(frame, 320, 240, "window_component_frame.png"));
    }

    // A resize makes the window again at the new size, keeps the overlay and
    // gives the main camera the new resolution.
    ImGuiInstance* overlay = window().imgui();
    ASSERT_TRUE(mServer->renderer().resize(400, 300));
    EXPECT_EQ(window().imgui(), overlay);
    ASSERT_NE(window().window(), nullptr);
    ASSERT_NE(window().swap_chain(), nullptr);
    EXPECT_EQ(window().width(), 400u);
    const uint2 resolution = gpu_camera::get_resolution(mServer->renderer().get_main_camera());
    EXPECT_EQ(resolution.x, 400u);
    EXPECT_EQ(resolution.y, 300u);
    for (const FrameColour& frame : {kFrames[2], kFrames[0]})
        ASSERT_NO_FATAL_FAILURE(expect_frame_on_screen(frame, 400, 300, "window_component_resized.png"));

    EXPECT_GT(mPass.frames, 0u);
    shutdown();
    EXPECT_EQ(mServer->window(), nullptr);
    EXPECT_EQ(std::fopen("imgui.ini", "rb"), nullptr);
}

// A main camera smaller than the window: the view fills its corner and the
// rest of the window shows black, not what an earlier, larger frame left in
// the target.
TEST_F(WindowComponentTest, TheWindowOutsideASmallerCameraIsBlack) {
    ASSERT_TRUE(start(320, 240));
    window().add_gui_callback(&place_profiler, nullptr);
    window().add_gui_callback(&WindowComponent::draw_profiler, nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_frame_on_screen(kFrames[0], 320, 240, "window_component_full.png"));
    mPass.enabled = false;  // from now on the view alone writes the target
    gpu_camera::set_resolution(mServer->renderer().get_main_camera(), uint2{160, 120});
    const Rgb black{0, 0, 0};
    ScreenImage screen;
    int2 pos{0, 0};
    const bool ok = wait_until(
        [&] {
            EXPECT_TRUE(mServer->update());
            EXPECT_TRUE(mServer->render_frame(0xFFFFFFFFu)) << mServer->last_frame_code();
            pos = window_position();
        },
        [&] {
            screen = capture_screen();
            if (screen.width < pos.x + 320 || screen.height < pos.y + 240) return false;
            // Everything but the profiler's window, which covers the lower right.
            return count_colour(screen, pos.x, pos.y, 320, kOverlayY, black) == 320u * kOverlayY &&
                   count_colour(screen, pos.x, pos.y + kOverlayY, kOverlayX, 240 - kOverlayY, black) ==
                       uint32_t(kOverlayX * (240 - kOverlayY));
        });
    write_png(screen, pos.x, pos.y, 320, 240, "window_component_smaller_camera.png");
    EXPECT_TRUE(ok) << "the window outside the camera's frame is not black; see window_component_smaller_camera.png";
}

// A window whose size changed behind the component's back leaves its swap
// chain out of date: the component drops it, makes one of the surface's new
// size at a later frame and goes on showing the frames.
TEST_F(WindowComponentTest, AnOutOfDateSwapChainIsMadeAgainAndFramesGoOnShowing) {
    ASSERT_TRUE(start(320, 240));
    window().add_gui_callback(&place_profiler, nullptr);
    window().add_gui_callback(&WindowComponent::draw_profiler, nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_frame_on_screen(kFrames[0], 320, 240, "window_component_stale.png"));
    glfwSetWindowSize(window().window()->window, 400, 300);
    ASSERT_TRUE(wait_until([&] { render(kFrames[3].linear); },
                           [&] {
                               const SwapChain* swap = window().swap_chain();
                               return swap && swap->extent.width == 400 && swap->extent.height == 300;
                           }));
    // The frame keeps the renderer's size in the corner of the larger window.
    ASSERT_NO_FATAL_FAILURE(expect_frame_on_screen(kFrames[4], 320, 240, "window_component_stale.png"));
    // The overlay draws into the new images only: nothing refers to the old ones.
    EXPECT_LE(window().imgui()->frameBuffers.size(), window().swap_chain()->renderTextures.size());
}

// Input goes through the X server into the queue and from the queue to the
// listeners in the update stage, in the order it was sent; a close request
// clears the open flag and leaves the window in place.
TEST_F(WindowComponentTest, InputReachesTheListenersInTheUpdateStage) {
    ASSERT_TRUE(start(320, 240));
    ASSERT_NE(window().window(), nullptr);
    Listener first, second;
    window().add_input_listener(&Listener::record, &first);
    window().add_input_listener(&Listener::record, &second);
    FakeInput input;
    ASSERT_TRUE(input.ok());
    // Until the window is mapped a pointer motion inside it gives no event.
    int2 pos{0, 0};
    ASSERT_TRUE(wait_until(
        [&] {
            render(kFrames[0].linear);
            pos = window_position();
            input.move(pos.x + 40, pos.y + 30);
        },
        [&] { return first.count(EInputEventType::CursorMoved) > 0; }));

    const size_t before = first.events.size();
    input.move(pos.x + 50, pos.y + 60);
    input.click(3);  // right
    input.click(2);  // middle
    input.key("a", true);
    input.key("a", false);
    ASSERT_TRUE(wait_until([&] { render(kFrames[1].linear); },
                           [&] { return first.count(EInputEventType::KeyReleased) == 1; }));
    // Only the update stage hands events out; the queue is empty after it.
    const InputEvent* sequence = first.events.data() + before;
    const size_t n = first.events.size() - before;
    struct Want {
        EInputEventType type;
        uint32_t button;
        uint8_t pressed;
    };
    const Want wants[] = {{EInputEventType::MouseButton, 2, 1}, {EInputEventType::MouseButton, 2, 0},
                          {EInputEventType::MouseButton, 1, 1}, {EInputEventType::MouseButton, 1, 0},
                          {EInputEventType::KeyPressed, 0, 0},  {EInputEventType::KeyReleased, 0, 0}};
    size_t next = 0;
    bool cursorSeen = false;
    for (size_t i = 0; i < n; ++i) {
        const InputEvent& e = sequence[i];
        if (e.type == EInputEventType::CursorMoved) {
            // Screen coordinates, before any button.
            if (e.cursor.x == pos.x + 50.0f && e.cursor.y == pos.y + 60.0f) cursorSeen = next == 0;
            continue;
        }
        ASSERT_LT(next, std::size(wants)) << "unexpected event of type " << uint32_t(e.type);
        SCOPED_TRACE(next);
        EXPECT_EQ(e.type, wants[next].type);
        if (e.type == EInputEventType::MouseButton) {
            EXPECT_EQ(uint32_t(e.mouse.button), wants[next].button);
            EXPECT_EQ(e.mouse.pressed, wants[next].pressed);
        } else {
            EXPECT_EQ(e.key, GLFW_KEY_A);
        }
        ++next;
    }
    EXPECT_EQ(next, std::size(wants));
    EXPECT_TRUE(cursorSeen);
    // Both listeners saw the same events, each once.
    ASSERT_EQ(second.events.size(), first.events.size());
    for (size_t i = 0; i < first.events.size(); ++i) EXPECT_EQ(second.events[i].type, first.events[i].type);
    InputEvent left;
    EXPECT_FALSE(poll_input_event(&left));
    EXPECT_TRUE(window().is_open());

    // A close request (as from the window manager) ends the open state at the
    // update after the poll that saw it; the window stays until shutdown.
    glfwSetWindowShouldClose(window().window()->window, GLFW_TRUE);
    EXPECT_TRUE(mServer->update());  // the poll queues the request
    EXPECT_TRUE(window().is_open());
    EXPECT_TRUE(mServer->update());
    EXPECT_FALSE(window().is_open());
    EXPECT_EQ(first.events.back().type, EInputEventType::CloseRequested);
    EXPECT_NE(window().window(), nullptr);
    EXPECT_TRUE(mServer->render_frame(0xFFFFFFFFu));
}

// Without a display the server still starts and renders: the window
// component logs why it has no window and presents nothing.
TEST_F(WindowComponentTest, WithoutADisplayTheServerRendersWithoutAWindow) {
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    const bool started = start(64, 48);
    setenv("DISPLAY", display.c_str(), 1);
    ASSERT_TRUE(started);
    EXPECT_TRUE(engine.logger.contains("startup: Failed to create a window."));
    ASSERT_TRUE(mServer->has_window());
    EXPECT_EQ(window().window(), nullptr);
    EXPECT_EQ(window().swap_chain(), nullptr);
    EXPECT_EQ(window().imgui(), nullptr);
    EXPECT_FALSE(window().is_open());
    for (const FrameColour& frame : kFrames) render(frame.linear);
    EXPECT_EQ(mPass.frames, std::size(kFrames));
    EXPECT_FALSE(window().poll_events());
    // A resize tries again and fails the same way.
    engine.logger.clear();
    EXPECT_TRUE(mServer->renderer().resize(32, 24));
    EXPECT_TRUE(engine.logger.contains("startup: Failed to create a window."));
    render(kFrames[0].linear);
}

}  // namespace
}  // namespace qel::test

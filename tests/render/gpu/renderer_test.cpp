// The renderer's frame: its stages in priority order, the frame's outcomes
// (codes), a frame without a scene, render modes and the readback
// components' bytes, on the software device under the validation layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/heap_faults.h"
#include "gpu/vulkan/vk_types.h"
#include "render/components/interop_readback_component.h"
#include "render/components/pack_rgb8.h"
#include "render/components/readback_component.h"
#include "core/math/quaternion.h"
#include "core/math/vector_math.h"
#include "render/passes/debug_view.h"
#include "render/scene/scene_instance.h"
#include "renderer_fixture.h"
#include "scene_fixture.h"

namespace qel::test {
namespace {

const char* const kStageNames[] = {"Init",          "Shutdown", "Resize",    "SceneLoaded",
                                   "SceneUnloaded", "Update",   "PreRender", "PostRender"};

// A component that writes "<stage>:<name>" for every stage it hears.
// A directional light from over the camera's right shoulder.
void add_sun(SceneInstance& scene) {
    LightEntity* light = scene.allocator->make_new<LightEntity>();
    light->asset.type = ELightType::Directional;
    light->asset.intensity = 3.0f;
    light->asset.data.directional.direction = normalize_float3(float3(0.3f, -0.5f, -1.0f));
    ASSERT_TRUE(scene.add_light(light));
}

struct Listener {
    std::vector<std::string>* heard = nullptr;
    const char* name = "";
    bool result[InjectionPoint_Count] = {true, true, true, true, true, true, true, true};
};

template <uint8_t Stage>
bool listen(uint64_t, uint64_t, void* user) {
    Listener* l = static_cast<Listener*>(user);
    l->heard->push_back(std::string(kStageNames[Stage]) + ":" + l->name);
    return l->result[Stage];
}

void listen_to(Renderer& r, Listener& l, uint8_t priority, std::initializer_list<uint8_t> stages) {
    static const StageCallback kCallbacks[] = {&listen<0>, &listen<1>, &listen<2>, &listen<3>,
                                               &listen<4>, &listen<5>, &listen<6>, &listen<7>};
    for (uint8_t s : stages) r.register_callback(s, kCallbacks[s], priority, &l);
}

std::vector<std::string> heard_of(const std::vector<std::string>& heard, const char* stage) {
    std::vector<std::string> out;
    const std::string prefix = std::string(stage) + ":";
    for (const std::string& h : heard)
        if (h.rfind(prefix, 0) == 0) out.push_back(h.substr(prefix.size()));
    return out;
}

using Names = std::vector<std::string>;

// The components as the server registers them: window, readback, transform,
// interop readback, animation; then sorted.
struct Components {
    std::vector<std::string> heard;
    Listener window{&heard, "window"}, readback{&heard, "readback"}, transform{&heard, "transform"},
        interop{&heard, "interop"}, animation{&heard, "animation"};

    void register_with(Renderer& r) {
        listen_to(r, window, 127, {InjectionPoint_Init, InjectionPoint_Shutdown, InjectionPoint_Resize,
                                   InjectionPoint_Update, InjectionPoint_PostRender});
        listen_to(r, readback, 127,
                  {InjectionPoint_Init, InjectionPoint_Shutdown, InjectionPoint_Resize, InjectionPoint_PostRender});
        listen_to(r, transform, 255, {InjectionPoint_Init, InjectionPoint_Shutdown, InjectionPoint_PreRender});
        listen_to(r, interop, 0, {InjectionPoint_Init, InjectionPoint_Shutdown, InjectionPoint_PostRender});
        listen_to(r, animation, 255, {InjectionPoint_Update, InjectionPoint_PreRender});
        r.sort_callbacks();
    }
};

TEST_F(RendererTest, StagesRunByPriorityThenRegistrationOrder) {
    Renderer& r = make_renderer();
    Components c;
    c.register_with(r);
    ASSERT_TRUE(init(8, 8));
    EXPECT_TRUE(r.update(0.016f));
    EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_NoScene));
    EXPECT_TRUE(r.resize(4, 4));
    EXPECT_TRUE(r.shutdown());

    EXPECT_EQ(heard_of(c.heard, "Init"), (Names{"transform", "window", "readback", "interop"}));
    EXPECT_EQ(heard_of(c.heard, "Update"), (Names{"animation", "window"}));
    EXPECT_EQ(heard_of(c.heard, "PreRender"), (Names{"transform", "animation"}));
    EXPECT_EQ(heard_of(c.heard, "PostRender"), (Names{"window", "readback", "interop"}));
    EXPECT_EQ(heard_of(c.heard, "Resize"), (Names{"window", "readback"}));
    EXPECT_EQ(heard_of(c.heard, "Shutdown"), (Names{"transform", "window", "readback", "interop"}));
    // Shutdown is the first thing the renderer's shutdown does.
    EXPECT_EQ(r.color_format(), ETextureFormat::None);
}

TEST_F(RendererTest, AFailingCallbackEndsItsStageAndTheFrame) {
    struct Case {
        const char* what;
        uint8_t stage;
        Listener Components::*failing;
        uint32_t code;
        Names preRender, postRender;
    };
    const Case cases[] = {
        {"pre-render fails first", InjectionPoint_PreRender, &Components::transform, RenderResult_StageFailed,
         Names{"transform"}, Names{}},
        {"pre-render fails last", InjectionPoint_PreRender, &Components::animation, RenderResult_StageFailed,
         Names{"transform", "animation"}, Names{}},
        {"post-render fails in the middle", InjectionPoint_PostRender, &Components::readback,
         RenderResult_StageFailed, Names{"transform", "animation"}, Names{"window", "readback"}},
    };
    for (const Case& k : cases) {
        Renderer& r = make_renderer();
        Components c;
        c.register_with(r);
        (c.*k.failing).result[k.stage] = false;
        ASSERT_TRUE(init(4, 4));
        EXPECT_EQ(r.render_frame(0xFFFFFFFFu), k.code) << k.what;
        EXPECT_EQ(heard_of(c.heard, "PreRender"), k.preRender) << k.what;
        EXPECT_EQ(heard_of(c.heard, "PostRender"), k.postRender) << k.what;
        r.shutdown();
    }
    // A stage past the list is refused, not written.
    Renderer& r = make_renderer();
    r.register_callback(InjectionPoint_Count, &listen<0>, 1, nullptr);
    EXPECT_TRUE(log().contains("Renderer: Stage 8 does not exist."));
}

// Bytes of the colour target, read with the readback component's mode 0.
std::vector<uint8_t> host_readback(ReadbackComponent& readback, uint32_t width, uint32_t height) {
    std::vector<uint8_t> out(size_t(width) * height * 4);
    const void* mapped = backend::map_buffer(readback.host_buffer());
    if (mapped) std::memcpy(out.data(), mapped, out.size());
    backend::unmap_buffer(readback.host_buffer());
    return out;
}

// Readback buffers the device cannot make are reported, and every frame that
// would read into them fails rather than passing with nothing read.
TEST_F(RendererTest, ReadbackBuffersThatCannotBeMadeFailTheFrame) {
    Renderer& r = make_renderer();
    ReadbackComponent readback(memory_globals::system_allocator());
    readback.register_with(r);
    r.sort_callbacks();
    ASSERT_TRUE(init(4, 4));
    EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_NoScene));
    // 131072 x 131072 x 4 bytes: 2^36, past any buffer of the device.
    EXPECT_FALSE(readback.on_resize(131072, 131072));
    EXPECT_EQ(readback.host_buffer(), nullptr);
    EXPECT_TRUE(log().contains("ReadbackComponent: Failed to allocate readback buffer."));
    EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_StageFailed));
    EXPECT_TRUE(readback.on_resize(4, 4));
    EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_NoScene));
    r.shutdown();
}

TEST_F(RendererTest, WithoutASceneTheTargetIsClearedAndTheCodeIsOne) {
    Renderer& r = make_renderer();
    ReadbackComponent readback(memory_globals::system_allocator());
    readback.register_with(r);
    r.sort_callbacks();
    ASSERT_TRUE(init(7, 5));
    // Something else in the target first.
    CommandBuffer* cmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
    backend::reset_command_buffer(cmd);
    const float4 red(1.0f, 0.0f, 0.0f, 1.0f);
    backend::cmdb_clear_render_texture(cmd, r.color_target(), &red);
    backend::close_command_buffer(cmd);
    backend::submit_command_buffer(queue(), cmd);
    backend::wait_command_queue(queue());
    backend::destroy_command_buffer(cmd);

    EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_NoScene));
    const std::vector<uint8_t> pixels = host_readback(readback, 7, 5);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ(pixels[i + 0], 0) << i / 4;
        ASSERT_EQ(pixels[i + 1], 0) << i / 4;
        ASSERT_EQ(pixels[i + 2], 0) << i / 4;
        ASSERT_EQ(pixels[i + 3], 255) << i / 4;
    }
    r.shutdown();
}

// Fills the colour target with known bytes in the post-render stage, before
// the readback components (priority 255 runs first).
struct PatternWriter {
    GraphicsBuffer* upload = nullptr;
    std::vector<uint8_t> bytes;

    static bool write(uint64_t a, uint64_t b, void* user) {
        PatternWriter* self = static_cast<PatternWriter*>(user);
        backend::cmdb_upload_texture(stage_payload<RenderPayload>(b)->commandBuffer, self->upload, 0,
                                     stage_renderer(a)->color_target());
        return true;
    }
};

std::vector<uint8_t> pattern(uint32_t width, uint32_t height) {
    std::vector<uint8_t> bytes(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 4; ++c)
                bytes[(size_t(y) * width + x) * 4 + c] = uint8_t(x * 7 + y * 13 + c * 85 + (x >> 3) * 5);
    return bytes;
}

constexpr uint8_t kSentinel = 0xAB;

class PackedReadbackTest : public RendererTest {
protected:
    // A host-visible output with sentinel bytes, `size` bytes long.
    GraphicsBuffer* output(uint64_t size) {
        GraphicsBuffer* b = backend::create_graphics_buffer(device(), size + 64, 4, EGraphicsBufferType::Readback,
                                                            EGraphicsBufferFlags::None, "packed");
        std::vector<uint8_t> sentinel(size + 64, kSentinel);
        backend::set_buffer_data(b, sentinel.data(), sentinel.size(), 0);
        mBuffers.push_back(b);
        return b;
    }
    std::vector<uint8_t> bytes_of(GraphicsBuffer* b, uint64_t size) {
        std::vector<uint8_t> out(size);
        const void* mapped = backend::map_buffer(b);
        if (mapped) std::memcpy(out.data(), mapped, size);
        backend::unmap_buffer(b);
        return out;
    }
    void TearDown() override {
        RendererTest::TearDown();
        for (GraphicsBuffer* b : mBuffers) backend::destroy_graphics_buffer(b);
        mBuffers.clear();
    }
    std::vector<GraphicsBuffer*> mBuffers;
};

TEST_F(PackedReadbackTest, InteropBytesAreTheTargetsRgbRowByRowInWholeWords) {
    struct View {
        uint32_t width, height;
    };
    for (View v : {View{1, 1}, View{5, 3}, View{256, 256}}) {
        Renderer& r = make_renderer();
        PatternWriter writer;
        writer.bytes = pattern(v.width, v.height);
        writer.upload = backend::create_graphics_buffer(device(), writer.bytes.size(), 4, EGraphicsBufferType::Upload,
                                                        EGraphicsBufferFlags::None, "pattern");
        backend::set_buffer_data(writer.upload, writer.bytes.data(), writer.bytes.size(), 0);
        r.register_callback(InjectionPoint_PostRender, &PatternWriter::write, 255, &writer);
        InteropReadbackComponent interop(memory_globals::system_allocator());
        interop.register_with(r);
        r.sort_callbacks();
        ASSERT_TRUE(init(v.width, v.height));
        set_main_resolution(v.width, v.height);
        const uint64_t packed = packed_rgb8_size(v.width, v.height);
        GraphicsBuffer* out = output(packed);
        interop.set_output(out, packed);

        EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_NoScene));
        const std::vector<uint8_t> seen = bytes_of(out, packed + 64);
        const uint64_t pixels = uint64_t(v.width) * v.height;
        for (uint64_t p = 0; p < pixels; ++p)
            for (uint32_t c = 0; c < 3; ++c)
                ASSERT_EQ(seen[3 * p + c], writer.bytes[4 * p + c])
                    << v.width << "x" << v.height << " pixel " << p << " channel " << c;
        // The last word's spare bytes are zero; nothing past the word is touched.
        for (uint64_t i = 3 * pixels; i < packed; ++i) EXPECT_EQ(seen[i], 0) << i;
        for (uint64_t i = packed; i < packed + 64; ++i) ASSERT_EQ(seen[i], kSentinel) << i;
        r.shutdown();
        backend::destroy_graphics_buffer(writer.upload);
    }
}

TEST_F(PackedReadbackTest, ABufferThatCannotHoldTheWordsRecordsNothingAndFailsTheFrame) {
    // 5 x 3 pixels: 45 bytes, written as 12 words (48 bytes).
    struct Case {
        uint64_t given;
        bool null;
        uint32_t code;
    };
    const Case cases[] = {{0, true, RenderResult_StageFailed},
                          {44, false, RenderResult_StageFailed},
                          {45, false, RenderResult_StageFailed},
                          {48, false, RenderResult_NoScene}};
    for (const Case& k : cases) {
        Renderer& r = make_renderer();
        InteropReadbackComponent interop(memory_globals::system_allocator());
        interop.register_with(r);
        r.sort_callbacks();
        ASSERT_TRUE(init(5, 3));
        set_main_resolution(5, 3);
        GraphicsBuffer* out = output(48);
        interop.set_output(k.null ? nullptr : out, k.given);
        log().clear();
        EXPECT_EQ(r.render_frame(0xFFFFFFFFu), k.code) << k.given;
        const bool refused = k.code == RenderResult_StageFailed;
        EXPECT_EQ(log().contains("Color buffer size is smaller than the required readback size."), refused);
        const std::vector<uint8_t> seen = bytes_of(out, 48);
        // The cleared target packs to zeros; a refused frame leaves the sentinels.
        EXPECT_EQ(seen[0], refused ? kSentinel : 0) << k.given;
        EXPECT_EQ(seen[47], refused ? kSentinel : 0) << k.given;
        r.shutdown();
    }
}

TEST_F(PackedReadbackTest, ReadbackRegionsCopyOrPackWhatTheyName) {
    constexpr uint32_t kW = 9, kH = 6;
    Renderer& r = make_renderer();
    PatternWriter writer;
    writer.bytes = pattern(kW, kH);
    writer.upload = backend::create_graphics_buffer(device(), writer.bytes.size(), 4, EGraphicsBufferType::Upload,
                                                    EGraphicsBufferFlags::None, "pattern");
    backend::set_buffer_data(writer.upload, writer.bytes.data(), writer.bytes.size(), 0);
    r.register_callback(InjectionPoint_PostRender, &PatternWriter::write, 255, &writer);
    ReadbackComponent readback(memory_globals::system_allocator());
    readback.register_with(r);
    r.sort_callbacks();
    ASSERT_TRUE(init(kW, kH));

    // Mode 1: a region copied as RGBA rows of its own width.
    readback.mode = 1;
    readback.regionX = 2;
    readback.regionY = 1;
    readback.regionWidth = 5;
    readback.regionHeight = 4;
    r.render_frame(0xFFFFFFFFu);
    std::vector<uint8_t> seen = host_readback(readback, kW, kH);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 5; ++x)
            for (uint32_t c = 0; c < 4; ++c)
                ASSERT_EQ(seen[(y * 5 + x) * 4 + c], writer.bytes[((y + 1) * kW + x + 2) * 4 + c]);

    // Mode 2: the same region packed as RGB.
    readback.mode = 2;
    r.render_frame(0xFFFFFFFFu);
    seen = host_readback(readback, kW, kH);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 5; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                ASSERT_EQ(seen[(y * 5 + x) * 3 + c], writer.bytes[((y + 1) * kW + x + 2) * 4 + c]);

    // A region past the target is reported and skipped.
    readback.regionX = 6;
    log().clear();
    r.render_frame(0xFFFFFFFFu);
    EXPECT_TRUE(log().contains("Readback component: Readback region exceeds viewport size."));
    r.shutdown();
    backend::destroy_graphics_buffer(writer.upload);
}

TEST_F(RendererTest, ModesWithoutPassesReportTheViewAsNotRendered) {
    Renderer& r = make_renderer();
    ASSERT_TRUE(init(16, 16));
    SceneInstance empty(memory_globals::system_allocator());
    EXPECT_TRUE(r.set_scene(&empty));
    EXPECT_EQ(r.env_map_index(), 0xFFFFFFFFu);
    set_main_resolution(16, 16);
    struct Case {
        ERenderMode mode;
        uint32_t code;
    };
    // The path tracers render Forward on a scene without instances; the
    // debug view clears the target.
    const Case cases[] = {{ERenderMode::Forward, RenderResult_Rendered},
                          {ERenderMode::FastPathTracer, RenderResult_Rendered},
                          {ERenderMode::RefPathTracer, RenderResult_Rendered},
                          {ERenderMode::Debug, RenderResult_Rendered},
                          {ERenderMode::Count, RenderResult_NotRendered},
                          {ERenderMode(9), RenderResult_NotRendered}};
    for (const Case& k : cases) {
        r.set_render_mode(k.mode);
        const uint16_t before = gpu_camera::get_frame_index(r.get_main_camera());
        EXPECT_EQ(r.render_frame(0xFFFFFFFFu), k.code) << uint32_t(k.mode);
        // The accumulation counter moves on after every frame with a scene.
        EXPECT_EQ(gpu_camera::get_frame_index(r.get_main_camera()), before + 1) << uint32_t(k.mode);
    }
    // Every anti-aliasing mode renders Forward; counts the software device
    // does not offer (2 and 8) run at 4, so no target is refused.
    r.set_render_mode(ERenderMode::Forward);
    for (uint32_t aa = 0; aa <= 5; ++aa) {
        gpu_camera::set_anti_aliasing(r.get_main_camera(), aa);
        log().clear();
        EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_Rendered)) << aa;
        EXPECT_FALSE(log().contains("cannot make")) << aa;
    }
    EXPECT_EQ(device_msaa_samples(device(), msaa_samples(3)), 4u);
    EXPECT_EQ(device_msaa_samples(device(), msaa_samples(4)), 4u);
    EXPECT_EQ(device_msaa_samples(device(), msaa_samples(5)), 4u);
    EXPECT_EQ(device_msaa_samples(device(), msaa_samples(1)), 1u);
    gpu_camera::set_anti_aliasing(r.get_main_camera(), 0);

    // A camera larger than the renderer is not rendered.
    r.set_render_mode(ERenderMode::Forward);
    set_main_resolution(17, 16);
    EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_NotRendered));
    EXPECT_TRUE(r.unset_scene());
    EXPECT_EQ(r.scene(), nullptr);
    EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_NoScene));
}

TEST_F(RendererTest, FramesOfASceneWithInstancesRunTheirSubmissionsSilently) {
    Allocator* a = memory_globals::system_allocator();
    Renderer& r = make_renderer();
    ASSERT_TRUE(init(32, 32));
    {
        TestAssets assets(a);
        const AssetRef box = assets.mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
        SceneInstance instance(a);
        add_mesh_entity(instance, box, float3(0, 0, 0));
        add_mesh_entity(instance, box, float3(3, 0, 0));
        CameraEntity* camera = a->make_new<CameraEntity>();
        camera->asset.resolution = uint2{16, 16};
        ASSERT_TRUE(instance.add_camera(camera));
        ASSERT_TRUE(r.set_scene(&instance));
        ASSERT_GT(r.gpu_scene().instance_count(), 0u);
        set_main_resolution(32, 32);
        struct Case {
            ERenderMode mode;
            uint32_t camera;
            uint32_t code;
        };
        // Pre-render rebuilds the acceleration structures every frame; the
        // path tracers and the debug view have instances to draw here.
        const Case cases[] = {{ERenderMode::Forward, 0xFFFFFFFFu, RenderResult_Rendered},
                              {ERenderMode::Forward, 0, RenderResult_Rendered},
                              {ERenderMode::FastPathTracer, 0xFFFFFFFFu, RenderResult_Rendered},
                              {ERenderMode::FastPathTracer, 0, RenderResult_Rendered},
                              {ERenderMode::RefPathTracer, 0, RenderResult_Rendered},
                              {ERenderMode::RefPathTracer, 0xFFFFFFFFu, RenderResult_Rendered},
                              {ERenderMode::Debug, 0, RenderResult_Rendered}};
        for (const Case& k : cases) {
            r.set_render_mode(k.mode);
            EXPECT_EQ(r.render_frame(k.camera), k.code) << uint32_t(k.mode) << " " << k.camera;
        }
        EXPECT_TRUE(r.unset_scene());
    }
    EXPECT_EQ(log().validationMessages, 0u);
}

// The denoiser is made again for the size the renderer is resized to: a
// renderer that grew denoises views larger than it started with. (A renderer
// cannot start at 0 x 0: its colour target is refused.)
TEST_F(RendererTest, TheDenoiserFollowsTheRenderSize) {
    Allocator* a = memory_globals::system_allocator();
    TestAssets assets(a);
    const AssetRef box = assets.mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    SceneInstance instance(a);
    add_mesh_entity(instance, box, float3(0, 0, -3));
    add_sun(instance);
    for (ERenderMode mode : {ERenderMode::RefPathTracer, ERenderMode::FastPathTracer}) {
        Renderer& r = make_renderer();
        ASSERT_TRUE(init(12, 12));
        EXPECT_TRUE(r.pipeline().denoiser().is_enabled());
        ASSERT_TRUE(r.resize(24, 24));
        EXPECT_TRUE(r.pipeline().denoiser().is_enabled());
        ASSERT_TRUE(r.set_scene(&instance));
        set_main_resolution(24, 24);
        gpu_camera::set_spp(r.get_main_camera(), 4);
        gpu_camera::set_denoise(r.get_main_camera(), true);
        r.set_render_mode(mode);
        EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_Rendered)) << uint32_t(mode);
        EXPECT_EQ(r.pipeline().denoiser().image_width(), 24u) << uint32_t(mode);
        EXPECT_EQ(r.pipeline().denoiser().image_height(), 24u) << uint32_t(mode);
        EXPECT_TRUE(r.unset_scene());
        r.shutdown();
    }
    EXPECT_EQ(log().validationMessages, 0u);
}

// Both path tracers (with and without the denoiser) and the debug view fill
// the renderer's colour target: a lit box in the middle of the view, the
// empty sky (no environment) black at its corner.
TEST_F(RendererTest, PathTracerAndDebugModesDrawTheScene) {
    Allocator* a = memory_globals::system_allocator();
    Renderer& r = make_renderer();
    ASSERT_TRUE(init(24, 24));
    TestAssets assets(a);
    const AssetRef box = assets.mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    SceneInstance instance(a);
    add_mesh_entity(instance, box, float3(0, 0, -3));
    add_sun(instance);
    ASSERT_TRUE(r.set_scene(&instance));
    set_main_resolution(24, 24);
    gpu_camera::set_spp(r.get_main_camera(), 4);
    GraphicsBuffer* bytes = backend::create_graphics_buffer(device(), 24 * 24 * 4, 4, EGraphicsBufferType::Readback,
                                                            EGraphicsBufferFlags::None, "renderer colour");
    CommandBuffer* cmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
    struct Case {
        ERenderMode mode;
        bool denoise;
    };
    for (const Case& k : {Case{ERenderMode::RefPathTracer, false}, Case{ERenderMode::RefPathTracer, true},
                          Case{ERenderMode::FastPathTracer, false}, Case{ERenderMode::FastPathTracer, true},
                          Case{ERenderMode::Debug, false}}) {
        r.set_render_mode(k.mode);
        r.set_debug_view(uint32_t(EDebugView::NormalWS));
        gpu_camera::set_denoise(r.get_main_camera(), k.denoise);
        ASSERT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_Rendered)) << uint32_t(k.mode);
        backend::reset_command_buffer(cmd);
        backend::cmdb_copy_texture_to_buffer(cmd, r.color_target(), 0, bytes, 0);
        backend::close_command_buffer(cmd);
        backend::submit_command_buffer(queue(), cmd);
        backend::wait_command_queue(queue());
        const uint8_t* p = static_cast<const uint8_t*>(backend::map_buffer(bytes));
        const uint8_t* centre = p + (12 * 24 + 12) * 4;
        EXPECT_GT(centre[0] + centre[1] + centre[2], 60) << uint32_t(k.mode) << " " << k.denoise;
        EXPECT_EQ(p[0] + p[1] + p[2], 0) << uint32_t(k.mode) << " " << k.denoise;
        backend::unmap_buffer(bytes);
    }
    backend::destroy_command_buffer(cmd);
    backend::destroy_graphics_buffer(bytes);
    EXPECT_TRUE(r.unset_scene());
    EXPECT_EQ(log().validationMessages, 0u);
}

TEST_F(RendererTest, AViewWhosePassCannotGetItsTargetsFailsAndGivesEveryTargetBack) {
    Allocator* a = memory_globals::system_allocator();
    Renderer& r = make_renderer();
    ASSERT_TRUE(init(16, 16));
    TestAssets assets(a);
    const AssetRef box = assets.mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    SceneInstance instance(a);
    add_mesh_entity(instance, box, float3(0, 0, 0));
    ASSERT_TRUE(r.set_scene(&instance));
    set_main_resolution(16, 16);
    r.set_render_mode(ERenderMode::Forward);
    ASSERT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_Rendered));

    // With every other slot of the view's colour taken, the colour is the
    // last one; with every slot of the light-field target taken, the overlay
    // step finds none. The view must fail (the previous frame must not go
    // out as new) and hand back what it took.
    TransientPool& pool = r.transient_pool();
    const uint16_t tex2D = uint16_t(ETextureDimension::Tex2D);
    const uint32_t hdr = uint32_t(ETextureFormat::RG11B10_Float);
    std::vector<TransientHandle> held;
    for (uint32_t i = 0; i + 1 < kTransientSlots; ++i) {
        held.push_back(pool.acquire_render_texture(tex2D, uint8_t(ESampleCount::One), uint8_t(ETextureFlags::UAV),
                                                   hdr, 1));
        ASSERT_TRUE(held.back().valid());
    }
    for (uint32_t i = 0; i < kTransientSlots; ++i) {
        held.push_back(pool.acquire_render_texture(tex2D, uint8_t(ESampleCount::One), uint8_t(ETextureFlags::UAV),
                                                   uint32_t(ETextureFormat::RGBA16_Float), 1));
        ASSERT_TRUE(held.back().valid());
    }
    EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_NotRendered));
    // What the failed view took came back: the last slot is free again.
    TransientHandle last =
        pool.acquire_render_texture(tex2D, uint8_t(ESampleCount::One), uint8_t(ETextureFlags::UAV), hdr, 1);
    EXPECT_TRUE(last.valid());
    pool.release(last);
    for (TransientHandle& h : held) pool.release(h);
    EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_Rendered));
    EXPECT_TRUE(r.unset_scene());
}

// A failed stage still submits what it recorded and leaves the command buffer
// to be reset: the next frame reports its own outcome and draws what a frame
// that never followed a failure draws.
// The Forward views keep their batches and draw commands while the scene's
// draw inputs stay; a scene that draws the same meshlets with other flags
// gets its own. A plane turned away from the camera is culled when
// single-sided and seen when double-sided, in one renderer, back and forth.
TEST_F(RendererTest, ForwardDrawsFollowTheScenesMaterialsAcrossScenes) {
    Allocator* a = memory_globals::system_allocator();
    TestAssets assets(a);
    const AssetRef plane = assets.mesh("plane", [](MeshAsset& m) { generate_plane_mesh(&m, 4.0f, 4.0f); });
    MaterialAsset single, twoSided;
    single.set_properties(EMaterialProperty::Sidedness);
    twoSided.set_properties(EMaterialProperty::Sidedness);
    twoSided.sidedness = EMaterialSidedness::Double;
    const AssetRef materials[2] = {assets.material("single", single), assets.material("two_sided", twoSided)};
    SceneInstance scenes[2] = {SceneInstance(a), SceneInstance(a)};
    for (int k = 0; k < 2; ++k) {
        // The plane's +y turned to -z: its front faces away from the camera at the origin.
        add_mesh_entity(scenes[k], plane, float3(0, 0, -3), quaternion_from_axis_angle(float3(1, 0, 0), -1.5707964f))
            ->materialOverride = materials[k];
        add_sun(scenes[k]);
    }
    Renderer& r = make_renderer();
    ReadbackComponent readback(a);
    readback.register_with(r);
    r.sort_callbacks();
    ASSERT_TRUE(init(16, 16));
    r.set_render_mode(ERenderMode::Forward);
    for (int k : {0, 1, 0, 1}) {
        ASSERT_TRUE(r.set_scene(&scenes[k]));
        set_main_resolution(16, 16);
        for (int frame = 0; frame < 2; ++frame) {
            EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_Rendered));
            const std::vector<uint8_t> pixels = host_readback(readback, 16, 16);
            const uint8_t* centre = &pixels[(8 * 16 + 8) * 4];
            const int sum = centre[0] + centre[1] + centre[2];
            if (k == 0) {
                EXPECT_EQ(sum, 0) << "the single-sided plane shows its back, frame " << frame;
            } else {
                EXPECT_GT(sum, 30) << "the double-sided plane is missing, frame " << frame;
            }
        }
        EXPECT_TRUE(r.unset_scene());
    }
    r.shutdown();
    EXPECT_EQ(log().validationMessages, 0u);
}

TEST_F(RendererTest, AFrameAfterAFailedStageReportsItsOwnOutcome) {
    Allocator* a = memory_globals::system_allocator();
    TestAssets assets(a);
    const AssetRef box = assets.mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    SceneInstance instance(a);
    add_mesh_entity(instance, box, float3(0.5f, 0, -3));
    add_sun(instance);

    struct Case {
        const char* what;
        uint8_t stage;
        uint32_t failedFrames;
    };
    const Case cases[] = {{"nothing fails", InjectionPoint_PreRender, 0},
                          {"pre-render fails twice", InjectionPoint_PreRender, 2},
                          {"post-render fails twice", InjectionPoint_PostRender, 2}};
    std::vector<uint8_t> expected;
    for (const Case& k : cases) {
        Renderer& r = make_renderer();
        std::vector<std::string> heard;
        Listener failing{&heard, "failing"};
        // Ahead of the readback, which a failure keeps from running.
        listen_to(r, failing, 255, {k.stage});
        ReadbackComponent readback(a);
        readback.register_with(r);
        r.sort_callbacks();
        ASSERT_TRUE(init(16, 16));
        ASSERT_TRUE(r.set_scene(&instance));
        set_main_resolution(16, 16);
        r.set_render_mode(ERenderMode::Forward);
        failing.result[k.stage] = false;
        for (uint32_t f = 0; f < k.failedFrames; ++f)
            EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_StageFailed)) << k.what << " " << f;
        failing.result[k.stage] = true;
        EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_Rendered)) << k.what;
        const std::vector<uint8_t> pixels = host_readback(readback, 16, 16);
        if (expected.empty()) {
            expected = pixels;
            // A lit box in a black sky: the frame holds more than one colour.
            EXPECT_NE(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4),
                      std::vector<uint8_t>(pixels.begin() + (8 * 16 + 8) * 4, pixels.begin() + (8 * 16 + 9) * 4));
        }
        EXPECT_EQ(pixels, expected) << k.what;
        EXPECT_TRUE(r.unset_scene());
        r.shutdown();
    }
    EXPECT_EQ(log().validationMessages, 0u);
}

// The first frame of a scene takes its lasting room from the heap (barrier
// batches, descriptor pools, transient targets); later frames take nothing.
// Each of those requests fails in turn: that frame renders or fails with a
// line, and the frame after it renders the same picture.
TEST_F(RendererTest, AFirstFrameWithoutMemoryFailsAloneAndTheNextOneRenders) {
    Allocator* a = memory_globals::system_allocator();
    TestAssets assets(a);
    const AssetRef box = assets.mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    SceneInstance instance(a);
    add_mesh_entity(instance, box, float3(0.5f, 0, -3));
    add_sun(instance);

    std::vector<uint8_t> expected;
    uint64_t requests = 0;
    // 0 only counts the first frame's requests; then each one fails once.
    for (uint64_t nth = 0; nth == 0 || nth <= requests; ++nth) {
        Renderer& r = make_renderer();
        ReadbackComponent readback(a);
        readback.register_with(r);
        r.sort_callbacks();
        ASSERT_TRUE(init(16, 16));
        ASSERT_TRUE(r.set_scene(&instance));
        set_main_resolution(16, 16);
        r.set_render_mode(ERenderMode::Forward);
        log().clear();
        heap_faults::fail_heap_allocation(nth);
        const uint32_t code = r.render_frame(0xFFFFFFFFu);
        if (nth == 0) requests = heap_faults::heap_allocation_count();
        heap_faults::reset();
        if (nth == 0) {
            ASSERT_EQ(code, uint32_t(RenderResult_Rendered));
            EXPECT_GT(requests, 0u);
            expected = host_readback(readback, 16, 16);
            // A lit box in a black sky: more than one colour.
            EXPECT_NE(std::vector<uint8_t>(expected.begin(), expected.begin() + 4),
                      std::vector<uint8_t>(expected.begin() + (8 * 16 + 8) * 4, expected.begin() + (8 * 16 + 9) * 4));
        } else if (code == RenderResult_Rendered) {
            // A frame that says it rendered shows the picture.
            EXPECT_EQ(host_readback(readback, 16, 16), expected) << "request " << nth;
        }
        EXPECT_EQ(r.render_frame(0xFFFFFFFFu), uint32_t(RenderResult_Rendered)) << "after request " << nth;
        EXPECT_EQ(host_readback(readback, 16, 16), expected) << "after request " << nth;
        EXPECT_TRUE(r.unset_scene());
        r.shutdown();
        EXPECT_EQ(log().validationMessages, 0u) << "request " << nth;
    }
}

}  // namespace
}  // namespace qel::test

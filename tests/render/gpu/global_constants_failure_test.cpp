// A view whose global constants could not be written (their storage could not
// be mapped) through the rendering server, validation on: the view is not
// rendered, with its line, rather than drawn with the constants of the frame
// before; the next frame renders as the frames before it did.
#include <string>
#include <vector>

#include "asset_db/scene_json.h"
#include "core/math/quaternion.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "render/components/readback_component.h"
#include "render/injection_points.h"
#include "server_fixture.h"

namespace qel::test {
namespace {

// Fails the next host mapping once: the pre-render stage is the last to map
// before the view writes its constants.
bool fail_next_mapping(uint64_t, uint64_t, void* user) {
    bool* armed = static_cast<bool*>(user);
    if (*armed) vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 1);
    *armed = false;
    return true;
}

TEST_F(RenderingServerTest, AViewWhoseConstantsWereNotWrittenIsNotRenderedAndTheNextFrameIs) {
    constexpr uint32_t kSize = 32;
    ASSERT_TRUE(start_with_readback(kSize));
    mServer->renderer().set_render_mode(ERenderMode::Forward);
    ASSERT_TRUE(load_sphere_scene(kSize));

    auto frame = [&] {
        GraphicsBuffer* host = mServer->readback()->host_buffer();
        const auto* bytes = static_cast<const uint8_t*>(backend::map_buffer(host));
        std::vector<uint8_t> rgba;
        if (bytes) rgba.assign(bytes, bytes + size_t(kSize) * kSize * 4);
        backend::unmap_buffer(host);
        return rgba;
    };
    ASSERT_TRUE(mServer->render_frame(0));
    const std::vector<uint8_t> before = frame();
    ASSERT_FALSE(before.empty());

    bool armed = true;
    mServer->renderer().register_callback(InjectionPoint_PreRender, &fail_next_mapping, 1, &armed);
    mServer->renderer().sort_callbacks();
    engine.logger.clear();
    EXPECT_FALSE(mServer->render_frame(0));
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 0);
    EXPECT_FALSE(armed);
    EXPECT_EQ(mServer->last_frame_code(), uint32_t(RenderResult_NotRendered));
    EXPECT_EQ(engine.logger.count_containing("The view's constants could not be written; the view is not rendered."),
              1u);
    EXPECT_EQ(engine.logger.count_containing("Failed to map memory."), 1u) << "the fault struck another mapping";

    EXPECT_TRUE(mServer->render_frame(0));
    EXPECT_EQ(mServer->last_frame_code(), uint32_t(RenderResult_Rendered));
    EXPECT_EQ(frame(), before);
}

}  // namespace
}  // namespace qel::test

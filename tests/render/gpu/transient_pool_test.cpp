// The transient pool on the device: slots per description, reuse, sizes, the
// release of handles the pool never gave out, failed creations, and giving
// memory back (idle resources, and everything not handed out).
#include <gtest/gtest.h>

#include "gpu/vulkan/vk_types.h"
#include "render/transient_pool.h"
#include "render_program_test.h"

namespace qel::test {
namespace {

class TransientPoolTest : public RenderProgramTest {
protected:
    void SetUp() override {
        RenderProgramTest::SetUp();
        mPool.init(device(), 1921, 1080);
    }
    void TearDown() override {
        mPool.shutdown();
        RenderProgramTest::TearDown();
    }
    uint2 size_of(const TransientHandle& h) {
        uint32_t w = 0, hgt = 0, layers = 0;
        backend::get_render_texture_size(h.render_texture(), &w, &hgt, &layers);
        return uint2{w, hgt};
    }
    TransientPool mPool{memory_globals::system_allocator()};
};

TEST_F(TransientPoolTest, SixteenSlotsPerDescription) {
    const uint32_t before = device()->liveBuffers;
    TransientHandle handles[17];
    for (uint32_t i = 0; i < 16; ++i) {
        handles[i] = mPool.acquire_buffer(24, 12, 4, 0);
        ASSERT_TRUE(handles[i].valid()) << i;
        EXPECT_EQ(handles[i].slot, i);
    }
    EXPECT_EQ(device()->liveBuffers, before + 16);
    handles[16] = mPool.acquire_buffer(24, 12, 4, 0);
    EXPECT_FALSE(handles[16].valid());
    EXPECT_EQ(handles[16].key, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(handles[16].slot, 255);
    EXPECT_TRUE(log().has("Pool is out of render texture of a given type."));

    // A freed slot hands back the very resource it held.
    void* third = handles[3].resource;
    mPool.release(handles[3]);
    EXPECT_EQ(handles[3].slot, 255);
    TransientHandle again = mPool.acquire_buffer(24, 12, 4, 0);
    EXPECT_EQ(again.slot, 3);
    EXPECT_EQ(again.resource, third);
    EXPECT_EQ(device()->liveBuffers, before + 16);
    mPool.shutdown();
    EXPECT_EQ(device()->liveBuffers, before);
}

TEST_F(TransientPoolTest, RenderTexturesSizedByDivisor) {
    struct Case {
        uint32_t divisor;
        uint32_t width, height;
    };
    for (Case c : {Case{1, 1921, 1080}, Case{2, 961, 540}, Case{3, 641, 360}, Case{0, 1921, 1080}}) {
        TransientHandle h = mPool.acquire_render_texture(2, 0, 0, 60, c.divisor);
        ASSERT_TRUE(h.valid()) << c.divisor;
        const uint2 s = size_of(h);
        EXPECT_EQ(s.x, c.width) << c.divisor;
        EXPECT_EQ(s.y, c.height) << c.divisor;
        mPool.release(h);
    }
    // Divisor 0 counts as 1: one description, one entry.
    EXPECT_EQ(mPool.entry_count(), 3u);
    EXPECT_EQ(TransientPool::render_texture_key(60, 2, 0, 0, 0), TransientPool::render_texture_key(60, 2, 0, 0, 1));
    EXPECT_NE(TransientPool::render_texture_key(60, 2, 0, 0, 1), TransientPool::render_texture_key(60, 2, 0, 0, 2));
}

TEST_F(TransientPoolTest, ResizeRemakesAtTheNewSize) {
    TransientHandle depth = mPool.acquire_render_texture(2, 0, 0, 49, 1);
    mPool.release(depth);
    const uint32_t before = device()->liveTextures;
    mPool.resize(640, 480);
    EXPECT_LT(device()->liveTextures, before);
    depth = mPool.acquire_render_texture(2, 0, 0, 49, 1);
    EXPECT_EQ(depth.slot, 0);
    const uint2 s = size_of(depth);
    EXPECT_EQ(s.x, 640u);
    EXPECT_EQ(s.y, 480u);
}

TEST_F(TransientPoolTest, ReleasingUnknownHandlesAddsNothing) {
    TransientHandle invalid;
    mPool.release(invalid);
    TransientHandle stranger;
    stranger.key = TransientPool::buffer_key(64, 4, 0, 0);
    stranger.slot = 0;
    mPool.release(stranger);
    EXPECT_EQ(mPool.entry_count(), 0u);
    // The description asked for afterwards is a plain first use, not a collision.
    TransientHandle h = mPool.acquire_buffer(64, 4, 0, 0);
    EXPECT_TRUE(h.valid());
    EXPECT_EQ(h.slot, 0);
    EXPECT_FALSE(log().contains("Hash collision"));
}

TEST_F(TransientPoolTest, FailedCreationLeavesTheSlotFree) {
    // A buffer of no bytes cannot be made: every attempt hands out nothing
    // and keeps nothing taken, so the description never runs out of slots.
    for (uint32_t i = 0; i < kTransientSlots + 1; ++i) {
        TransientHandle h = mPool.acquire_buffer(0, 4, 0, 0);
        EXPECT_FALSE(h.valid()) << i;
        EXPECT_EQ(h.slot, 255) << i;
    }
    const TransientEntry* entry = mPool.find_entry(TransientPool::buffer_key(0, 4, 0, 0));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->inUse, 0u);
    EXPECT_TRUE(log().has("Failed to create a pooled resource."));
    EXPECT_FALSE(log().has("Pool is out of render texture of a given type."));
}

TEST_F(TransientPoolTest, IdleResourcesAreDestroyedAfterTheirFrames) {
    const uint32_t before = device()->liveBuffers;
    TransientHandle first = mPool.acquire_buffer(64, 4, 0, 0);
    void* steady = first.resource;
    mPool.release(first);
    // One description every frame, and one of a new size every frame (a
    // scene of a new size each time): only the recent sizes stay.
    for (uint32_t frame = 0; frame < 4 * kTransientIdleFrames; ++frame) {
        mPool.begin_frame();
        TransientHandle used = mPool.acquire_buffer(64, 4, 0, 0);
        EXPECT_EQ(used.resource, steady) << frame;
        TransientHandle once = mPool.acquire_buffer(128 + 4 * frame, 4, 0, 0);
        ASSERT_TRUE(once.valid()) << frame;
        mPool.release(once);
        mPool.release(used);
        EXPECT_LE(mPool.resource_count(), kTransientIdleFrames + 2) << frame;
        EXPECT_LE(mPool.entry_count(), kTransientIdleFrames + 2) << frame;
    }
    EXPECT_LE(device()->liveBuffers, before + kTransientIdleFrames + 2);
    // A slot handed out is never taken away, however long it is held.
    TransientHandle held = mPool.acquire_buffer(32, 4, 0, 0);
    for (uint32_t frame = 0; frame < 2 * kTransientIdleFrames; ++frame) mPool.begin_frame();
    EXPECT_EQ(mPool.find_entry(held.key)->resources[held.slot], held.resource);
    mPool.release(held);
}

TEST_F(TransientPoolTest, ReleasingUnusedKeepsOnlyWhatIsHandedOut) {
    const uint32_t before = device()->liveBuffers;
    TransientHandle kept = mPool.acquire_buffer(256, 4, 0, 0);
    TransientHandle a = mPool.acquire_buffer(256, 4, 0, 0);
    TransientHandle b = mPool.acquire_buffer(512, 4, 0, 0);
    TransientHandle rt = mPool.acquire_render_texture(2, 0, 0, 49, 1);
    mPool.release(a);
    mPool.release(b);
    mPool.release(rt);
    mPool.release_unused();
    EXPECT_EQ(mPool.resource_count(), 1u);
    EXPECT_EQ(mPool.entry_count(), 1u);
    EXPECT_EQ(device()->liveBuffers, before + 1);
    // The held slot is still its own; the next acquire of the same
    // description makes a new resource in the next slot.
    TransientHandle again = mPool.acquire_buffer(256, 4, 0, 0);
    EXPECT_EQ(again.slot, 1);
    EXPECT_NE(again.resource, kept.resource);
    mPool.release(again);
    mPool.release(kept);
}

}  // namespace
}  // namespace qel::test

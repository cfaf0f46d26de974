// Command recording on the real device: the barrier batch, buffer copies and
// texture uploads and readbacks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/heap_faults.h"
#include "core/math/types.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "program_fixture.h"

namespace qel::test {
namespace {

using RecordingTest = ProgramTest;

const float4 kBlack(0.0f, 0.0f, 0.0f, 1.0f);

TEST_F(RecordingTest, BarriersBetweenTwoCommandsGoOutAsOneBatch) {
    Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2D, 8, 8, 1, 1, ETextureFlags::UAV,
                                               ETextureFormat::RGBA8, nullptr, "batched");
    GraphicsBuffer* a = buffer(256);
    GraphicsBuffer* b = buffer(256);

    // Two moves of one image: one entry from the first old to the last new layout.
    vk_backend::transition_image_layout(mCmd, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    vk_backend::transition_image_layout(mCmd, texture, VK_IMAGE_LAYOUT_GENERAL);
    vk_backend::transition_image_layout(mCmd, texture, VK_IMAGE_LAYOUT_GENERAL);  // no change, no barrier
    ASSERT_EQ(mCmd->imageBarriers.size(), 1u);
    const VkImageMemoryBarrier2& image = mCmd->imageBarriers[0];
    EXPECT_EQ(image.oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(image.newLayout, VK_IMAGE_LAYOUT_GENERAL);
    // Nothing came before the first move; the second waits for the transfer it made ready.
    EXPECT_EQ(image.srcStageMask, VK_PIPELINE_STAGE_2_TRANSFER_BIT);
    EXPECT_EQ(image.dstAccessMask,
              VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT);
    EXPECT_EQ(texture->pendingBarrier, 0u);

    // Global memory barriers collapse into one; buffer barriers queue up.
    VkMemoryBarrier2 first{};
    first.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    first.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    VkMemoryBarrier2 second{};
    second.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    second.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    second.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    vk_backend::push_memory_barrier(mCmd, first);
    vk_backend::push_memory_barrier(mCmd, second);
    backend::cmdb_buffer_barrier(mCmd, a);
    backend::cmdb_buffer_barrier(mCmd, b);
    ASSERT_EQ(mCmd->memoryBarriers.size(), 1u);
    EXPECT_EQ(mCmd->memoryBarriers[0].srcStageMask,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT);
    EXPECT_EQ(mCmd->memoryBarriers[0].srcAccessMask, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    EXPECT_EQ(mCmd->bufferBarriers.size(), 2u);

    // The next command takes the whole batch.
    backend::cmdb_copy_buffer(mCmd, a, 0, b, 0, 256);
    EXPECT_EQ(mCmd->imageBarriers.size(), 0u);
    EXPECT_EQ(mCmd->memoryBarriers.size(), 0u);
    EXPECT_EQ(texture->pendingBarrier, kNoPendingBarrier);
    EXPECT_EQ(mCmd->bufferBarriers.size(), 1u);  // the copy's own, waiting for the next command
    EXPECT_EQ(texture->layout, VK_IMAGE_LAYOUT_GENERAL);

    // A reset drops what is pending without recording it.
    backend::cmdb_texture_barrier(mCmd, texture);
    backend::reset_command_buffer(mCmd);
    EXPECT_EQ(mCmd->bufferBarriers.size(), 0u);
    EXPECT_EQ(mCmd->imageBarriers.size(), 0u);
    EXPECT_EQ(texture->pendingBarrier, kNoPendingBarrier);
    run();
    backend::destroy_texture(texture);
}

// An image that was never written has no layout to keep: its barrier orders
// memory only.
TEST_F(RecordingTest, BarrierOnAnUntouchedTextureOrdersMemory) {
    Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2D, 4, 4, 1, 1, ETextureFlags::UAV,
                                               ETextureFormat::RGBA8, nullptr, "untouched");
    backend::cmdb_texture_barrier(mCmd, texture);
    EXPECT_EQ(mCmd->imageBarriers.size(), 0u);
    EXPECT_EQ(mCmd->memoryBarriers.size(), 1u);
    EXPECT_EQ(texture->layout, VK_IMAGE_LAYOUT_UNDEFINED);
    backend::cmdb_clear_render_texture(mCmd, texture, &kBlack);
    backend::cmdb_texture_barrier(mCmd, texture);
    EXPECT_EQ(mCmd->imageBarriers.size(), 1u);
    EXPECT_EQ(mCmd->imageBarriers[0].oldLayout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(mCmd->imageBarriers[0].newLayout, VK_IMAGE_LAYOUT_GENERAL);
    run();
    backend::destroy_texture(texture);
}

// One more image than the batch has room for, and its barrier (or its
// owner) finds no memory: the batch so far goes out as it is and the barrier
// starts the next one, so the recording stays whole. With no room at all the
// recording fails: nothing of the batch is recorded, no image is left
// pointing into it, its submission is refused, and the next recording runs.
TEST_F(RecordingTest, ABarrierWithoutRoomFlushesTheBatchOrFailsTheRecording) {
    const struct {
        const char* what;
        uint64_t failing;  // the heap request that fails (1 the barriers, 2 the owners); 0: every one
        bool fails;
    } cases[] = {{"barriers", 1, false}, {"owners", 2, false}, {"no room", 0, true}};
    for (const auto& c : cases) {
        std::vector<Texture*> textures;
        const uint32_t room = mCmd->imageBarriers.capacity();
        for (uint32_t i = 0; i <= room; ++i)
            textures.push_back(backend::create_texture(device(), ETextureDimension::Tex2D, 4, 4, 1, 1,
                                                       ETextureFlags::UAV, ETextureFormat::RGBA8, nullptr, "many"));
        const uint32_t refused = backend::get_refused_work_count(mCmd);
        for (uint32_t i = 0; i < room; ++i)
            vk_backend::transition_image_layout(mCmd, textures[i], VK_IMAGE_LAYOUT_GENERAL);
        ASSERT_EQ(mCmd->imageBarriers.size(), room) << c.what;
        if (c.fails) {
            // Nothing pending, and lists that must grow for any barrier.
            backend::cmdb_buffer_barrier(mCmd, buffer(16));
            backend::cmdb_copy_buffer(mCmd, buffer(16), 0, buffer(16), 0, 16);
            mCmd->imageBarriers.deallocate();
            mCmd->pendingImages.deallocate();
        }
        log().clear();
        if (c.fails)
            heap_faults::fail_heap_allocations_above(1);
        else
            heap_faults::fail_heap_allocation(c.failing);
        vk_backend::transition_image_layout(mCmd, textures[room], VK_IMAGE_LAYOUT_GENERAL);
        heap_faults::reset();

        EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + (c.fails ? 1 : 0)) << c.what;
        EXPECT_EQ(log().contains("Out of memory for an image barrier"), c.fails) << c.what;
        EXPECT_EQ(mCmd->imageBarriers.size(), c.fails ? 0u : 1u) << c.what;
        EXPECT_EQ(mCmd->pendingImages.size(), mCmd->imageBarriers.size()) << c.what;
        for (uint32_t i = 0; i < room; ++i) EXPECT_EQ(textures[i]->pendingBarrier, kNoPendingBarrier) << c.what;
        EXPECT_EQ(textures[room]->pendingBarrier, c.fails ? kNoPendingBarrier : 0u) << c.what;
        // A failed recording takes nothing more.
        backend::cmdb_buffer_barrier(mCmd, buffer(16));
        EXPECT_EQ(mCmd->bufferBarriers.size(), c.fails ? 0u : 1u) << c.what;

        run();
        EXPECT_EQ(log().contains("Submission refused"), c.fails) << c.what;
        const std::vector<uint8_t> pattern(32, 0x5A);
        GraphicsBuffer* target = buffer(32);
        backend::cmdb_copy_buffer(mCmd, upload(pattern.data(), 32), 0, target, 0, 32);
        EXPECT_EQ(read<uint8_t>(target, 32), pattern) << c.what;
        EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + (c.fails ? 1 : 0)) << c.what;
        for (Texture* t : textures) backend::destroy_texture(t);
    }
}

TEST_F(RecordingTest, CopyBufferKeepsOffsetAndSizeInsideBothBuffers) {
    std::vector<uint8_t> pattern(64);
    for (uint32_t i = 0; i < 64; ++i) pattern[i] = uint8_t(i + 1);
    GraphicsBuffer* source = upload(pattern.data(), 64);
    struct Case {
        uint64_t srcOffset, dstOffset, size;
        uint32_t copied;  // bytes that land, at dstOffset
    };
    const Case cases[] = {
        {48, 0, 1000, 16},   // the source ends first
        {0, 56, 1000, 8},    // the destination ends first
        {8, 8, 4, 4},        // inside both
        {64, 0, 4, 0},       // source offset at the end
        {0, 100, 4, 0},      // destination offset past the end
    };
    for (const Case& c : cases) {
        GraphicsBuffer* target = buffer(64);
        std::vector<uint8_t> zeros(64, 0);
        backend::cmdb_copy_buffer(mCmd, upload(zeros.data(), 64), 0, target, 0, 64);
        log().clear();
        backend::cmdb_copy_buffer(mCmd, source, c.srcOffset, target, c.dstOffset, c.size);
        EXPECT_EQ(log().contains("cmdb_copy_buffer offset outside the buffer"), c.copied == 0) << c.srcOffset;
        std::vector<uint8_t> got = read<uint8_t>(target, 64);
        for (uint32_t i = 0; i < 64; ++i) {
            const bool inside = c.copied && i >= c.dstOffset && i < c.dstOffset + c.copied;
            const uint8_t expected = inside ? pattern[c.srcOffset + (i - c.dstOffset)] : 0;
            ASSERT_EQ(got[i], expected) << "case " << c.srcOffset << "/" << c.dstOffset << " byte " << i;
        }
    }
}

// A 4 x 4 RGBA8 array of two layers with three mips goes up in one copy and
// comes back one subresource at a time.
TEST_F(RecordingTest, TextureUploadAndReadbackOfEverySubresource) {
    Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2DArray, 4, 4, 2, 3,
                                               ETextureFlags::None, ETextureFormat::RGBA8, nullptr, "layers");
    const uint32_t mipBytes[3] = {64, 16, 4};
    const uint32_t total = 2 * (64 + 16 + 4);
    std::vector<uint8_t> data(total);
    for (uint32_t i = 0; i < total; ++i) data[i] = uint8_t(i * 7 + 3);
    backend::cmdb_upload_texture(mCmd, upload(data.data(), total), 0, texture);
    EXPECT_EQ(texture->layout, VK_IMAGE_LAYOUT_GENERAL);

    GraphicsBuffer* back = buffer(total, EGraphicsBufferType::Readback);
    uint64_t offset = 0;
    for (uint32_t layer = 0; layer < 2; ++layer) {
        for (uint32_t mip = 0; mip < 3; ++mip) {
            backend::cmdb_readback_texture_subresource(mCmd, texture, layer, mip, back, offset);
            offset += mipBytes[mip];
        }
    }
    EXPECT_EQ(texture->layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    run();
    const uint8_t* got = static_cast<const uint8_t*>(backend::map_buffer(back));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(0, std::memcmp(got, data.data(), total));
    backend::unmap_buffer(back);

    // A region of mip 0, rows padded to 8 texels.
    GraphicsBuffer* region = buffer(8 * 2 * 4, EGraphicsBufferType::Readback);
    const int2 at{1, 2};
    const int2 extent{2, 2};
    backend::cmdb_copy_texture_region_to_buffer(mCmd, texture, 0, &at, &extent, region, 0, 8);
    run();
    const uint8_t* texels = static_cast<const uint8_t*>(backend::map_buffer(region));
    ASSERT_NE(texels, nullptr);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
            EXPECT_EQ(0, std::memcmp(texels + (y * 8 + x) * 4, data.data() + ((2 + y) * 4 + 1 + x) * 4, 4));
    backend::unmap_buffer(region);
    backend::destroy_texture(texture);
}

TEST_F(RecordingTest, TextureCopiesStayInsideTheMips) {
    Texture* source = backend::create_texture(device(), ETextureDimension::Tex2D, 4, 4, 1, 2, ETextureFlags::None,
                                              ETextureFormat::RGBA8, nullptr, "source");
    Texture* target = backend::create_texture(device(), ETextureDimension::Tex2D, 2, 2, 1, 1, ETextureFlags::None,
                                              ETextureFormat::RGBA8, nullptr, "target");
    std::vector<uint8_t> data(64 + 16);
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    backend::cmdb_upload_texture(mCmd, upload(data.data(), data.size()), 0, source);
    backend::cmdb_copy_texture_mip(mCmd, source, 1, target, 0);
    GraphicsBuffer* back = buffer(16, EGraphicsBufferType::Readback);
    backend::cmdb_copy_texture_to_buffer(mCmd, target, 0, back, 0);
    run();
    const uint8_t* got = static_cast<const uint8_t*>(backend::map_buffer(back));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(0, std::memcmp(got, data.data() + 64, 16));
    backend::unmap_buffer(back);
    backend::destroy_texture(target);
    backend::destroy_texture(source);
}

// One recording reads a texture and a buffer back and then overwrites them:
// each readback must keep what was there before the overwrite (the
// synchronization checks report any copy that is not ordered after the
// earlier read).
TEST_F(RecordingTest, ReadbacksAreOrderedBeforeLaterOverwrites) {
    Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2D, 4, 4, 1, 1, ETextureFlags::None,
                                               ETextureFormat::RGBA8, nullptr, "reused");
    const std::vector<uint8_t> first(64, 0x11), second(64, 0x22);
    GraphicsBuffer* firstBack = buffer(64, EGraphicsBufferType::Readback);
    GraphicsBuffer* secondBack = buffer(64, EGraphicsBufferType::Readback);
    backend::cmdb_upload_texture(mCmd, upload(first.data(), 64), 0, texture);
    backend::cmdb_readback_texture_subresource(mCmd, texture, 0, 0, firstBack, 0);
    backend::cmdb_upload_texture(mCmd, upload(second.data(), 64), 0, texture);
    backend::cmdb_readback_texture_subresource(mCmd, texture, 0, 0, secondBack, 0);

    // A GPU buffer read by a copy, then overwritten by the image, read
    // again, and overwritten by a copy.
    GraphicsBuffer* shared = buffer(64);
    GraphicsBuffer* sharedFirst = buffer(64, EGraphicsBufferType::Readback);
    GraphicsBuffer* sharedSecond = buffer(64, EGraphicsBufferType::Readback);
    backend::cmdb_copy_buffer(mCmd, upload(first.data(), 64), 0, shared, 0, 64);
    backend::cmdb_copy_buffer(mCmd, shared, 0, sharedFirst, 0, 64);
    backend::cmdb_copy_texture_to_buffer(mCmd, texture, 0, shared, 0);
    backend::cmdb_copy_buffer(mCmd, shared, 0, sharedSecond, 0, 64);
    backend::cmdb_copy_buffer(mCmd, upload(first.data(), 64), 0, shared, 0, 64);
    run();

    auto bytes = [](GraphicsBuffer* b) {
        std::vector<uint8_t> out(64);
        const void* mapped = backend::map_buffer(b);
        if (mapped) std::memcpy(out.data(), mapped, 64);
        backend::unmap_buffer(b);
        return out;
    };
    EXPECT_EQ(bytes(firstBack), first);
    EXPECT_EQ(bytes(secondBack), second);
    EXPECT_EQ(bytes(sharedFirst), first);
    EXPECT_EQ(bytes(sharedSecond), second);
    backend::destroy_texture(texture);
}

}  // namespace
}  // namespace qel::test

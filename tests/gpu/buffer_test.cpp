// Buffers and constant buffers on the software device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu_test_fixture.h"
#include "support/address_space_cap.h"

namespace qel::test {
namespace {

class BufferTest : public GpuTest {
protected:
    static std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
        return bytes;
    }
};

TEST_F(BufferTest, FillAndMapRoundTripForEveryMemoryType) {
    struct Case {
        EGraphicsBufferType type;
        EGraphicsBufferFlags flags;
    };
    const Case cases[] = {
        {EGraphicsBufferType::GPU, EGraphicsBufferFlags::None},
        {EGraphicsBufferType::Upload, EGraphicsBufferFlags::Vertex | EGraphicsBufferFlags::Index},
        {EGraphicsBufferType::Readback, EGraphicsBufferFlags::None},
        {EGraphicsBufferType::AccelerationStructure, EGraphicsBufferFlags::ASInput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.type));
        GraphicsBuffer* buffer = backend::create_graphics_buffer(device(), 256, 16, c.type, c.flags, "round trip");
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->size, 256u);
        EXPECT_GE(backend::get_buffer_allocation_size(buffer), 256u);
        const std::vector<uint8_t> data = pattern(256, static_cast<uint8_t>(c.type));
        backend::set_buffer_data(buffer, data.data(), data.size(), 0);
        auto* mapped = static_cast<uint8_t*>(backend::map_buffer(buffer));
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(std::memcmp(mapped, data.data(), data.size()), 0);
        mapped[5] = 0xAB;  // writes through the mapping stay
        // The one memory type of the software device serves every kind; a
        // flush and an invalidate of the whole mapping are valid on it.
        EXPECT_EQ(backend::get_buffer_memory_properties(buffer),
                  EMemoryProperty::DeviceLocal | EMemoryProperty::HostVisible | EMemoryProperty::HostCoherent);
        EXPECT_TRUE(backend::flush_buffer(buffer));
        EXPECT_TRUE(backend::invalidate_buffer(buffer));
        backend::unmap_buffer(buffer);
        mapped = static_cast<uint8_t*>(backend::map_buffer(buffer));
        EXPECT_EQ(mapped[5], 0xAB);
        backend::unmap_buffer(buffer);
        if (any(c.flags & EGraphicsBufferFlags::ASInput)) {
            EXPECT_NE(vk_backend::get_buffer_device_address(buffer), 0u);
        }
        backend::destroy_graphics_buffer(buffer);
    }
    EXPECT_FALSE(log().contains("Vulkan API:"));
}

TEST_F(BufferTest, PartialWriteTouchesOnlyItsRange) {
    GraphicsBuffer* buffer =
        backend::create_graphics_buffer(device(), 64, 4, EGraphicsBufferType::Upload, EGraphicsBufferFlags::None, "p");
    const std::vector<uint8_t> zeros(64, 0);
    backend::set_buffer_data(buffer, zeros.data(), 64, 0);
    const std::vector<uint8_t> data = pattern(32, 1);
    backend::set_buffer_data(buffer, data.data(), 32, 16);
    auto* mapped = static_cast<const uint8_t*>(backend::map_buffer(buffer));
    for (uint32_t i = 0; i < 64; ++i) {
        const uint8_t expected = (i >= 16 && i < 48) ? data[i - 16] : 0;
        EXPECT_EQ(mapped[i], expected) << "byte " << i;
    }
    backend::unmap_buffer(buffer);
    backend::destroy_graphics_buffer(buffer);
}

TEST_F(BufferTest, WritesPastTheEndAreRefused) {
    GraphicsBuffer* buffer =
        backend::create_graphics_buffer(device(), 64, 4, EGraphicsBufferType::Upload, EGraphicsBufferFlags::None, "p");
    const std::vector<uint8_t> zeros(64, 0);
    backend::set_buffer_data(buffer, zeros.data(), 64, 0);
    const std::vector<uint8_t> big = pattern(128, 3);
    struct Case {
        uint64_t size;
        uint64_t offset;
    };
    for (Case c : {Case{65, 0}, Case{16, 56}, Case{1, 64}, Case{16, ~0ull - 4}}) {
        log().clear();
        EXPECT_FALSE(backend::set_buffer_data(buffer, big.data(), c.size, c.offset));
        EXPECT_TRUE(log().contains("exceeds the buffer size")) << c.size << " at " << c.offset;
    }
    auto* mapped = static_cast<const uint8_t*>(backend::map_buffer(buffer));
    EXPECT_EQ(std::memcmp(mapped, zeros.data(), 64), 0);
    backend::unmap_buffer(buffer);
    // Exactly up to the end is fine.
    EXPECT_TRUE(backend::set_buffer_data(buffer, big.data(), 8, 56));
    backend::destroy_graphics_buffer(buffer);
}

// The software device answers success with MAP_FAILED when its mapping of the
// memory failed: no write lands there, and the memory maps again afterwards.
TEST_F(BufferTest, AMappingOfMapFailedIsAFailedMapping) {
    GraphicsBuffer* buffer =
        backend::create_graphics_buffer(device(), 64, 4, EGraphicsBufferType::Upload, EGraphicsBufferFlags::None, "p");
    ASSERT_NE(buffer, nullptr);
    const std::vector<uint8_t> zeros(64, 0);
    ASSERT_TRUE(backend::set_buffer_data(buffer, zeros.data(), 64, 0));
    const std::vector<uint8_t> data = pattern(64, 9);
    log().clear();
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 1);
    EXPECT_FALSE(backend::set_buffer_data(buffer, data.data(), 64, 0));
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 1);
    EXPECT_EQ(backend::map_buffer(buffer), nullptr);
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 0);
    EXPECT_EQ(log().count_containing("Vulkan API: Failed to map memory."), 2u);
    auto* mapped = static_cast<const uint8_t*>(backend::map_buffer(buffer));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::memcmp(mapped, zeros.data(), 64), 0);
    backend::unmap_buffer(buffer);
    backend::destroy_graphics_buffer(buffer);
}

TEST_F(BufferTest, CountersFollowCreateAndDestroy) {
    VulkanDevice* d = device();
    const uint32_t buffers = d->liveBuffers;
    const uint64_t bytes = d->liveBufferBytes;
    // A shader binding table grows by the shader-group base alignment.
    GraphicsBuffer* sbt = backend::create_graphics_buffer(d, 3 * 64, 64, EGraphicsBufferType::Upload,
                                                          EGraphicsBufferFlags::ShaderBindingTable, "sbt");
    EXPECT_EQ(sbt->size, 3u * 64u + d->rt.shaderGroupBaseAlignment);
    EXPECT_EQ(d->liveBuffers, buffers + 1);
    EXPECT_EQ(d->liveBufferBytes, bytes + sbt->size);
    EXPECT_NE(vk_backend::get_buffer_device_address(sbt), 0u);
    backend::destroy_graphics_buffer(sbt);
    EXPECT_EQ(d->liveBuffers, buffers);
    EXPECT_EQ(d->liveBufferBytes, bytes);
}

TEST_F(BufferTest, ExternalBufferExportsItsMemoryAsAnFd) {
    GraphicsBuffer* buffer = backend::create_graphics_buffer(device(), 1000, 4, EGraphicsBufferType::GPU,
                                                             EGraphicsBufferFlags::External, "shared");
    ASSERT_NE(buffer, nullptr);
    const uint64_t allocation = backend::get_buffer_allocation_size(buffer);
    EXPECT_GE(allocation, 1000u);
    const std::vector<uint8_t> data = pattern(1000, 9);
    backend::set_buffer_data(buffer, data.data(), data.size(), 0);

    const int fd = backend::export_buffer_memory_handle(buffer);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_GE(static_cast<uint64_t>(st.st_size), allocation);
    // The software driver's memory file holds the data after a 4096-byte header:
    // this is where the host-memory CUDA driver reads it.
    std::vector<uint8_t> read(1000);
    ASSERT_EQ(pread(fd, read.data(), read.size(), 4096), static_cast<ssize_t>(read.size()));
    EXPECT_EQ(read, data);
    // Each export is a new descriptor that the caller owns.
    const int second = backend::export_buffer_memory_handle(buffer);
    EXPECT_GE(second, 0);
    EXPECT_NE(second, fd);
    close(second);
    close(fd);
    backend::destroy_graphics_buffer(buffer);
}

TEST_F(BufferTest, PlainBufferExportsNothingAndHasNoAddress) {
    GraphicsBuffer* buffer =
        backend::create_graphics_buffer(device(), 64, 4, EGraphicsBufferType::GPU, EGraphicsBufferFlags::None, "p");
    EXPECT_EQ(backend::export_buffer_memory_handle(buffer), -1);
    EXPECT_TRUE(log().contains("Only an External buffer can export its memory."));
    EXPECT_EQ(vk_backend::get_buffer_device_address(buffer), 0u);
    EXPECT_TRUE(log().contains("Vulkan API: Buffer address was null."));
    backend::destroy_graphics_buffer(buffer);
}

TEST_F(BufferTest, ZeroSizedBufferIsRefused) {
    EXPECT_EQ(backend::create_graphics_buffer(device(), 0, 4, EGraphicsBufferType::GPU, EGraphicsBufferFlags::None, "z"),
              nullptr);
    EXPECT_EQ(backend::create_constant_buffer(device(), 0, EConstantBufferType::Staged), nullptr);
    EXPECT_TRUE(log().contains("Vulkan API: Failed to create a buffer."));
}

// A buffer that cannot be made is no buffer: nothing is handed out or counted,
// and the message names the size asked for.
TEST_F(BufferTest, ARequestPastTheDeviceGivesNoBuffer) {
    VulkanDevice* d = device();
    const uint32_t buffers = d->liveBuffers;
    const uint64_t bytes = d->liveBufferBytes;
    for (EGraphicsBufferType type : {EGraphicsBufferType::GPU, EGraphicsBufferType::Upload}) {
        log().clear();
        EXPECT_EQ(backend::create_graphics_buffer(d, 1ull << 36, 4, type, EGraphicsBufferFlags::None, "huge"),
                  nullptr);
        EXPECT_TRUE(log().contains("Vulkan API: Failed to create a buffer (68719476736 bytes"));
    }
    EXPECT_EQ(d->liveBuffers, buffers);
    EXPECT_EQ(d->liveBufferBytes, bytes);
    // The buffer operations refuse what creation did not give.
    log().clear();
    EXPECT_EQ(backend::map_buffer(nullptr), nullptr);
    const uint32_t word = 7;
    backend::set_buffer_data(nullptr, &word, 4, 0);
    EXPECT_TRUE(log().contains("Vulkan API: Buffer write to no buffer."));
}

TEST_F(BufferTest, ConstantBufferRoundsItsStorageAndCountsEveryPart) {
    VulkanDevice* d = device();
    struct Case {
        EConstantBufferType type;
        uint32_t buffers;
    };
    for (Case c : {Case{EConstantBufferType::DeviceLocal, 1}, Case{EConstantBufferType::HostVisible, 1},
                   Case{EConstantBufferType::Staged, 4}}) {
        const uint32_t buffers = d->liveBuffers;
        const uint64_t bytes = d->liveBufferBytes;
        ConstantBuffer* cb = backend::create_constant_buffer(d, 20, c.type);
        ASSERT_NE(cb, nullptr);
        EXPECT_EQ(cb->size, 20u);
        EXPECT_EQ(cb->gpu->size, 32u);
        EXPECT_EQ(d->liveBuffers, buffers + c.buffers);
        EXPECT_EQ(d->liveBufferBytes, bytes + 32u * c.buffers);
        backend::destroy_constant_buffer(cb);
        EXPECT_EQ(d->liveBuffers, buffers);
        EXPECT_EQ(d->liveBufferBytes, bytes);
    }
}

TEST_F(BufferTest, HostWritesAreRefusedWhereTheyCannotLand) {
    ConstantBuffer* local = backend::create_constant_buffer(device(), 16, EConstantBufferType::DeviceLocal);
    const float values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    backend::set_constant_buffer_data(local, values, 16);
    EXPECT_TRUE(log().contains("Vulkan API: Cannot not set from CPU on this type of constant buffer."));
    backend::destroy_constant_buffer(local);

    log().clear();
    ConstantBuffer* visible = backend::create_constant_buffer(device(), 16, EConstantBufferType::HostVisible);
    backend::set_constant_buffer_data(visible, values, 16);
    EXPECT_FALSE(log().contains("Vulkan API:"));
    auto* mapped = static_cast<const float*>(backend::map_buffer(visible->gpu));
    EXPECT_EQ(std::memcmp(mapped, values, 16), 0);
    backend::unmap_buffer(visible->gpu);
    backend::set_constant_buffer_data(visible, values, 32);  // larger than the buffer
    EXPECT_TRUE(log().contains("exceeds the buffer size"));
    backend::destroy_constant_buffer(visible);
}

uint32_t first_word(GraphicsBuffer* storage) {
    uint32_t value = 0;
    auto* mapped = static_cast<const uint32_t*>(backend::map_buffer(storage));
    value = mapped[0];
    backend::unmap_buffer(storage);
    return value;
}

// Storage the device could not give memory is no storage: a constant buffer
// missing any part is none, with nothing left counted; a staged upload that
// needs a storage the device cannot make is not handed one.
TEST_F(BufferTest, ConstantBufferMissingAnyStorageIsNone) {
    VulkanDevice* d = device();
    const uint32_t buffers = d->liveBuffers;
    const uint64_t bytes = d->liveBufferBytes;
    for (uint64_t nth = 1; nth <= 4; ++nth) {
        log().clear();
        vk_backend::fail_device_allocation(nth);
        EXPECT_EQ(backend::create_constant_buffer(d, 20, EConstantBufferType::Staged), nullptr) << nth;
        EXPECT_EQ(vk_backend::device_allocation_count(), nth) << "creation stops at the failed storage";
        EXPECT_TRUE(log().contains("Vulkan API: Failed to allocate buffer memory (32 bytes of constants).")) << nth;
        EXPECT_EQ(d->liveBuffers, buffers) << nth;
        EXPECT_EQ(d->liveBufferBytes, bytes) << nth;
    }
    vk_backend::fail_device_allocation(0);
    ConstantBuffer* cb = backend::create_constant_buffer(d, 16, EConstantBufferType::Staged);
    ASSERT_NE(cb, nullptr);
    int recording = 0;
    for (uint32_t i = 0; i < 2; ++i) EXPECT_NE(vk_backend::next_constant_buffer_staging(cb, &recording, 1), nullptr);
    // The third upload of the recording needs a fourth storage.
    vk_backend::fail_device_allocation(1);
    EXPECT_EQ(vk_backend::next_constant_buffer_staging(cb, &recording, 1), nullptr);
    vk_backend::fail_device_allocation(0);
    EXPECT_EQ(cb->staging.size(), 3u);
    EXPECT_NE(vk_backend::next_constant_buffer_staging(cb, &recording, 1), nullptr);
    EXPECT_EQ(cb->staging.size(), 4u);
    backend::destroy_constant_buffer(cb);
    EXPECT_EQ(d->liveBuffers, buffers);
}

// An upload whose storage cannot be made leaves the old constants in place:
// it counts as refused work, so the pass that reads them fails.
TEST_F(BufferTest, AnUploadThatCannotBeMadeIsRefusedWork) {
    ConstantBuffer* cb = backend::create_constant_buffer(device(), 16, EConstantBufferType::Staged);
    ASSERT_NE(cb, nullptr);
    CommandBuffer* cmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
    auto run = [&] {
        backend::close_command_buffer(cmd);
        backend::submit_command_buffer(queue(), cmd);
        backend::wait_command_queue(queue());
        backend::reset_command_buffer(cmd);
    };
    backend::reset_command_buffer(cmd);
    for (uint32_t i = 0; i < 2; ++i) backend::cmdb_upload_constant_buffer(cmd, cb);
    EXPECT_EQ(backend::get_refused_work_count(cmd), 0u);
    // The third upload of the recording needs a fourth storage.
    vk_backend::fail_device_allocation(1);
    backend::cmdb_upload_constant_buffer(cmd, cb);
    vk_backend::fail_device_allocation(0);
    EXPECT_EQ(backend::get_refused_work_count(cmd), 1u);
    run();
    // The next recording has its storages back.
    backend::cmdb_upload_constant_buffer(cmd, cb);
    EXPECT_EQ(backend::get_refused_work_count(cmd), 1u);
    run();
    backend::destroy_command_buffer(cmd);
    backend::destroy_constant_buffer(cb);
}

TEST_F(BufferTest, EachStagedUploadOfARecordingKeepsItsOwnData) {
    ConstantBuffer* cb = backend::create_constant_buffer(device(), 16, EConstantBufferType::Staged);
    int recording = 0;  // stands for one command buffer
    // Five uploads in one recording: more than the three storages made at creation.
    GraphicsBuffer* sources[5];
    for (uint32_t i = 0; i < 5; ++i) {
        const uint32_t value = 100 + i;
        backend::set_constant_buffer_data(cb, &value, sizeof(value));
        sources[i] = vk_backend::next_constant_buffer_staging(cb, &recording, 1);
        ASSERT_NE(sources[i], nullptr);
    }
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(first_word(sources[i]), 100 + i) << "upload " << i;
        for (uint32_t j = 0; j < i; ++j) EXPECT_NE(sources[i], sources[j]);
    }
    // Five held by the recording, one free for the next host write.
    EXPECT_EQ(cb->staging.size(), 6u);
    // The next recording reuses the storages instead of making more.
    for (uint32_t i = 0; i < 5; ++i) vk_backend::next_constant_buffer_staging(cb, &recording, 2);
    EXPECT_EQ(cb->staging.size(), 6u);
    EXPECT_EQ(vk_backend::next_constant_buffer_staging(cb, &recording, 3) != nullptr, true);
    backend::destroy_constant_buffer(cb);

    ConstantBuffer* unstaged = backend::create_constant_buffer(device(), 16, EConstantBufferType::HostVisible);
    EXPECT_EQ(vk_backend::next_constant_buffer_staging(unstaged, &recording, 1), nullptr);
    backend::destroy_constant_buffer(unstaged);
}

TEST_F(BufferTest, MemoryTypeSearchFallsBackToTheFirstAllowedType) {
    VkPhysicalDevice gpu = device()->physicalDevice;
    // The one memory type is device-local, host-visible and coherent.
    EXPECT_EQ(vk_backend::find_memory_type(gpu, 0x1, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), 0u);
    EXPECT_EQ(vk_backend::find_memory_type(gpu, 0x1, VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT), 0u);
    EXPECT_EQ(vk_backend::find_memory_type(gpu, 0x0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), 0xFFFFFFFFu);
    EXPECT_TRUE(log().contains("Vulkan API: Failed to find suitable memory type."));
}

// The software device maps memory as it allocates it and reports success even
// when the host has no room for that mapping; a copy into such an image then
// writes through MAP_FAILED. Under an address-space cap such memory is refused
// at allocation, and memory that fits is still made. In a child process, as the
// cap is the whole process's: one started by exec, with a device of its own, as
// the driver's threads do not survive a fork.
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(BufferTest, MemoryTheHostCannotMapIsAFailedAllocation) {
    const auto run = [] {
        VulkanDevice* d = device();
        if (!cap_address_space(96ull << 20)) std::_Exit(2);
        // 256 MiB each: past the cap.
        Texture* image = backend::create_texture(d, ETextureDimension::Tex2D, 8192, 8192, 1, 1, ETextureFlags::None,
                                                 ETextureFormat::RGBA8, nullptr, "past the cap");
        if (image) std::_Exit(3);
        GraphicsBuffer* buffer = backend::create_graphics_buffer(d, 256ull << 20, 4, EGraphicsBufferType::GPU,
                                                                 EGraphicsBufferFlags::None, "past the cap");
        if (buffer) std::_Exit(4);
        Texture* small = backend::create_texture(d, ETextureDimension::Tex2D, 64, 64, 1, 1, ETextureFlags::None,
                                                 ETextureFormat::RGBA8, nullptr, "within the cap");
        if (!small) std::_Exit(5);
        backend::destroy_texture(small);
        std::_Exit(log().contains("Vulkan API: Failed to allocate image memory!") ? 0 : 6);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "")
        << "2: no cap, 3: image made, 4: buffer made, 5: small image refused, 6: no line";
}
#endif

}  // namespace
}  // namespace qel::test

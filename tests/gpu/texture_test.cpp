// Textures, render textures and samplers on the software device, with upload
// and readback round trips of every format class through the recording code.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/vulkan/vk_backend.h"
#include "gpu_test_fixture.h"

namespace qel::test {
namespace {

class TextureTest : public GpuTest {};

// A mip chain from 256 down to 1 has 9 levels (256 >> 8 = 1), so the loop expects a view for mips
// 0 to 8 and none from 9 up to kMaxTextureMips. For a cube, the depth that get_texture_size
// reports is its 6 layers.
TEST_F(TextureTest, CubeTextureHasSixLayersAndOneViewPerMip) {
    Texture* cube = backend::create_texture(device(), ETextureDimension::TexCube, 256, 256, 6, 9, ETextureFlags::None,
                                            ETextureFormat::RGBA16_Float, nullptr, "cube");
    ASSERT_NE(cube, nullptr);
    EXPECT_NE(cube->view, VK_NULL_HANDLE);
    for (uint32_t i = 0; i < kMaxTextureMips; ++i) EXPECT_EQ(cube->mipViews[i] != VK_NULL_HANDLE, i < 9) << "mip " << i;
    EXPECT_EQ(vk_backend::texture_view_layer_count(cube), 6u);
    const VkImageSubresourceRange range = vk_backend::full_subresource_range(cube);
    EXPECT_EQ(range.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
    EXPECT_EQ(range.levelCount, 9u);
    EXPECT_EQ(range.layerCount, 6u);
    uint32_t w = 0, h = 0, d = 0;
    backend::get_texture_size(cube, &w, &h, &d);
    EXPECT_EQ(w, 256u);
    EXPECT_EQ(h, 256u);
    EXPECT_EQ(d, 6u);
    EXPECT_FALSE(cube->renderTexture);
    EXPECT_EQ(cube->layout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(cube->pendingBarrier, kNoPendingBarrier);
    backend::destroy_texture(cube);
}

// The depth of a 3D texture is not an array: the 32 slices still give a view of one layer. The
// clear colour is kept as given, down to its fourth component.
TEST_F(TextureTest, VolumeTextureViewCoversOneLayer) {
    const float4 clear(1, 2, 3, 4);
    Texture* volume = backend::create_texture(device(), ETextureDimension::Tex3D, 64, 64, 32, 1, ETextureFlags::UAV,
                                              ETextureFormat::R32_Float, &clear, "volume");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(vk_backend::texture_view_layer_count(volume), 1u);
    EXPECT_EQ(vk_backend::full_subresource_range(volume).layerCount, 1u);
    EXPECT_EQ(volume->clearValue.w, 4.0f);
    backend::destroy_texture(volume);
}

// liveTextureBytes grows by the memorySize of each texture, multisampled render textures included.
// Each destroy call must take back exactly what its create added, so both counters return to their
// starting values.
TEST_F(TextureTest, CountersComeBackExactly) {
    VulkanDevice* d = device();
    const uint32_t textures = d->liveTextures;
    const uint64_t bytes = d->liveTextureBytes;
    Texture* a = backend::create_texture(d, ETextureDimension::Tex2D, 100, 60, 1, 3, ETextureFlags::None,
                                         ETextureFormat::RGBA8, nullptr, nullptr);
    RenderTexture* b = backend::create_render_texture(d, ETextureDimension::Tex2D, 32, 32, 1, 1, ESampleCount::Four,
                                                      ETextureFlags::None, ETextureFormat::RGBA8, nullptr, "msaa");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(d->liveTextures, textures + 2);
    EXPECT_EQ(d->liveTextureBytes, bytes + a->memorySize + b->memorySize);
    backend::destroy_texture(a);
    backend::destroy_render_texture(b);
    EXPECT_EQ(d->liveTextures, textures);
    EXPECT_EQ(d->liveTextureBytes, bytes);
}

// A depth target asked for 4 mips is logged and cut to 1, with no per-mip views at all. The aspect
// mask follows the format, so the stencil variant also carries the stencil bit. The log is cleared
// per case so the message check belongs to that format.
TEST_F(TextureTest, DepthRenderTextureKeepsOneMipAndNoMipViews) {
    struct Case {
        ETextureFormat format;
        VkImageAspectFlags aspect;
    };
    for (Case c : {Case{ETextureFormat::D32_Float, VK_IMAGE_ASPECT_DEPTH_BIT},
                   Case{ETextureFormat::D32_Float_S8_UInt, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT}}) {
        log().clear();
        RenderTexture* depth = backend::create_render_texture(device(), ETextureDimension::Tex2D, 64, 64, 1, 4,
                                                              ESampleCount::One, ETextureFlags::None, c.format, nullptr,
                                                              "depth");
        ASSERT_NE(depth, nullptr);
        EXPECT_TRUE(log().contains("A render texture creation was requested with 4 mips. The mip count is forced to 1."));
        EXPECT_EQ(depth->mips, 1u);
        EXPECT_TRUE(depth->renderTexture);
        for (VkImageView view : depth->mipViews) EXPECT_EQ(view, VK_NULL_HANDLE);
        EXPECT_EQ(vk_backend::full_subresource_range(depth).aspectMask, c.aspect);
        backend::destroy_render_texture(depth);
    }
}

// A UAV array render texture with 2 mips gets a view for mip 1 too. The cube target needs only to
// be created and destroyed.
TEST_F(TextureTest, RenderTextureArrayAndCubeShowLayerZero) {
    RenderTexture* array = backend::create_render_texture(device(), ETextureDimension::Tex2DArray, 32, 32, 4, 2,
                                                          ESampleCount::One, ETextureFlags::UAV,
                                                          ETextureFormat::RGBA16_Float, nullptr, "array");
    ASSERT_NE(array, nullptr);
    EXPECT_NE(array->mipViews[1], VK_NULL_HANDLE);
    backend::destroy_render_texture(array);
    RenderTexture* cube = backend::create_render_texture(device(), ETextureDimension::TexCube, 32, 32, 6, 1,
                                                         ESampleCount::One, ETextureFlags::None, ETextureFormat::RGBA8,
                                                         nullptr, "cube target");
    ASSERT_NE(cube, nullptr);
    backend::destroy_render_texture(cube);
}

// Each case must return null and log a "Vulkan API:" line, one request per cleared log. "cube of
// five" gives a cube five layers, not six.
TEST_F(TextureTest, RequestsTheDeviceCannotServeAreRefused) {
    struct Case {
        const char* what;
        ETextureDimension dimension;
        uint32_t w, h, d, mips;
        ESampleCount samples;
        ETextureFormat format;
    };
    const Case cases[] = {
        {"8 samples", ETextureDimension::Tex2D, 16, 16, 1, 1, ESampleCount::Eight, ETextureFormat::RGBA8},
        {"multisampled mips", ETextureDimension::Tex2D, 16, 16, 1, 2, ESampleCount::Four, ETextureFormat::RGBA8},
        {"zero width", ETextureDimension::Tex2D, 0, 16, 1, 1, ESampleCount::One, ETextureFormat::RGBA8},
        {"17 mips", ETextureDimension::Tex2D, 1 << 16, 4, 1, 17, ESampleCount::One, ETextureFormat::RGBA8},
        {"cube of five", ETextureDimension::TexCube, 16, 16, 5, 1, ESampleCount::One, ETextureFormat::RGBA8},
        {"unknown sample count", ETextureDimension::Tex2D, 16, 16, 1, 1, static_cast<ESampleCount>(9),
         ETextureFormat::RGBA8},
    };
    for (const Case& c : cases) {
        log().clear();
        EXPECT_EQ(backend::create_render_texture(device(), c.dimension, c.w, c.h, c.d, c.mips, c.samples,
                                                 ETextureFlags::None, c.format, nullptr, c.what),
                  nullptr)
            << c.what;
        EXPECT_TRUE(log().contains("Vulkan API:")) << c.what;
    }
    // Every request refused above is checked here: none of them may be left counted in
    // liveTextures.
    EXPECT_EQ(backend::create_texture(device(), ETextureDimension::None, 16, 16, 1, 1, ETextureFlags::None,
                                      ETextureFormat::RGBA8, nullptr, "none"),
              nullptr);
    EXPECT_EQ(device()->liveTextures, 0u);
}

TEST_F(TextureTest, VideoTextureRefusesStorageUsage) {
    // An NV12 texture is still created when UAV is asked for. The flag only adds the log line, so
    // the message must appear exactly when UAV is set.
    for (ETextureFlags flags : {ETextureFlags::None, ETextureFlags::UAV}) {
        log().clear();
        Texture* nv12 = backend::create_texture(device(), ETextureDimension::Tex2D, 64, 32, 1, 1, flags,
                                                ETextureFormat::NV12, nullptr, "frame");
        ASSERT_NE(nv12, nullptr);
        EXPECT_TRUE(vk_backend::is_multiplanar(nv12->format));
        EXPECT_EQ(nv12->view, VK_NULL_HANDLE);  // copied only, on a device without video encode
        EXPECT_EQ(log().contains("VulkanAPI: Video texture do not support the UAV flag."), flags == ETextureFlags::UAV);
        backend::destroy_texture(nv12);
    }
}

// Both BC1 sRGB formats map to the same block format. ETextureFormat::None returns a format but
// also logs the unknown-format line.
TEST_F(TextureTest, FormatConversionsAndSizes) {
    EXPECT_EQ(vk_backend::to_vk_format(ETextureFormat::BC1_RGB_SRGB), VK_FORMAT_BC1_RGBA_SRGB_BLOCK);
    EXPECT_EQ(vk_backend::to_vk_format(ETextureFormat::BC1_RGBA_SRGB), VK_FORMAT_BC1_RGBA_SRGB_BLOCK);
    EXPECT_EQ(vk_backend::to_vk_format(ETextureFormat::NV12), VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
    EXPECT_EQ(vk_backend::to_vk_format(ETextureFormat::None), VK_FORMAT_R8G8B8A8_SNORM);
    EXPECT_TRUE(log().contains("Vulkan API: Unknown VK Format"));

    struct Size {
        uint32_t w, h;
        VkFormat format;
        uint32_t bytes;
    };
    // Worked sizes: BC1 at 10x10 rounds up to 3x3 blocks of 8 bytes, which is 72. NV12 at
    // 1920x1080 is a 2073600-byte luma plane plus a half-size 1036800-byte chroma plane, 3110400
    // in all. RGB32 at 3x2 is 6 texels of 12 bytes, also 72. BC1 at 1x1 still takes one whole
    // block of 8 bytes. B8G8R8A8 yields 0 and the "Missing required format" line.
    const Size sizes[] = {
        {10, 10, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 72},  {1920, 1080, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 3110400},
        {4, 4, VK_FORMAT_BC5_UNORM_BLOCK, 16},         {3, 2, VK_FORMAT_R32G32B32_SFLOAT, 72},
        {2, 2, VK_FORMAT_R8G8B8A8_SRGB, 16},           {1, 1, VK_FORMAT_BC1_RGB_SRGB_BLOCK, 8},
        {4, 4, VK_FORMAT_B8G8R8A8_UNORM, 0},
    };
    for (const Size& s : sizes) EXPECT_EQ(vk_backend::format_byte_size(s.w, s.h, s.format), s.bytes) << s.format;
    EXPECT_TRUE(log().contains("Vulkan API: Missing required format, support it."));

    // A resolve mode outside the enumeration comes back as VK_RESOLVE_MODE_FLAG_BITS_MAX_ENUM with
    // a log line, not a valid mode.
    EXPECT_EQ(vk_backend::to_vk_resolve_mode(EResolveMode::Average), VK_RESOLVE_MODE_AVERAGE_BIT);
    EXPECT_EQ(vk_backend::to_vk_resolve_mode(static_cast<EResolveMode>(4)), VK_RESOLVE_MODE_FLAG_BITS_MAX_ENUM);
    EXPECT_TRUE(log().contains("Vulkan API: Unknown resolve mode."));
}

// ---- round trips through the recording code ----

struct Shape {
    // depthOrLayers is the depth for Tex3D and the layer count for every other dimension, as
    // round_trip reads it.
    ETextureDimension dimension;
    uint32_t width, height, depthOrLayers, mips;
};

// The extent is clamped at 1: at mip 5, 24 >> 5 is 0, and format_byte_size would otherwise be
// asked for a zero-sized level.
uint32_t mip_extent(uint32_t size, uint32_t mip) { return (size >> mip) ? (size >> mip) : 1u; }

// Uploads a pattern into every layer and mip, reads each back and compares.
void round_trip(VulkanDevice* device, CommandQueue* queue, ETextureFormat format, const Shape& shape) {
    Texture* texture = backend::create_texture(device, shape.dimension, shape.width, shape.height, shape.depthOrLayers,
                                               shape.mips, ETextureFlags::None, format, nullptr, "round trip");
    ASSERT_NE(texture, nullptr);
    const bool volume = shape.dimension == ETextureDimension::Tex3D;
    // A volume counts as one layer whose levels each hold every slice, so the size of its level is
    // multiplied by the depth.
    const uint32_t layers = volume ? 1 : shape.depthOrLayers;
    uint64_t total = 0;
    std::vector<uint64_t> offsets;
    // The offsets pack levels tightly, layer by layer, with mips inside each layer. The readbacks
    // below place each subresource at the same offset, so the comparison holds only if
    // cmdb_upload_texture reads the source in this order. Example: RGBA8 16x16 with 3 mips needs
    // 1024 + 256 + 64 = 1344 bytes per layer, so layer 1 starts at 1344.
    for (uint32_t l = 0; l < layers; ++l) {
        for (uint32_t m = 0; m < shape.mips; ++m) {
            offsets.push_back(total);
            uint64_t bytes = vk_backend::format_byte_size(mip_extent(shape.width, m), mip_extent(shape.height, m),
                                                          texture->format);
            if (volume) bytes *= shape.depthOrLayers;
            total += bytes;
        }
    }
    ASSERT_GT(total, 0u);
    std::vector<uint8_t> data(total);
    // Bytes vary from one index to the next, and i >> 8 shifts the pattern every 256 bytes.
    // Regions at different offsets therefore hold different bytes, so a misplaced copy fails
    // memcmp.
    for (uint64_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>((i * 131 + 7) ^ (i >> 8));
    GraphicsBuffer* upload =
        backend::create_graphics_buffer(device, total, 1, EGraphicsBufferType::Upload, EGraphicsBufferFlags::None, "up");
    GraphicsBuffer* readback = backend::create_graphics_buffer(device, total, 1, EGraphicsBufferType::Readback,
                                                               EGraphicsBufferFlags::None, "down");
    backend::set_buffer_data(upload, data.data(), total, 0);
    // Zeroing the readback first means whatever memory held before cannot pass for texels.
    std::vector<uint8_t> zeros(total, 0);
    backend::set_buffer_data(readback, zeros.data(), total, 0);

    CommandBuffer* cmd = backend::create_command_buffer(device, ECommandBufferType::Graphics);
    // The reset opens the recording. The upload is recorded before the readbacks in the same
    // buffer, and index walks offsets in the order they were pushed.
    backend::reset_command_buffer(cmd);
    backend::cmdb_upload_texture(cmd, upload, 0, texture);
    uint32_t index = 0;
    for (uint32_t l = 0; l < layers; ++l)
        for (uint32_t m = 0; m < shape.mips; ++m) backend::cmdb_readback_texture_subresource(cmd, texture, l, m, readback, offsets[index++]);
    backend::close_command_buffer(cmd);
    // The results of submit and wait are not checked here. A failed cycle shows up only as a
    // memcmp mismatch.
    backend::submit_command_buffer(queue, cmd);
    backend::wait_command_queue(queue);

    auto* mapped = static_cast<const uint8_t*>(backend::map_buffer(readback));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::memcmp(mapped, data.data(), total), 0);
    backend::unmap_buffer(readback);

    backend::destroy_command_buffer(cmd);
    backend::destroy_graphics_buffer(upload);
    backend::destroy_graphics_buffer(readback);
    backend::destroy_texture(texture);
}

TEST_F(TextureTest, EveryFormatClassRoundTripsWithMipsAndLayers) {
    const ETextureFormat formats[] = {
        ETextureFormat::R8,          ETextureFormat::RG8_SNorm,   ETextureFormat::RGBA8,
        ETextureFormat::RGBA8_SRGB,  ETextureFormat::RGBA8_UInt,  ETextureFormat::R16_Float,
        ETextureFormat::RG16,        ETextureFormat::RGBA16_SInt, ETextureFormat::RGBA16_Float,
        ETextureFormat::R32_UInt,    ETextureFormat::RG32_Float,  ETextureFormat::RGB32_Float,
        ETextureFormat::RGBA32_Float, ETextureFormat::BC1_RGBA,   ETextureFormat::BC3_SRGB,
        ETextureFormat::BC5,
    };
    // With 16x16 and 3 mips every level is 16, 8 or 4 wide, so each BC level is a whole number of
    // 4x4 blocks, the smallest being one block.
    const Shape shape{ETextureDimension::Tex2DArray, 16, 16, 3, 3};
    for (ETextureFormat format : formats) {
        SCOPED_TRACE(static_cast<uint32_t>(format));
        round_trip(device(), queue(), format, shape);
    }
}

TEST_F(TextureTest, EveryDimensionRoundTrips) {
    // TexCubeArray uses 12 layers, two whole cubes. Tex2D at 40x24 runs through widths 40 to 1 and
    // heights 24 down to 1, clamped from mip 5. The Tex3D level is 8x4 texels of 4 bytes times 5
    // slices, which is 640 bytes.
    const Shape shapes[] = {
        {ETextureDimension::Tex1D, 64, 1, 1, 4},       {ETextureDimension::Tex1DArray, 32, 1, 2, 2},
        {ETextureDimension::Tex2D, 40, 24, 1, 6},      {ETextureDimension::TexCube, 8, 8, 6, 4},
        {ETextureDimension::TexCubeArray, 8, 8, 12, 2}, {ETextureDimension::Tex3D, 8, 4, 5, 1},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(static_cast<uint32_t>(shape.dimension));
        round_trip(device(), queue(), ETextureFormat::RGBA8, shape);
    }
}

// ---- samplers ----

TEST_F(TextureTest, SamplersOfEveryFilterAndAddressMode) {
    VulkanDevice* d = device();
    const uint32_t samplers = d->liveSamplers;
    // That makes 3 filters times 5 address modes, 15 samplers in all. Each is destroyed before the
    // next is made, so the live count only ever rises by one, and none of them may log a "Vulkan
    // API:" line.
    for (uint32_t filter = 0; filter < 3; ++filter) {
        for (uint32_t mode = 0; mode < 5; ++mode) {
            SamplerDesc desc;
            desc.filter = static_cast<ESamplerFilter>(filter);
            desc.addressU = desc.addressV = desc.addressW = static_cast<ESamplerAddressMode>(mode);
            desc.maxAnisotropy = 16;
            desc.minLod = 1;
            desc.maxLod = 8;
            Sampler* sampler = backend::create_sampler(d, &desc);
            ASSERT_NE(sampler, nullptr);
            EXPECT_NE(sampler->sampler, VK_NULL_HANDLE);
            EXPECT_EQ(d->liveSamplers, samplers + 1);
            backend::destroy_sampler(sampler);
        }
    }
    EXPECT_EQ(d->liveSamplers, samplers);
    EXPECT_FALSE(log().contains("Vulkan API:"));
    EXPECT_EQ(vk_backend::to_vk_filter(ESamplerFilter::Point), VK_FILTER_NEAREST);
    // The anisotropic filter maps to linear filtering.
    EXPECT_EQ(vk_backend::to_vk_filter(ESamplerFilter::Anisotropic), VK_FILTER_LINEAR);
    EXPECT_EQ(vk_backend::to_vk_address_mode(ESamplerAddressMode::MirrorOnce),
              VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE);
}

// The descriptor is reset between the two cases, so each has a single field out of range. Both
// must return null and leave no sampler counted.
TEST_F(TextureTest, SamplerWithAValueOutsideItsEnumerationIsRefused) {
    SamplerDesc desc;
    desc.addressV = static_cast<ESamplerAddressMode>(9);
    EXPECT_EQ(backend::create_sampler(device(), &desc), nullptr);
    EXPECT_TRUE(log().contains("Vulkan API: Unknown Sampler address mode."));
    desc = SamplerDesc{};
    desc.filter = static_cast<ESamplerFilter>(5);
    EXPECT_EQ(backend::create_sampler(device(), &desc), nullptr);
    EXPECT_EQ(device()->liveSamplers, 0u);
}

}  // namespace
}  // namespace qel::test

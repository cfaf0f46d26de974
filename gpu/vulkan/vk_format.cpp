// Engine pixel formats and dimensions as Vulkan sees them.
#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"

namespace qel::vk_backend {

namespace {

// Indexed by the numeric value of ETextureFormat, so entry i is the Vulkan format for engine
// format i. Adding, removing or reordering an engine format means changing this list at the same
// position, since only the length is checked.
constexpr VkFormat kFormats[] = {
    VK_FORMAT_R8_SNORM,
    VK_FORMAT_R8_UNORM,
    VK_FORMAT_R8_SINT,
    VK_FORMAT_R8_UINT,
    VK_FORMAT_R8G8_SNORM,
    VK_FORMAT_R8G8_UNORM,
    VK_FORMAT_R8G8_SINT,
    VK_FORMAT_R8G8_UINT,
    VK_FORMAT_R8G8B8_SNORM,
    VK_FORMAT_R8G8B8_UNORM,
    VK_FORMAT_R8G8B8_SINT,
    VK_FORMAT_R8G8B8_UINT,
    VK_FORMAT_R8G8B8A8_SNORM,
    VK_FORMAT_R8G8B8A8_UNORM,
    VK_FORMAT_R8G8B8A8_SINT,
    VK_FORMAT_R8G8B8A8_UINT,
    VK_FORMAT_R8G8B8A8_SRGB,
    VK_FORMAT_B8G8R8A8_UNORM,
    VK_FORMAT_B8G8R8A8_SRGB,
    VK_FORMAT_R16_SFLOAT,
    VK_FORMAT_R16_SNORM,
    VK_FORMAT_R16_UNORM,
    VK_FORMAT_R16_SINT,
    VK_FORMAT_R16_UINT,
    VK_FORMAT_R16G16_SFLOAT,
    VK_FORMAT_R16G16_SNORM,
    VK_FORMAT_R16G16_UNORM,
    VK_FORMAT_R16G16_SINT,
    VK_FORMAT_R16G16_UINT,
    VK_FORMAT_R16G16B16A16_SFLOAT,
    VK_FORMAT_R16G16B16A16_SNORM,
    VK_FORMAT_R16G16B16A16_UNORM,
    VK_FORMAT_R16G16B16A16_SINT,
    VK_FORMAT_R16G16B16A16_UINT,
    VK_FORMAT_R32_SFLOAT,
    VK_FORMAT_R32_SINT,
    VK_FORMAT_R32_UINT,
    VK_FORMAT_R32G32_SFLOAT,
    VK_FORMAT_R32G32_SINT,
    VK_FORMAT_R32G32_UINT,
    VK_FORMAT_R32G32B32_SFLOAT,
    VK_FORMAT_R32G32B32_SINT,
    VK_FORMAT_R32G32B32_UINT,
    VK_FORMAT_R32G32B32A32_SFLOAT,
    VK_FORMAT_R32G32B32A32_SINT,
    VK_FORMAT_R32G32B32A32_UINT,
    VK_FORMAT_R64_SFLOAT,
    VK_FORMAT_R64_SINT,
    VK_FORMAT_R64_UINT,
    VK_FORMAT_D32_SFLOAT,
    VK_FORMAT_D32_SFLOAT_S8_UINT,
    VK_FORMAT_D24_UNORM_S8_UINT,
    VK_FORMAT_BC1_RGB_UNORM_BLOCK,
    VK_FORMAT_BC1_RGBA_SRGB_BLOCK,  // the sRGB RGB variant shares the RGBA format
    VK_FORMAT_BC1_RGBA_UNORM_BLOCK,
    VK_FORMAT_BC1_RGBA_SRGB_BLOCK,
    VK_FORMAT_BC3_UNORM_BLOCK,
    VK_FORMAT_BC3_SRGB_BLOCK,
    VK_FORMAT_BC5_SNORM_BLOCK,
    VK_FORMAT_BC5_UNORM_BLOCK,
    VK_FORMAT_B10G11R11_UFLOAT_PACK32,
    VK_FORMAT_G8_B8R8_2PLANE_420_UNORM,
};
// Catches a list longer or shorter than the enum values before None, but not one whose entries are
// in the wrong order.
static_assert(sizeof(kFormats) / sizeof(kFormats[0]) == static_cast<size_t>(ETextureFormat::None));

// Bytes per pixel, or per 4x4 block for the BC formats; 0 when the size is not known.
uint32_t unit_bytes(VkFormat format, bool* block) {
    *block = false;
    // Sizes are channel count times channel width: R16G16 is two 16-bit channels, 4 bytes. BC1
    // packs a 4x4 block into 8 bytes, while BC3 and BC5 use 16. A format without a case here
    // returns 0, which format_byte_size treats as an error.
    switch (format) {
        case VK_FORMAT_R8_SNORM:
        case VK_FORMAT_R8_UNORM:
        case VK_FORMAT_R8_SINT:
        case VK_FORMAT_R8_UINT: return 1;
        case VK_FORMAT_R8G8_SNORM:
        case VK_FORMAT_R8G8_UNORM:
        case VK_FORMAT_R8G8_SINT:
        case VK_FORMAT_R8G8_UINT:
        case VK_FORMAT_R16_SFLOAT:
        case VK_FORMAT_R16_SNORM:
        case VK_FORMAT_R16_UNORM:
        case VK_FORMAT_R16_SINT:
        case VK_FORMAT_R16_UINT: return 2;
        case VK_FORMAT_R8G8B8A8_SNORM:
        case VK_FORMAT_R8G8B8A8_UNORM:
        case VK_FORMAT_R8G8B8A8_SINT:
        case VK_FORMAT_R8G8B8A8_UINT:
        case VK_FORMAT_R8G8B8A8_SRGB:
        case VK_FORMAT_R16G16_SFLOAT:
        case VK_FORMAT_R16G16_SNORM:
        case VK_FORMAT_R16G16_UNORM:
        case VK_FORMAT_R16G16_SINT:
        case VK_FORMAT_R16G16_UINT:
        case VK_FORMAT_R32_SFLOAT:
        case VK_FORMAT_R32_SINT:
        case VK_FORMAT_R32_UINT: return 4;
        case VK_FORMAT_R16G16B16A16_SFLOAT:
        case VK_FORMAT_R16G16B16A16_SNORM:
        case VK_FORMAT_R16G16B16A16_UNORM:
        case VK_FORMAT_R16G16B16A16_SINT:
        case VK_FORMAT_R16G16B16A16_UINT:
        case VK_FORMAT_R32G32_SFLOAT:
        case VK_FORMAT_R32G32_SINT:
        case VK_FORMAT_R32G32_UINT: return 8;
        case VK_FORMAT_R32G32B32_SFLOAT:
        case VK_FORMAT_R32G32B32_SINT:
        case VK_FORMAT_R32G32B32_UINT: return 12;
        case VK_FORMAT_R32G32B32A32_SFLOAT:
        case VK_FORMAT_R32G32B32A32_SINT:
        case VK_FORMAT_R32G32B32A32_UINT: return 16;
        case VK_FORMAT_BC1_RGB_UNORM_BLOCK:
        case VK_FORMAT_BC1_RGB_SRGB_BLOCK:
        case VK_FORMAT_BC1_RGBA_UNORM_BLOCK:
        case VK_FORMAT_BC1_RGBA_SRGB_BLOCK: *block = true; return 8;
        case VK_FORMAT_BC3_UNORM_BLOCK:
        case VK_FORMAT_BC3_SRGB_BLOCK:
        case VK_FORMAT_BC5_SNORM_BLOCK:
        case VK_FORMAT_BC5_UNORM_BLOCK: *block = true; return 16;
        default: return 0;
    }
}

}  // namespace

// Maps an engine format to Vulkan by table lookup. A value at or past None, None itself included,
// asserts and yields R8G8B8A8_SNORM rather than reading past the table.
VkFormat to_vk_format(ETextureFormat format) {
    const uint32_t index = static_cast<uint32_t>(format);
    if (index >= static_cast<uint32_t>(ETextureFormat::None)) {
        QEL_ASSERT_MSG("Vulkan API: Unknown VK Format");
        return VK_FORMAT_R8G8B8A8_SNORM;
    }
    return kFormats[index];
}

// Byte size of one level of width by height, with no mips or layers. The two-plane 4:2:0 format
// has a full-size 8-bit luma plane plus a chroma plane at half width and half height with two
// bytes per sample, so half the luma bytes: 100x50 gives 5000 + 2500 = 7500.
uint32_t format_byte_size(uint32_t width, uint32_t height, VkFormat format) {
    if (format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM) return width * height + (width * height) / 2;
    bool block = false;
    const uint32_t bytes = unit_bytes(format, &block);
    // An unknown format asserts and sizes to 0, so a returned 0 means an unsupported format, not
    // an empty image.
    if (bytes == 0) {
        QEL_ASSERT_MSG("Vulkan API: Missing required format, support it.");
        return 0;
    }
    // Each dimension rounds up to whole 4x4 blocks: a 10x10 BC1 image is 3x3 blocks of 8 bytes, 72
    // bytes, and a 1x1 image still takes one full block.
    if (block) return ((width + 3) / 4) * ((height + 3) / 4) * bytes;
    return width * height * bytes;
}

// Counts the combined depth-stencil formats too; has_stencil picks out the two of these that carry
// a stencil part.
bool is_depth_format(VkFormat format) {
    return format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D24_UNORM_S8_UINT ||
           format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

bool has_stencil(VkFormat format) {
    return format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Only the two-plane 4:2:0 format, the one multi-planar entry in kFormats, counts here.
bool is_multiplanar(VkFormat format) { return format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM; }

// Cube and cube-array textures are 2D images whose faces are array layers, so they share
// VK_IMAGE_TYPE_2D. A dimension not listed yields the MAX_ENUM value, which is no valid image
// type, and raises no assert.
VkImageType to_vk_image_type(ETextureDimension dimension) {
    switch (dimension) {
        case ETextureDimension::Tex1D:
        case ETextureDimension::Tex1DArray: return VK_IMAGE_TYPE_1D;
        case ETextureDimension::Tex2D:
        case ETextureDimension::Tex2DArray:
        case ETextureDimension::TexCube:
        case ETextureDimension::TexCubeArray: return VK_IMAGE_TYPE_2D;
        case ETextureDimension::Tex3D: return VK_IMAGE_TYPE_3D;
        default: return VK_IMAGE_TYPE_MAX_ENUM;
    }
}

// Unlike the image type, the view type keeps arrays and cubes apart: Tex2DArray, TexCube and
// TexCubeArray share one 2D image type but get three view types.
VkImageViewType to_vk_view_type(ETextureDimension dimension) {
    switch (dimension) {
        case ETextureDimension::Tex1D: return VK_IMAGE_VIEW_TYPE_1D;
        case ETextureDimension::Tex1DArray: return VK_IMAGE_VIEW_TYPE_1D_ARRAY;
        case ETextureDimension::Tex2D: return VK_IMAGE_VIEW_TYPE_2D;
        case ETextureDimension::Tex2DArray: return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        case ETextureDimension::Tex3D: return VK_IMAGE_VIEW_TYPE_3D;
        case ETextureDimension::TexCube: return VK_IMAGE_VIEW_TYPE_CUBE;
        case ETextureDimension::TexCubeArray: return VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
        default: return VK_IMAGE_VIEW_TYPE_MAX_ENUM;
    }
}

// Cubes count as arrays because Vulkan stores their faces as image layers.
bool is_array_dimension(ETextureDimension dimension) {
    return dimension == ETextureDimension::Tex1DArray || dimension == ETextureDimension::Tex2DArray ||
           dimension == ETextureDimension::TexCube || dimension == ETextureDimension::TexCubeArray;
}

bool is_cube_dimension(ETextureDimension dimension) {
    return dimension == ETextureDimension::TexCube || dimension == ETextureDimension::TexCubeArray;
}

// A 3D texture's depthOrLayers is its depth in texels, not a layer count, so its image has a
// single layer. Every other dimension uses depthOrLayers as its layer count.
uint32_t texture_view_layer_count(const Texture* texture) {
    return texture->dimension == ETextureDimension::Tex3D ? 1u : texture->depthOrLayers;
}

// Covers every mip and layer of the texture. D32_SFLOAT has only a depth aspect, and the formats
// with stencil need both depth and stencil. Anything else is treated as colour.
VkImageSubresourceRange full_subresource_range(const Texture* texture) {
    VkImageSubresourceRange range = {};
    if (texture->format == VK_FORMAT_D32_SFLOAT) range.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    else if (has_stencil(texture->format)) range.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    else range.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    range.baseMipLevel = 0;
    range.levelCount = texture->mips;
    range.baseArrayLayer = 0;
    range.layerCount = texture_view_layer_count(texture);
    return range;
}

// An unknown count asserts and returns the MAX_ENUM value, which is no valid sample count. The
// resolve-mode, filter and address-mode mappings below follow the same pattern.
VkSampleCountFlagBits to_vk_sample_count(ESampleCount samples) {
    switch (samples) {
        case ESampleCount::One: return VK_SAMPLE_COUNT_1_BIT;
        case ESampleCount::Two: return VK_SAMPLE_COUNT_2_BIT;
        case ESampleCount::Four: return VK_SAMPLE_COUNT_4_BIT;
        case ESampleCount::Eight: return VK_SAMPLE_COUNT_8_BIT;
        default:
            QEL_ASSERT_MSG("Vulkan API: Unknown sample count.");
            return VK_SAMPLE_COUNT_FLAG_BITS_MAX_ENUM;
    }
}

VkResolveModeFlagBits to_vk_resolve_mode(EResolveMode mode) {
    switch (mode) {
        case EResolveMode::SampleZero: return VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
        case EResolveMode::Average: return VK_RESOLVE_MODE_AVERAGE_BIT;
        case EResolveMode::Min: return VK_RESOLVE_MODE_MIN_BIT;
        case EResolveMode::Max: return VK_RESOLVE_MODE_MAX_BIT;
        default:
            QEL_ASSERT_MSG("Vulkan API: Unknown resolve mode.");
            return VK_RESOLVE_MODE_FLAG_BITS_MAX_ENUM;
    }
}

// Anisotropy is a separate sampler setting in Vulkan, not a VkFilter, so Anisotropic maps to
// linear just as Linear does.
VkFilter to_vk_filter(ESamplerFilter filter) {
    switch (filter) {
        case ESamplerFilter::Point: return VK_FILTER_NEAREST;
        case ESamplerFilter::Linear:
        case ESamplerFilter::Anisotropic: return VK_FILTER_LINEAR;
        default:
            QEL_ASSERT_MSG("Vulkan API: Unknown sampler filter.");
            return VK_FILTER_MAX_ENUM;
    }
}

VkSamplerAddressMode to_vk_address_mode(ESamplerAddressMode mode) {
    switch (mode) {
        case ESamplerAddressMode::Wrap: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
        case ESamplerAddressMode::Mirror: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
        case ESamplerAddressMode::Clamp: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        case ESamplerAddressMode::Border: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
        // Mirrors the coordinates once around zero, then clamps to the edge.
        case ESamplerAddressMode::MirrorOnce: return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
        default:
            QEL_ASSERT_MSG("Vulkan API: Unknown Sampler address mode.");
            return VK_SAMPLER_ADDRESS_MODE_MAX_ENUM;
    }
}

}  // namespace qel::vk_backend

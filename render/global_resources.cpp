/*
 * Owns the resources every pass shares, in two steps: startup creates the device objects, and
 * upload fills them. startup stores the path, sets up the blue-noise tables and makes the constant
 * buffer, the FGD texture, its sampler and the bake program. upload writes the tables and runs the
 * bake once, waiting on the queue. made tells whether both steps succeeded. release_pipelines and
 * reload_pipelines touch only the bake program, while release takes everything down.
 * upload_texture_from_cpu is a standalone submit-and-wait helper.
 */
#include "render/global_resources.h"

#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "processing/texture_asset.h"
#include "processing/pipeline_release.h"

namespace qel {

namespace {

ComputeShader* create_program(VulkanDevice* device, uint32_t index) {
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    // Null when there is no library singleton, no device, or no shader at that index.
    if (!library || !device) return nullptr;
    const ShaderCode* code = library->get_shader(index);
    return code ? backend::create_compute_shader(device, code) : nullptr;
}

}  // namespace

GlobalResources::GlobalResources(Allocator* allocator)
    : mAllocator(allocator), mResourcesPath(allocator), mLdbn(allocator) {}

GlobalResources::~GlobalResources() = default;

void GlobalResources::startup(VulkanDevice* device, const char* resourcesPath) {
    // A null path is stored as an empty string.
    if (!mResourcesPath.assign(resourcesPath ? resourcesPath : "")) {
        // Nothing is made: made() says so and the renderer does not start.
        QEL_LOG_ERROR("GlobalResources", "Out of memory: no room for the resources path %s.", resourcesPath);
        return;
    }
    mDevice = device;
    mLdbn.init(device, mResourcesPath.c_str());
    // With a null device the tables are set up but no device objects are made, so made() stays
    // false.
    if (!device) return;
    // 48 bytes matches the static_assert on GlobalConstants.
    mGlobalConstants = backend::create_constant_buffer(device, 48, EConstantBufferType::Staged);
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    // The black fill is what the texture holds until upload bakes it.
    mFGDTexture = backend::create_texture(device, ETextureDimension::Tex2D, kFGDSize, kFGDSize, 1, 1, ETextureFlags::UAV,
                                          ETextureFormat::RG16_Float, &black, "FGD");
    SamplerDesc sampler;
    sampler.filter = ESamplerFilter::Linear;
    sampler.addressU = sampler.addressV = sampler.addressW = ESamplerAddressMode::Clamp;
    sampler.maxAnisotropy = 1;
    sampler.minLod = 0;
    sampler.maxLod = 1;
    mFGDSampler = backend::create_sampler(device, &sampler);
    mFGDBake = create_program(device, kFGDProgram);
}

bool GlobalResources::made() const {
    return mGlobalConstants && mFGDTexture && mFGDSampler && mLdbn.uploaded();
}

bool GlobalResources::upload(CommandQueue* queue, CommandBuffer* cmd) {
    // mDevice is null when startup did not run or was given no device.
    if (!mDevice || !queue || !cmd) return false;
    if (!mLdbn.upload(queue, cmd)) return false;  // logged; made() says so too
    if (!mFGDBake || !mFGDTexture) {
        QEL_LOG_ERROR("GlobalResources", "The FGD texture was not baked: no bake program.");
        return false;
    }
    // The count is read before submitting. A change after the wait means this bake was refused,
    // for example 3 before and 4 after.
    const uint32_t refused = backend::get_refused_work_count(cmd);
    // The bake is recorded into a freshly reset buffer.
    backend::reset_command_buffer(cmd);
    backend::cmdb_set_compute_shader_texture(cmd, mFGDBake, "_PreIntegratedFGDTextureRW", mFGDTexture);
    // 64 / 8 gives 8 by 8 groups over the 64 by 64 texture.
    backend::cmdb_dispatch(cmd, mFGDBake, kFGDSize / 8, kFGDSize / 8, 1, true);
    // The barrier makes the baked texels visible to later readers.
    backend::cmdb_texture_barrier(cmd, mFGDTexture);
    backend::close_command_buffer(cmd);
    if (!backend::submit_command_buffer(queue, cmd) || !backend::wait_command_queue(queue)) {
        QEL_LOG_ERROR("GlobalResources", "The FGD texture was not baked: its work did not run on the device.");
        return false;
    }
    if (backend::get_refused_work_count(cmd) != refused) {
        QEL_LOG_ERROR("GlobalResources", "The FGD texture was not baked: its work was refused.");
        return false;
    }
    return true;
}

void GlobalResources::release_pipelines() { release_compute_shader(&mFGDBake); }

void GlobalResources::reload_pipelines() {
    release_compute_shader(&mFGDBake);
    // Uses the device kept by startup; with none, create_program returns null and upload then
    // fails.
    mFGDBake = create_program(mDevice, kFGDProgram);
}

void GlobalResources::release() {
    if (mGlobalConstants) backend::destroy_constant_buffer(mGlobalConstants);
    if (mFGDTexture) backend::destroy_texture(mFGDTexture);
    if (mFGDSampler) backend::destroy_sampler(mFGDSampler);
    // The pointers are nulled so that a later release skips these objects.
    mGlobalConstants = nullptr;
    mFGDTexture = nullptr;
    mFGDSampler = nullptr;
    release_compute_shader(&mFGDBake);
    mLdbn.release();
}

Texture* upload_texture_from_cpu(VulkanDevice* device, CommandQueue* queue, CommandBuffer* cmd, GraphicsBuffer* staging,
                                 const TextureAsset& asset, bool allMips) {
    if (!device || !queue || !cmd || !staging) return nullptr;
    const float4 white(1.0f, 1.0f, 1.0f, 1.0f);
    Texture* texture = backend::create_texture(device, asset.dimension, asset.width, asset.height, asset.depthOrLayers,
                                               allMips ? asset.mips : 1, ETextureFlags::None, asset.format, &white, "");
    if (!texture) return nullptr;  // the device could not make it (reported)
    // The bytes go to offset 0 of the staging buffer, so the buffer must hold the whole asset.
    if (!backend::set_buffer_data(staging, asset.bytes.data(), asset.bytes.size(), 0)) {
        backend::destroy_texture(texture);  // its bytes could not be staged (reported)
        return nullptr;
    }
    backend::reset_command_buffer(cmd);
    if (allMips)
        backend::cmdb_upload_texture(cmd, staging, 0, texture);
    else
        backend::cmdb_upload_texture_subresource(cmd, staging, 0, texture, 0, 0);
    backend::close_command_buffer(cmd);
    // The wait means the staging buffer and cmd can be reused as soon as this returns.
    if (!backend::submit_command_buffer(queue, cmd) || !backend::wait_command_queue(queue)) {
        QEL_LOG_ERROR("GlobalResources", "The texture's upload did not run on the device.");
        backend::destroy_texture(texture);
        return nullptr;
    }
    return texture;
}

}  // namespace qel

/*
 * Brings up the GPU pipeline that turns CUDA sRGB frames into encoded bytes in host memory.
 * startup checks its parameters, then creates in turn the Vulkan backend, device, shader library,
 * asset system, global resources and video processor, an input buffer exported to CUDA, and a GPU
 * bitstream buffer and readback buffer sized to the processor's bitstream. Each step is recorded
 * in a member, and on any failure teardown undoes exactly those steps in reverse, leaving the
 * object ready for another startup. An encode copies the frame into the shared input buffer, lets
 * the processor convert and encode it, copies the result to readback on the compute queue, and
 * writes any parameter sets and then the frame to the caller's memory. The other public methods
 * log and refuse while the encoder is not started.
 */
#include "python/video_encoder/gpu_video_encoder.h"

#include <cstring>

#include "core/file_utils.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/vector.h"
#include "gpu/cuda/cuda_interop.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "python/video_encoder/video_processor_server.h"
#include "render/asset_system.h"
#include "render/global_resources.h"

namespace qel {

namespace {

constexpr const char* kTag = "GPUVideoEncoder";

// Returns true, after logging, when the call must be refused; callers read it as "bail out".
bool not_started(bool started, const char* operation) {
    if (started) return false;
    QEL_LOG_ERROR(kTag, "%s: Video Encoder not started.", operation);
    return true;
}

}  // namespace

// Checks up to the frame-size assignment touch no state, so they return plainly; after it, every
// failure goes through fail.
bool GPUVideoEncoder::startup(const VideoEncoderStartupParams& params, const char* resources_path) {
    if (mStarted) {
        QEL_LOG_ERROR(kTag, "startup: Video Encoder already started.");
        return false;
    }
    if (!resources_path || !resources_path[0]) {
        QEL_LOG_ERROR(kTag, "startup: Internal resources path is empty.");
        return false;
    }
    if (!path_exists(resources_path) || !is_directory(resources_path)) {
        QEL_LOG_ERROR(kTag, "startup: Internal resources path does not exist or is not a directory: %s",
                      resources_path);
        return false;
    }
    // NV12 needs whole 2 x 2 chroma blocks, and the input buffer (4 bytes a
    // pixel) and the largest encoded frame must be addressable in 32 bits.
    const uint64_t inputBytes = uint64_t(params.frameWidth) * params.frameHeight * 4;
    // The product is computed in 64 bits so it cannot wrap before the compare. For example,
    // 1920x1080 gives 8,294,400 and passes, 32768x32768 gives 4,294,967,296 and is refused, and a
    // width of 1921 is refused as odd.
    if (params.frameWidth == 0 || params.frameHeight == 0 || (params.frameWidth & 1) || (params.frameHeight & 1) ||
        inputBytes > 0xFFFFFFFFull || !VideoProcessorServer::frame_size_fits(params.frameWidth, params.frameHeight)) {
        QEL_LOG_ERROR(kTag, "startup: The frame size %ux%u cannot be encoded: width and height must be even and "
                      "non-zero, and width x height x 4 must fit in 32 bits.", params.frameWidth, params.frameHeight);
        return false;
    }
    if (params.gopSize == 0 || params.frameRate == 0 || params.bitrate == 0) {
        QEL_LOG_ERROR(kTag, "startup: gopSize, frameRate and bitrate must be at least 1.");
        return false;
    }
    // The field is read here as a device pointer, so 0 means no device was retained.
    CudaDevice* cuda = reinterpret_cast<CudaDevice*>(params.cudaDevice);
    if (!cuda) {
        QEL_LOG_ERROR(kTag, "startup: No CUDA device: the frames cannot be shared with the encoder.");
        return false;
    }
    mWidth = params.frameWidth;
    mHeight = params.frameHeight;

    // Logs the message, releases whatever the members record as made, and yields false, so each
    // step can end with "return fail(...)".
    auto fail = [this](const char* message) {
        QEL_LOG_ERROR(kTag, "startup: %s", message);
        teardown();
        return false;
    };

    if (!GraphicsAPI::set_backend(EGraphicsBackend::Vulkan)) {
        QEL_ASSERT_MSG("Failed to setup Vulkan API");
        return fail("Failed to startup the graphics backend.");
    }
    // Set right after the backend switch succeeds, so any later failure resets it.
    mBackendSet = true;
    mDevice = backend::create_device(static_cast<EDeviceSelection>(params.deviceSelectionMode),
                                     params.deviceSelectionValue);
    if (!mDevice) {
        QEL_ASSERT_MSG("Failed to create graphics device");
        return fail("Failed to create the graphics device.");
    }

    Allocator* allocator = memory_globals::system_allocator();
    Singleton<ShaderLibrary>::create(allocator);
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    if (!library) return fail("Failed to create the shader library.");
    // Marked before load, so a failed load still destroys the singleton.
    mShaderLibraryMade = true;
    library->set_directory(resources_path);
    if (!library->load()) return fail("Failed to load the shader library.");
    // Started as the renderer starts them; encoding itself uses neither.
    start_asset_system(allocator, resources_path, mDevice, nullptr);
    mAssetSystemStarted = true;
    // Made from the system allocator; teardown calls release and then deletes it through that same
    // allocator.
    mGlobalResources = allocator->make_new<GlobalResources>(allocator);
    mGlobalResources->startup(mDevice, resources_path);

    // The processor keeps this allocator, and teardown deletes it through processor->allocator().
    mProcessor = allocator->make_new<VideoProcessorServer>(allocator);
    const VideoProcessorDesc desc{params.frameWidth, params.frameHeight, params.bitrate, params.frameRate,
                                  params.gopSize};
    if (!mProcessor->startup(mDevice, desc)) return fail("Failed to startup video processor server.");

    // Cannot wrap, because sizes above 32 bits were refused earlier; 1920x1080 gives 8,294,400.
    const uint32_t bytes = mWidth * mHeight * 4;
    mInputBuffer = backend::create_graphics_buffer(mDevice, bytes, 4, EGraphicsBufferType::GPU,
                                                   EGraphicsBufferFlags::External, nullptr);
    if (!mInputBuffer) return fail("Failed to create the input buffer.");
    // CUDA imports the exported handle with the buffer's full allocation size and maps the first
    // `bytes` of it.
    mInputImport = backend::cu_import_external_memory(cuda, backend::export_buffer_memory_handle(mInputBuffer),
                                                      backend::get_buffer_allocation_size(mInputBuffer), bytes);
    if (!mInputImport) return fail("Failed to share the input buffer with CUDA.");
    // Both hold the largest frame the encoder can make, which can outgrow the input.
    const uint32_t bitstreamBytes = mProcessor->bitstream_size();
    mBitstreamCopy = backend::create_graphics_buffer(mDevice, bitstreamBytes, 4, EGraphicsBufferType::GPU,
                                                     EGraphicsBufferFlags::External, nullptr);
    mReadback = backend::create_graphics_buffer(mDevice, bitstreamBytes, 4, EGraphicsBufferType::Readback,
                                                EGraphicsBufferFlags::None, nullptr);
    // Both are checked together, and teardown destroys whichever of them was made.
    if (!mBitstreamCopy || !mReadback) return fail("Failed to create the bitstream buffers.");
    // Set only once every resource exists, so the not-started guard also covers any partly built
    // state.
    mStarted = true;
    return true;
}

// Handles a partly built object. Each resource is released only if its pointer or flag shows it
// was made: buffers and CUDA import first, then processor, global resources, asset system, shader
// library and device, and the backend last. Every member is reset, and mStarted ends false.
void GPUVideoEncoder::teardown() {
    if (mInputBuffer) backend::destroy_graphics_buffer(mInputBuffer);
    if (mInputImport) backend::cu_destroy_external_memory(mInputImport);
    if (mBitstreamCopy) backend::destroy_graphics_buffer(mBitstreamCopy);
    if (mReadback) backend::destroy_graphics_buffer(mReadback);
    mInputBuffer = nullptr;
    mInputImport = nullptr;
    mBitstreamCopy = nullptr;
    mReadback = nullptr;
    if (mProcessor) {
        mProcessor->shutdown();
        // Deleted through the processor's own allocator, the one startup gave it.
        mProcessor->allocator()->make_delete(mProcessor);
        mProcessor = nullptr;
    }
    if (mGlobalResources) {
        mGlobalResources->release();
        memory_globals::system_allocator()->make_delete(mGlobalResources);
        mGlobalResources = nullptr;
    }
    if (mAssetSystemStarted) shutdown_asset_system();
    mAssetSystemStarted = false;
    if (mShaderLibraryMade) Singleton<ShaderLibrary>::destroy();
    mShaderLibraryMade = false;
    if (mDevice) backend::destroy_device(mDevice);
    mDevice = nullptr;
    if (mBackendSet) GraphicsAPI::reset_backend();
    mBackendSet = false;
    mStarted = false;
}

bool GPUVideoEncoder::shutdown() {
    if (not_started(mStarted, "shutdown")) return false;
    teardown();
    return true;
}

// Returns the bytes written, parameter sets plus frame, or 0 on every failure path.
uint32_t GPUVideoEncoder::encode_frame_srgb_to_cpu(uint64_t input_cuda_ptr, uint64_t output_cpu_ptr) {
    if (not_started(mStarted, "encode_frame_srgb_to_cpu")) return 0;
    if (!output_cpu_ptr) {
        QEL_LOG_ERROR(kTag, "encode_frame_srgb_to_cpu: The output address is null.");
        return 0;
    }
    // A failed copy would leave the previous frame in the buffer: encoding it
    // would report a stale frame as this one.
    if (!backend::cuda_mem_copy_to_ext_mem(input_cuda_ptr, mInputImport, mWidth * mHeight * 3, 0)) {
        QEL_LOG_ERROR(kTag, "encode_frame_srgb_to_cpu: Failed to copy the frame from CUDA memory; nothing was encoded.");
        return 0;
    }
    // A device-to-device copy may still run when the call returns: the
    // conversion must not read the buffer before it is done.
    backend::cuda_synchronize(mInputImport->device);
    // Sampled before the encode, so it tells whether this frame is the IDR one that needs
    // parameter sets in front of it.
    const bool idr = mProcessor->next_frame_is_idr();
    uint32_t frameSize = 0;
    mProcessor->convert_buffer_and_encode(mInputBuffer, mBitstreamCopy, &frameSize);
    if (frameSize == 0) {
        QEL_LOG_ERROR(kTag, "encode_frame_srgb_to_cpu: The encoder reported no bytes for the frame.");
        return 0;
    }
    uint8_t* output = reinterpret_cast<uint8_t*>(output_cpu_ptr);
    uint32_t header = 0;
    if (idr) {
        // The scope's linear allocator holds the parameter sets only until the memcpy below.
        LinearAllocatorScope scope;
        Vector<uint8_t> parameterSets(scope.allocator());
        if (!mProcessor->read_parameter_sets(parameterSets)) {
            // The frame is lost to the caller: the next one must not refer to it.
            mProcessor->force_idr();
            QEL_LOG_ERROR(kTag, "encode_frame_srgb_to_cpu: The frame's parameter sets could not be read.");
            return 0;
        }
        // Output is laid out as parameter sets followed by the frame. For example, 30 bytes of
        // sets and a 5,000-byte frame put the frame at output+30 and return 5,030.
        header = parameterSets.size();
        if (header > VideoProcessorServer::kParameterSetBytes) {
            QEL_LOG_ERROR(kTag, "encode_frame_srgb_to_cpu: The parameter sets outgrow the room kept for them.");
            return 0;
        }
        if (header) std::memcpy(output, parameterSets.data(), header);
    }

    CommandBuffer* cmd = mProcessor->compute_command_buffer();
    CommandQueue* queue = mProcessor->compute_queue();
    // Sampled before the submit; a higher count afterwards means the copy was refused.
    const uint32_t refused = backend::get_refused_work_count(cmd);
    backend::reset_command_buffer(cmd);
    // The copy length is rounded up to a multiple of 4, so 5,001 bytes become 5,004.
    backend::cmdb_copy_buffer(cmd, mBitstreamCopy, 0, mReadback, 0, (uint64_t(frameSize) + 3) & ~uint64_t(3));
    backend::close_command_buffer(cmd);
    // The wait runs only if the submit succeeded.
    const bool ran = backend::submit_command_buffer(queue, cmd) && backend::wait_command_queue(queue);
    // A refused copy leaves an earlier frame's bytes in the readback.
    if (!ran || backend::get_refused_work_count(cmd) != refused) {
        // The frame is lost to the caller, so the next frame is made IDR, as on the parameter-set
        // failure.
        mProcessor->force_idr();
        QEL_LOG_ERROR(kTag, "encode_frame_srgb_to_cpu: The read back of the encoded frame was refused or did not run.");
        return 0;
    }

    const void* mapped = backend::map_buffer(mReadback);
    if (!mapped) {
        QEL_LOG_ERROR(kTag, "encode_frame_srgb_to_cpu: Failed to read the encoded frame back.");
        return 0;
    }
    // Only frameSize bytes are copied, not the rounded copy length.
    std::memcpy(output + header, mapped, frameSize);
    backend::unmap_buffer(mReadback);
    return header + frameSize;
}

// Reports the processor's max_frame_bytes; 0 when not started.
uint32_t GPUVideoEncoder::max_buffer_size() {
    if (not_started(mStarted, "max_buffer_size")) return 0;
    return mProcessor->max_frame_bytes();
}

void GPUVideoEncoder::set_encoding_parameters(uint32_t bitrate, uint32_t frame_rate) {
    if (not_started(mStarted, "set_encoding_parameters")) return;
    mProcessor->set_bitrate(bitrate);
    mProcessor->set_frame_rate(frame_rate);
}

void GPUVideoEncoder::force_next_frame_as_idr() {
    if (not_started(mStarted, "force_next_frame_as_idr")) return;
    mProcessor->force_idr();
}

bool GPUVideoEncoder::next_frame_is_idr() {
    if (not_started(mStarted, "next_frame_is_idr")) return false;
    return mProcessor->next_frame_is_idr();
}

}  // namespace qel

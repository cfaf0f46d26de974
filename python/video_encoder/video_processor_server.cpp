/*
 * Runs one H.264 encode session on the GPU for a fixed frame size. startup picks a conversion
 * queue and the encode queue, makes two command buffers, loads the two NV12 conversion programs
 * and then makes the session with its NV12 buffer, encode input texture and bitstream buffer. For
 * each frame, convert_and_encode runs on the compute command buffer: it writes NV12 into
 * mNv12Buffer and copies that into mEncodeInput. encode then runs on the encode command buffer,
 * encoding into mBitstream and copying the frame's bytes to the caller's buffer. Every submission
 * is waited for; any refusal or failed run returns 0, and past the conversion it forces the next
 * frame to be an IDR.
 */
#include "python/video_encoder/video_processor_server.h"

#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/h264_frame_bytes.h"
#include "gpu/shader_library.h"

namespace qel {

namespace {

// Ids under which the ShaderLibrary holds the two conversion programs; reload_pipelines looks both
// up and pairs them with the texture and buffer entry points.
constexpr uint32_t kNv12FromTextureProgram = 105;
constexpr uint32_t kNv12FromBufferProgram = 106;

// The conversion queue: index 3 of the graphics family, or the last one
// there is on a device with fewer queues.
CommandQueue* conversion_queue(VulkanDevice* device) {
    // The index is min(3, count - 1): a family of 5 queues gives queue 3, one of 2 gives queue 1,
    // and one of 0 gives no queue, which makes startup fail.
    const uint32_t count = backend::get_queue_count(device, ECommandBufferType::Graphics);
    if (count == 0) return nullptr;
    return backend::request_command_queue(device, ECommandBufferType::Graphics, count > 3 ? 3 : count - 1);
}

// Destroys the pipeline when the handle is set, and clears the handle. A
// local copy of the renderer's helper of the same purpose, which this module
// does not link.
void release_compute_shader(ComputeShader** shader) {
    // Tolerates a null pointer or an empty handle, so the release paths can call it on pipelines
    // that were never made.
    if (!shader || !*shader) return;
    backend::destroy_compute_shader(*shader);
    *shader = nullptr;
}

}  // namespace

bool VideoProcessorServer::frame_size_fits(uint32_t width, uint32_t height) {
    // Checked in 64 bits against the largest 32-bit value, so that bitstream_size and
    // max_frame_bytes, which adds kParameterSetBytes on top, stay within uint32_t for any size
    // that passes.
    return h264_max_frame_bytes(width, height) + kParameterSetBytes <= 0xFFFFFFFFull;
}

uint32_t VideoProcessorServer::bitstream_size() const {
    // 0 for a size that does not fit; startup refuses such sizes before make_session asks for
    // this.
    return frame_size_fits(mWidth, mHeight) ? uint32_t(h264_max_frame_bytes(mWidth, mHeight)) : 0;
}

bool VideoProcessorServer::startup(VulkanDevice* device, const VideoProcessorDesc& desc) {
    if (!device || !backend::has_device_features(device, EDeviceFeature::VideoEncode)) return false;
    // Whatever was made goes again: a failed start-up leaves the object as constructed.
    auto fail = [this]() {
        shutdown();
        // shutdown zeroed the size fields; they are put back to the all-ones values a new object
        // holds.
        mWidth = mHeight = mGopSize = 0xFFFFFFFFu;
        return false;
    };
    // Checked before any member is set, so this refusal returns directly and needs no cleanup.
    if (!frame_size_fits(desc.width, desc.height)) {
        QEL_ASSERT_MSG("Video Processor: The largest frame of %ux%u does not fit a 32-bit buffer.", desc.width,
                       desc.height);
        return false;
    }
    // mDevice and the sizes must be set before reload_pipelines and make_session, which read them
    // rather than taking them as arguments.
    mDevice = device;
    mWidth = desc.width;
    mHeight = desc.height;
    mGopSize = desc.gopSize;
    mComputeQueue = conversion_queue(device);
    mEncodeQueue = backend::request_command_queue(device, ECommandBufferType::VideoEncode, 0);
    if (!mComputeQueue || !mEncodeQueue) {
        QEL_ASSERT_MSG("Video Processor: The device has no queue for the conversion or the encode.");
        return fail();
    }
    mComputeCmd = backend::create_command_buffer(device, ECommandBufferType::Graphics);
    mEncodeCmd = backend::create_command_buffer(device, ECommandBufferType::VideoEncode);
    // The order matters: the pipelines need mDevice, and the session needs the size and group
    // length set above. Any failure here goes through fail, which releases whatever was already
    // made.
    if (!mComputeCmd || !mEncodeCmd || !reload_pipelines() || !make_session(desc.bitrate, desc.frameRate)) return fail();
    return true;
}

bool VideoProcessorServer::reload_pipelines() {
    // Releasing first makes this a reload: the old pipelines go even when the new ones cannot be
    // made, and then it returns false.
    release_pipelines();
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    if (!library) return false;
    const ShaderCode* fromTexture = library->get_shader(kNv12FromTextureProgram);
    const ShaderCode* fromBuffer = library->get_shader(kNv12FromBufferProgram);
    if (fromTexture) mNv12FromTexture = backend::create_compute_shader(mDevice, fromTexture);
    if (fromBuffer) mNv12FromBuffer = backend::create_compute_shader(mDevice, fromBuffer);
    // Both programs must exist; a library lacking either leaves the missing handle null and
    // start-up fails.
    return mNv12FromTexture && mNv12FromBuffer;
}

void VideoProcessorServer::release_pipelines() {
    release_compute_shader(&mNv12FromTexture);
    release_compute_shader(&mNv12FromBuffer);
}

bool VideoProcessorServer::make_session(uint32_t bitrate, uint32_t frame_rate) {
    // Any previous session and its buffers are destroyed first, so recreate_session replaces them
    // instead of adding to them.
    release_session();
    mSession = backend::create_video_encoder(mDevice, mWidth, mHeight, bitrate, frame_rate, mGopSize);
    if (!mSession) return false;
    // The conversion writes whole 32-bit words: the buffer ends on a word.
    const uint64_t nv12Bytes = (uint64_t(nv12_size()) + 3) & ~uint64_t(3);
    mNv12Buffer = backend::create_graphics_buffer(mDevice, nv12Bytes, 1, EGraphicsBufferType::GPU,
                                                  EGraphicsBufferFlags::None, nullptr);
    const float4 clear = {0.0f, 0.0f, 0.0f, 1.0f};
    mEncodeInput = backend::create_texture(mDevice, ETextureDimension::Tex2D, mWidth, mHeight, 1, 1,
                                           ETextureFlags::None, ETextureFormat::NV12, &clear, "EncodeInTex");
    // Sized for the largest frame: the encoded bytes of a noisy frame outgrow its NV12 picture.
    mBitstream = backend::create_graphics_buffer(mDevice, bitstream_size(), 4, EGraphicsBufferType::GPU,
                                                 EGraphicsBufferFlags::VideoEncode, nullptr);
    return mNv12Buffer && mEncodeInput && mBitstream;
}

void VideoProcessorServer::release_session() {
    if (mNv12Buffer) backend::destroy_graphics_buffer(mNv12Buffer);
    if (mEncodeInput) backend::destroy_texture(mEncodeInput);
    if (mSession) backend::destroy_video_encoder(mSession);
    if (mBitstream) backend::destroy_graphics_buffer(mBitstream);
    mNv12Buffer = nullptr;
    mEncodeInput = nullptr;
    mSession = nullptr;
    mBitstream = nullptr;
}

// Does nothing before startup or after shutdown; make_session's result is not reported back.
void VideoProcessorServer::recreate_session(uint32_t bitrate, uint32_t frame_rate) {
    if (!mDevice) return;
    make_session(bitrate, frame_rate);
}

void VideoProcessorServer::shutdown() {
    // The session and pipelines go before the command buffers and queues, and mDevice is cleared
    // last, so the release calls still see the device.
    release_session();
    release_pipelines();
    if (mComputeCmd) backend::destroy_command_buffer(mComputeCmd);
    if (mEncodeCmd) backend::destroy_command_buffer(mEncodeCmd);
    mComputeCmd = nullptr;
    mEncodeCmd = nullptr;
    mComputeQueue = nullptr;
    mEncodeQueue = nullptr;
    mWidth = 0;
    mHeight = 0;
    mDevice = nullptr;
}

// Shared body of both convert entry points. The callers bind either buffer or texture under
// input_name, the pipeline writes NV12 into mNv12Buffer, and that is copied into mEncodeInput
// before encode runs. It returns the encoded byte count, or 0.
uint32_t VideoProcessorServer::convert_and_encode(ComputeShader* pipeline, const char* input_name,
                                                  GraphicsBuffer* buffer, Texture* texture,
                                                  GraphicsBuffer* destination, uint32_t* frame_size) {
    // Zeroed first so every early return reports no bytes.
    if (frame_size) *frame_size = 0;
    if (!mSession || !pipeline) return 0;
    // The count is read before the reset; a change after the wait means this submission was
    // refused.
    const uint32_t refused = backend::get_refused_work_count(mComputeCmd);
    backend::reset_command_buffer(mComputeCmd);
    // Only width and height are passed; the other 14 words are zero.
    uint32_t constants[16] = {mWidth, mHeight};
    backend::cmdb_set_compute_shader_constants(mComputeCmd, pipeline, constants);
    if (buffer) backend::cmdb_set_compute_shader_buffer(mComputeCmd, pipeline, input_name, buffer);
    if (texture) backend::cmdb_set_compute_shader_texture(mComputeCmd, pipeline, input_name, texture);
    backend::cmdb_set_compute_shader_buffer(mComputeCmd, pipeline, "_NV12BufferRW", mNv12Buffer);
    // Rounds each axis up to whole blocks of 8 pixels: a width of 1366 gives 171 groups, covering
    // 1368 columns.
    backend::cmdb_dispatch(mComputeCmd, pipeline, (mWidth + 7) >> 3, (mHeight + 7) >> 3, 1, true);
    // The copy into the encode input must see the compute writes; without the barrier it could
    // read a partly written buffer.
    backend::cmdb_buffer_barrier(mComputeCmd, mNv12Buffer);
    backend::cmdb_upload_texture_subresource(mComputeCmd, mNv12Buffer, 0, mEncodeInput, 0, 0);
    backend::close_command_buffer(mComputeCmd);
    if (!backend::submit_command_buffer(mComputeQueue, mComputeCmd) || !backend::wait_command_queue(mComputeQueue)) {
        QEL_LOG_ERROR("Video Processor", "The frame's conversion did not run on the device; nothing is encoded.");
        return 0;
    }
    // Refused work left the encoder's input as it was: that is no frame.
    if (backend::get_refused_work_count(mComputeCmd) != refused) {
        QEL_LOG_ERROR("Video Processor", "The frame's conversion was refused; nothing is encoded.");
        return 0;
    }
    return encode(destination, frame_size);
}

uint32_t VideoProcessorServer::convert_buffer_and_encode(GraphicsBuffer* input, GraphicsBuffer* destination,
                                                         uint32_t* frame_size) {
    return convert_and_encode(mNv12FromBuffer, "_InputBuffer", input, nullptr, destination, frame_size);
}

uint32_t VideoProcessorServer::convert_texture_and_encode(Texture* input, GraphicsBuffer* destination,
                                                          uint32_t* frame_size) {
    return convert_and_encode(mNv12FromTexture, "_InputTexture", nullptr, input, destination, frame_size);
}

// Encodes whatever mEncodeInput holds, so a direct call re-encodes the last converted picture.
uint32_t VideoProcessorServer::encode(GraphicsBuffer* destination, uint32_t* frame_size) {
    if (frame_size) *frame_size = 0;
    if (!mSession) return 0;
    const uint32_t refused = backend::get_refused_work_count(mEncodeCmd);
    backend::reset_command_buffer(mEncodeCmd);
    backend::cmdb_encode_video_frame(mEncodeCmd, mSession, mEncodeInput, mBitstream);
    backend::cmdb_buffer_barrier(mEncodeCmd, mBitstream);
    backend::close_command_buffer(mEncodeCmd);
    if (!backend::submit_command_buffer(mEncodeQueue, mEncodeCmd) || !backend::wait_command_queue(mEncodeQueue)) {
        // No stats to read either: the encode's query was never written.
        backend::force_video_encoder_idr(mSession);
        QEL_LOG_ERROR("Video Processor", "The frame's encode did not run on the device; the next frame starts a new "
                                         "group.");
        return 0;
    }
    if (backend::get_refused_work_count(mEncodeCmd) != refused) {
        // The frame never ran, yet the session moved past it: the next frame
        // must not refer to it.
        backend::force_video_encoder_idr(mSession);
        QEL_LOG_ERROR("Video Processor", "The frame's encode was refused; the next frame starts a new group.");
        return 0;
    }
    // The encoded size of this frame in bytes, read from the session after the wait.
    const uint32_t size = backend::get_video_encode_stats(mSession);
    // Only the frame's bytes move on: the buffer is sized for the largest
    // frame, many times a usual one.
    if (size > 0 && destination) {
        backend::reset_command_buffer(mEncodeCmd);
        // The copy rounds up to whole words, so the destination needs room for that rounded size:
        // a 1001-byte frame copies 1004 bytes.
        backend::cmdb_copy_buffer(mEncodeCmd, mBitstream, 0, destination, 0, (uint64_t(size) + 3) & ~uint64_t(3));
        backend::close_command_buffer(mEncodeCmd);
        const bool ran =
            backend::submit_command_buffer(mEncodeQueue, mEncodeCmd) && backend::wait_command_queue(mEncodeQueue);
        // The count taken before the first reset serves as the baseline for both submissions.
        if (!ran || backend::get_refused_work_count(mEncodeCmd) != refused) {
            backend::force_video_encoder_idr(mSession);
            QEL_LOG_ERROR("Video Processor", "The copy of the frame's bytes was refused or did not run; the next "
                                             "frame starts a new group.");
            return 0;
        }
    }
    // Set only on success; every failure path leaves the 0 written at the top.
    if (frame_size) *frame_size = size;
    return size;
}

bool VideoProcessorServer::read_parameter_sets(Vector<uint8_t>& out) {
    uint32_t size = 0;
    const uint8_t* bytes = mSession ? backend::get_video_parameter_sets(mSession, &size) : nullptr;
    // A session with no parameter sets yields size 0, so out is resized to empty and nothing is
    // copied.
    if (!bytes) size = 0;
    if (!out.resize(size)) {
        QEL_LOG_ERROR("Video Processor", "Out of memory: no room for %u bytes of parameter sets.", size);
        return false;
    }
    if (size) std::memcpy(out.data(), bytes, size);
    return true;
}

void VideoProcessorServer::force_idr() {
    if (mSession) backend::force_video_encoder_idr(mSession);
}

// False when there is no session.
bool VideoProcessorServer::next_frame_is_idr() { return mSession && backend::video_encoder_next_frame_is_idr(mSession); }

void VideoProcessorServer::set_bitrate(uint32_t bitrate) {
    if (mSession) backend::set_video_encoder_bitrate(mSession, bitrate);
}

void VideoProcessorServer::set_frame_rate(uint32_t frame_rate) {
    if (mSession) backend::set_video_encoder_frame_rate(mSession, frame_rate);
}

}  // namespace qel

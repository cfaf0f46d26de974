// The video encode operations on a device without a video-encode queue: x264
// encodes on the CPU behind the same operations. Main profile, CABAC, one
// reference frame, no B frames; the GOP and IDR decisions are the encoder
// record's, x264 only follows them; constant bit rate through its VBV.
//
// A frame is encoded when its encode command is recorded: the NV12 input
// image is copied to host memory by a submission of its own and waited for,
// x264 encodes it, and the recorded command copies the bytes into the
// bitstream buffer. The input image must therefore hold its final content
// when the command is recorded (the video processor submits and waits for
// the conversion before it records the encode), and graphics queue 0 must
// have no submission of the caller's in flight.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <x264.h>

#include "core/log.h"
#include "gpu/h264_frame_bytes.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_video.h"

namespace qel {

struct SoftwareVideoSession {
    x264_t* x264 = nullptr;
    x264_param_t param = {};
    uint32_t baseFrameRate = 0;  // the frame rate x264 was opened with
    uint32_t appliedBitRate = 0;  // the rates x264 runs at
    uint32_t appliedFrameRate = 0;
    CommandBuffer* readbackCmd = nullptr;
    GraphicsBuffer* nv12 = nullptr;       // host copy of the input image
    uint8_t* nv12Mapped = nullptr;
    GraphicsBuffer* staging = nullptr;    // encoded bytes on their way to the bitstream buffer
    uint8_t* stagingMapped = nullptr;
    uint32_t lastFrameBytes = 0;
    int64_t nextPts = 0;
};

namespace vk_backend {

namespace {

void x264_log(void*, int level, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    // x264 ends its lines with a newline of its own.
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = 0;
    QEL_LOG(level <= X264_LOG_ERROR ? LOG_ERROR : LOG_WARNING, "x264", "%s", text);
}

// x264 keeps the frame rate it was opened with; a new rate is reached by
// scaling the bit rate so that each frame still gets bit rate / frame rate.
void apply_rate(SoftwareVideoSession* s, uint32_t bit_rate, uint32_t frame_rate) {
    const uint64_t scaled = uint64_t(bit_rate) * s->baseFrameRate / (frame_rate ? frame_rate : 1);
    const uint64_t kbps = (scaled + 500) / 1000;
    const int rate = static_cast<int>(kbps < 1 ? 1 : kbps > 0x7FFFFFFF ? 0x7FFFFFFF : kbps);
    s->param.rc.i_rc_method = X264_RC_ABR;
    s->param.rc.i_bitrate = rate;
    s->param.rc.i_vbv_max_bitrate = rate;
    // 200 ms of the real rate, which holds the same bits in x264's time.
    const uint64_t buffer = (uint64_t(bit_rate) / 5 + 500) / 1000;
    s->param.rc.i_vbv_buffer_size = static_cast<int>(buffer < 1 ? 1 : buffer > 0x7FFFFFFF ? 0x7FFFFFFF : buffer);
    s->param.rc.f_vbv_buffer_init = 0.5f;  // 100 ms of the 200
}

bool fetch_headers(VideoEncoder* encoder) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder->software->x264, &nals, &count) < 0) {
        QEL_ASSERT_MSG("Vulkan API: Failed to read the video parameter sets.");
        return false;
    }
    encoder->parameterSets.clear();
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
        const uint32_t at = encoder->parameterSets.size();
        if (!encoder->parameterSets.resize(at + uint32_t(nals[i].i_payload))) {
            QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for %d bytes of video parameter sets.",
                          nals[i].i_payload);
            encoder->parameterSets.clear();
            return false;
        }
        std::memcpy(encoder->parameterSets.data() + at, nals[i].p_payload, size_t(nals[i].i_payload));
    }
    return true;
}

// Copies the input image into the host-visible NV12 buffer and waits for it.
// The copy goes through the queue's one submission path, which keeps the
// input's tracked layout true whether or not the copy runs.
bool read_input(VideoEncoder* encoder, Texture* input) {
    SoftwareVideoSession* s = encoder->software;
    CommandQueue* queue = &encoder->device->graphicsQueues[0];
    reset_command_buffer(s->readbackCmd);
    cmdb_readback_texture_subresource(s->readbackCmd, input, 0, 0, s->nv12, 0);
    close_command_buffer(s->readbackCmd);
    // A refused or failed submission, or a failed wait, said why.
    if (!submit_command_buffer(queue, s->readbackCmd) || !wait_command_queue(queue)) {
        QEL_LOG_ERROR("Vulkan API", "The video frame could not be read back; it is not encoded.");
        return false;
    }
    return true;
}

}  // namespace

bool create_software_video_session(VideoEncoder* encoder) {
    Allocator* allocator = encoder->allocator;
    VulkanDevice* device = encoder->device;
    SoftwareVideoSession* s = allocator->make_new<SoftwareVideoSession>();
    if (!s) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a video session record.");
        return false;
    }
    encoder->software = s;

    x264_param_t& p = s->param;
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create video session.");
        return false;
    }
    p.i_csp = X264_CSP_NV12;
    p.i_width = int(encoder->width);
    p.i_height = int(encoder->height);
    p.i_fps_num = encoder->frameRate;
    p.i_fps_den = 1;
    p.b_vfr_input = 0;
    p.i_level_idc = encoder->levelIdc;
    p.i_frame_reference = 1;
    p.i_bframe = 0;
    p.b_cabac = 1;
    p.b_open_gop = 0;
    p.b_intra_refresh = 0;
    // Every IDR frame is asked for by the encoder record, none by x264.
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_keyint_min = 1;
    p.i_scenecut_threshold = 0;
    p.b_repeat_headers = 0;
    p.b_annexb = 1;
    p.b_aud = 0;
    p.i_log_level = X264_LOG_WARNING;
    p.pf_log = &x264_log;
    s->baseFrameRate = encoder->frameRate;
    apply_rate(s, encoder->bitRate, encoder->frameRate);
    s->appliedBitRate = encoder->bitRate;
    s->appliedFrameRate = encoder->frameRate;
    if (x264_param_apply_profile(&p, "main") < 0) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create video session.");
        return false;
    }
    s->x264 = x264_encoder_open(&p);
    if (!s->x264) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create video session.");
        return false;
    }
    if (!fetch_headers(encoder)) return false;

    const uint64_t nv12Size = uint64_t(encoder->width) * encoder->height * 3 / 2;
    s->nv12 = create_graphics_buffer(device, nv12Size, 1, EGraphicsBufferType::Readback, EGraphicsBufferFlags::None,
                                     "VideoEncodeInput");
    // Room for the largest frame x264 can make at this size, which outgrows the raw picture.
    s->staging = create_graphics_buffer(device, h264_max_frame_bytes(encoder->width, encoder->height), 1,
                                        EGraphicsBufferType::Upload, EGraphicsBufferFlags::None, "VideoEncodeBitstream");
    if (!s->nv12 || !s->staging) return false;
    s->nv12Mapped = static_cast<uint8_t*>(map_buffer(s->nv12));
    s->stagingMapped = static_cast<uint8_t*>(map_buffer(s->staging));
    if (!s->nv12Mapped || !s->stagingMapped) return false;
    s->readbackCmd = create_command_buffer(device, ECommandBufferType::Graphics);
    return s->readbackCmd && s->readbackCmd->commandBuffer;
}

void destroy_software_video_session(VideoEncoder* encoder) {
    SoftwareVideoSession* s = encoder->software;
    if (!s) return;
    if (s->x264) x264_encoder_close(s->x264);
    if (s->readbackCmd) destroy_command_buffer(s->readbackCmd);
    if (s->nv12Mapped) unmap_buffer(s->nv12);
    if (s->stagingMapped) unmap_buffer(s->staging);
    destroy_graphics_buffer(s->nv12);
    destroy_graphics_buffer(s->staging);
    encoder->allocator->make_delete(s);
    encoder->software = nullptr;
}

void encode_software_video_frame(CommandBuffer* cmd, VideoEncoder* encoder, Texture* input, GraphicsBuffer* bitstream) {
    SoftwareVideoSession* s = encoder->software;
    s->lastFrameBytes = 0;
    // A smaller image cannot be read as a frame of the session's size.
    if (input->width != encoder->width || input->height != encoder->height || !is_multiplanar(input->format)) {
        QEL_ASSERT_MSG("Vulkan API: The provided image is not the right resolution for the video encoder.");
        return;
    }
    // x264 starts in the state a reset gives. A rate set after creation, even
    // before the first frame, reaches it by reconfiguration.
    if (encoder->needsReset) encoder->slotActive[0] = encoder->slotActive[1] = false;
    if ((encoder->needsReset || encoder->rateControlChanged) &&
        (s->appliedBitRate != encoder->bitRate || s->appliedFrameRate != encoder->frameRate)) {
        apply_rate(s, encoder->bitRate, encoder->frameRate);
        if (x264_encoder_reconfig(s->x264, &s->param) < 0)
            QEL_ASSERT_MSG("Vulkan API: Failed to change the video rate control.");
        s->appliedBitRate = encoder->bitRate;
        s->appliedFrameRate = encoder->frameRate;
        if (!fetch_headers(encoder)) {
            // No frame without its parameter sets: the next one applies the rate again.
            s->appliedBitRate = 0;
            return;
        }
    }
    encoder->needsReset = false;
    encoder->rateControlChanged = false;

    // A frame that cannot be read is not encoded: x264 and the position stay.
    if (!read_input(encoder, input)) return;
    // The position moves on when the frame is recorded, as on the Vulkan path,
    // and holds once the recording's submission is accepted.
    const H264FramePlan plan = plan_h264_frame(*encoder);
    advance_h264_frame(*encoder, plan);

    x264_picture_t picture;
    x264_picture_init(&picture);
    picture.i_type = plan.idr ? X264_TYPE_IDR : X264_TYPE_P;
    picture.i_pts = s->nextPts++;
    picture.img.i_csp = X264_CSP_NV12;
    picture.img.i_plane = 2;
    picture.img.i_stride[0] = int(encoder->width);
    picture.img.i_stride[1] = int(encoder->width);
    picture.img.plane[0] = s->nv12Mapped;
    picture.img.plane[1] = s->nv12Mapped + size_t(encoder->width) * encoder->height;
    x264_picture_t output;
    x264_nal_t* nals = nullptr;
    int count = 0;
    // A frame x264 made but the caller never gets would be the reference of
    // the next one: after a lost frame the stream starts again at an IDR frame.
    auto lose_frame = [encoder](const char* message) {
        QEL_ASSERT_MSG("%s", message);
        encoder->gopPosition = 0;
    };
    if (x264_encoder_encode(s->x264, &nals, &count, &picture, &output) < 0) {
        lose_frame("Vulkan API: Failed to encode the video frame.");
        return;
    }
    // The frame's slices only: parameter sets come from get_video_parameter_sets.
    uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type != NAL_SLICE && nals[i].i_type != NAL_SLICE_IDR) continue;
        const uint64_t size = uint64_t(nals[i].i_payload);
        if (bytes + size > s->staging->size || bytes + size > bitstream->size) {
            lose_frame("Vulkan API: The encoded frame does not fit the bitstream buffer.");
            return;
        }
        std::memcpy(s->stagingMapped + bytes, nals[i].p_payload, size);
        bytes += size;
    }
    if (bytes == 0) {
        lose_frame("Vulkan API: The video encoder returned no frame.");
        return;
    }
    cmdb_copy_buffer(cmd, s->staging, 0, bitstream, 0, bytes);
    s->lastFrameBytes = uint32_t(bytes);
    note_video_frame(cmd, encoder);
}

uint32_t software_video_encode_stats(VideoEncoder* encoder) {
    const uint32_t bytes = encoder->software->lastFrameBytes;
    if (bytes == 0) QEL_ASSERT_MSG("Vulkan API: Failing retrieving video encode stats.");
    return bytes;
}

}  // namespace vk_backend
}  // namespace qel

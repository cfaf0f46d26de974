// H.264 encode through the graphics table on the software device (x264 behind
// the video operations), checked by decoding the streams with ffmpeg/ffprobe.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/h264_level.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu_test_fixture.h"
#include "support/temp_dir.h"

namespace qel::test {
namespace {

// Runs a shell command and returns everything it wrote to standard output, read in 64 KiB chunks
// until fread returns 0. The exit status from pclose is never looked at, and a pipe that cannot be
// opened gives an empty string. A missing or failing tool therefore shows up only as empty or
// short output, which the callers' checks then reject.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    return out;
}

// NV12 planes of a frame that moves: a luma gradient with a bright square
// travelling across it, and chroma that drifts.
std::vector<uint8_t> moving_frame(uint32_t w, uint32_t h, uint32_t index) {
    // NV12 holds w*h luma bytes followed by w*h/2 bytes of interleaved U,V pairs at half
    // resolution in both directions; for 160x120 that is 19200 + 9600 = 28800 bytes.
    std::vector<uint8_t> nv12(w * h + w * h / 2);
    const uint32_t square = h / 4;
    // The square steps 7 pixels right per frame and wraps modulo (w - square) so it never leaves
    // the frame; at 320x240 the square is 60 pixels wide and frame 6 puts it at x = 42. This needs
    // w to be larger than h/4.
    const uint32_t sx = (index * 7) % (w - square);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const bool inside = x >= sx && x < sx + square && y >= h / 3 && y < h / 3 + square;
            // The gradient stays between 40 and 198 (40 + at most 119 + at most 39), so the
            // square's 220 always stands out from it.
            nv12[y * w + x] = inside ? 220 : static_cast<uint8_t>(40 + (x * 120) / w + (y * 40) / h);
        }
    }
    // Each chroma row holds w/2 pairs, so each row starts w bytes after the one before it; byte 2x
    // of a row is U and byte 2x+1 is V.
    for (uint32_t y = 0; y < h / 2; ++y) {
        for (uint32_t x = 0; x < w / 2; ++x) {
            // U shifts with the frame index, so the chroma also changes between frames, cycling
            // every 50 frames; V depends only on the row.
            nv12[w * h + y * w + 2 * x] = static_cast<uint8_t>(100 + (x + index) % 50);
            nv12[w * h + y * w + 2 * x + 1] = static_cast<uint8_t>(140 - (y % 40));
        }
    }
    return nv12;
}

// Peak signal-to-noise ratio in dB of two 8-bit planes of n bytes: 10*log10(255^2 / mean squared
// error). Identical planes would divide by zero, so they give 99 instead. The tests' bound of 35
// dB allows a mean squared error of up to about 20.5.
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(n);
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class VideoEncodeTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // Uploads go through the graphics command buffer on the fixture's queue. Encodes go
        // through their own command buffer on a video-encode queue, and the tests cannot run
        // without that queue, hence the assert.
        mGraphicsCmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
        mVideoCmd = backend::create_command_buffer(device(), ECommandBufferType::VideoEncode);
        mVideoQueue = backend::request_command_queue(device(), ECommandBufferType::VideoEncode, 0);
        ASSERT_NE(mVideoQueue, nullptr);
    }
    void TearDown() override {
        // Frame resources go first, then the command buffers, then whatever the fixture tears
        // down.
        release_frame_resources();
        backend::destroy_command_buffer(mVideoCmd);
        backend::destroy_command_buffer(mGraphicsCmd);
        GpuTest::TearDown();
    }

    void make_frame_resources(uint32_t w, uint32_t h) {
        // Drops any earlier set first, so a test can call this again with another size. All three
        // buffers take the NV12 frame size of w*h*3/2 bytes, so the bitstream and read-back
        // buffers bound how many encoded bytes one frame can hand back.
        release_frame_resources();
        mWidth = w;
        mHeight = h;
        const float4 clear = {0, 0, 0, 1};
        mInput = backend::create_texture(device(), ETextureDimension::Tex2D, w, h, 1, 1, ETextureFlags::None,
                                         ETextureFormat::NV12, &clear, "input");
        mUpload = backend::create_graphics_buffer(device(), w * h * 3 / 2, 1, EGraphicsBufferType::Upload,
                                                  EGraphicsBufferFlags::None, "nv12");
        mBitstream = backend::create_graphics_buffer(device(), w * h * 3 / 2, 4, EGraphicsBufferType::GPU,
                                                     EGraphicsBufferFlags::VideoEncode, "bitstream");
        mReadback = backend::create_graphics_buffer(device(), w * h * 3 / 2, 4, EGraphicsBufferType::Readback,
                                                    EGraphicsBufferFlags::None, "readback");
    }
    void release_frame_resources() {
        if (mInput) backend::destroy_texture(mInput);
        if (mUpload) backend::destroy_graphics_buffer(mUpload);
        if (mBitstream) backend::destroy_graphics_buffer(mBitstream);
        if (mReadback) backend::destroy_graphics_buffer(mReadback);
        mInput = nullptr;
        // Nulled so that a later release, from another make_frame_resources or from TearDown,
        // finds nothing to destroy twice.
        mUpload = mBitstream = mReadback = nullptr;
    }

    // Uploads the planes into the input image, encodes one frame and returns
    // its bytes, with the parameter sets first when it was an IDR frame.
    std::vector<uint8_t> encode(VideoEncoder* encoder, const std::vector<uint8_t>& nv12, Texture* input = nullptr) {
        upload(nv12);
        return encode_uploaded(encoder, input);
    }
    void upload(const std::vector<uint8_t>& nv12) {
        // Writes the planes into the upload buffer, then copies them into the input image on the
        // graphics queue and waits, so the image holds the frame before any encode is recorded.
        backend::set_buffer_data(mUpload, nv12.data(), nv12.size(), 0);
        backend::reset_command_buffer(mGraphicsCmd);
        backend::cmdb_upload_texture_subresource(mGraphicsCmd, mUpload, 0, mInput, 0, 0);
        backend::close_command_buffer(mGraphicsCmd);
        backend::submit_command_buffer(queue(), mGraphicsCmd);
        backend::wait_command_queue(queue());
    }
    // Encodes what the input image holds now.
    std::vector<uint8_t> encode_uploaded(VideoEncoder* encoder, Texture* input = nullptr) {
        if (!input) input = mInput;
        // Asked before recording, so it describes the frame about to be encoded; it decides
        // whether the parameter sets go in front of that frame's bytes.
        const bool idr = backend::video_encoder_next_frame_is_idr(encoder);
        backend::reset_command_buffer(mVideoCmd);
        backend::cmdb_encode_video_frame(mVideoCmd, encoder, input, mBitstream);
        // The barrier orders the encoder's writes to the bitstream before the copy reads them into
        // the host-readable buffer.
        backend::cmdb_buffer_barrier(mVideoCmd, mBitstream);
        backend::cmdb_copy_buffer(mVideoCmd, mBitstream, 0, mReadback, 0, ~uint64_t(0));
        backend::close_command_buffer(mVideoCmd);
        backend::submit_command_buffer(mVideoQueue, mVideoCmd);
        backend::wait_command_queue(mVideoQueue);
        // The encoded frame's byte count; only that many bytes are taken from the read-back
        // buffer. When a frame was not encoded, the stats call logs a failure, and the failed
        // read-back test expects no bytes after the parameter sets.
        const uint32_t size = backend::get_video_encode_stats(encoder);

        std::vector<uint8_t> out;
        // An IDR frame gets the parameter sets in front of it, so a decoder can start the stream
        // at that frame.
        if (idr) {
            uint32_t headerSize = 0;
            const uint8_t* header = backend::get_video_parameter_sets(encoder, &headerSize);
            out.insert(out.end(), header, header + headerSize);
        }
        // Mapped only after the wait on the video queue, so the copy into the read-back buffer has
        // finished.
        const uint8_t* mapped = static_cast<const uint8_t*>(backend::map_buffer(mReadback));
        out.insert(out.end(), mapped, mapped + size);
        backend::unmap_buffer(mReadback);
        return out;
    }

    std::string write_stream(const std::vector<std::vector<uint8_t>>& frames) {
        // The frames are joined byte for byte into one raw H.264 stream. Every call writes the
        // same file name, which replaces the previous stream.
        const std::string path = mDir.file("stream.h264");
        std::ofstream file(path, std::ios::binary);
        for (const auto& f : frames) file.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
        return path;
    }

    // "I"/"P" per decoded frame, upper case for key frames, as ffprobe reads them.
    std::string frame_types(const std::string& path) {
        // ffprobe prints one "key_frame,pict_type" line per frame, such as "1,I" or "0,P".
        const std::string text = run_command("ffprobe -v error -f h264 -show_frames -show_entries frame=key_frame,pict_type "
                                             "-of csv=p=0 '" + path + "'");
        std::string types;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            // A key frame becomes 'K' whatever its picture type; any other frame keeps its type
            // letter. An IDR frame followed by two P frames therefore reads "KPP". Lines shorter
            // than three characters, such as a blank last one, are skipped.
            if (line.size() >= 3) types += line[0] == '1' ? 'K' : line[2];
            at = end + 1;
        }
        return types;
    }

    // The decoded luma planes one after the other, as the decoder made them.
    std::vector<uint8_t> decode_luma(const std::string& path) {
        // ffmpeg writes the decoded frames to standard output as raw yuv420p, w*h*3/2 bytes each,
        // using the size set by make_frame_resources. Only the first w*h bytes of each frame, its
        // luma plane, are kept; for 160x120 that is 19200 of 28800 bytes. The loop condition drops
        // a trailing partial frame.
        const std::string raw = run_command("ffmpeg -v error -f h264 -i '" + path + "' -f rawvideo -pix_fmt yuv420p -");
        const size_t frameBytes = size_t(mWidth) * mHeight * 3 / 2;
        std::vector<uint8_t> luma;
        for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes)
            luma.insert(luma.end(), raw.begin() + long(at), raw.begin() + long(at + size_t(mWidth) * mHeight));
        return luma;
    }

    TempDir mDir{"qel_video"};
    CommandBuffer* mGraphicsCmd = nullptr;
    CommandBuffer* mVideoCmd = nullptr;
    CommandQueue* mVideoQueue = nullptr;
    Texture* mInput = nullptr;
    GraphicsBuffer* mUpload = nullptr;
    GraphicsBuffer* mBitstream = nullptr;
    GraphicsBuffer* mReadback = nullptr;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
};

// A GOP length of 3 makes frames 0, 3 and 6 IDR frames, so seven frames read "KPPKPPK". Each
// decoded luma plane is compared with the first w*h bytes of its NV12 input, which are that
// frame's luma.
TEST_F(VideoEncodeTest, StreamDecodesWithIdrFramesAtGopStarts) {
    make_frame_resources(320, 240);
    VideoEncoder* encoder = backend::create_video_encoder(device(), 320, 240, 2000000, 30, 3);
    ASSERT_NE(encoder, nullptr);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::vector<uint8_t>> inputs;
    for (uint32_t i = 0; i < 7; ++i) {
        inputs.push_back(moving_frame(320, 240, i));
        frames.push_back(encode(encoder, inputs.back()));
        ASSERT_GT(frames.back().size(), 0u) << i;
    }
    backend::destroy_video_encoder(encoder);
    const std::string path = write_stream(frames);
    EXPECT_EQ(frame_types(path), "KPPKPPK");
    const std::vector<uint8_t> luma = decode_luma(path);
    ASSERT_EQ(luma.size(), size_t(7) * 320 * 240);
    for (uint32_t i = 0; i < 7; ++i)
        EXPECT_GT(psnr(luma.data() + size_t(i) * 320 * 240, inputs[i].data(), 320 * 240), 35.0) << "frame " << i;
}

TEST_F(VideoEncodeTest, ParameterSetsAreOneSpsAndOnePpsOfTheMainProfileAndTheChosenLevel) {
    struct Case {
        uint32_t width, height, frameRate, bitRate;
    } cases[] = {{320, 240, 30, 2000000}, {1920, 1080, 60, 40000000}, {1280, 720, 30, 8000000}};
    for (const Case& c : cases) {
        // Each encoder is built only to read its parameter sets, which are available without
        // encoding any frame.
        VideoEncoder* encoder = backend::create_video_encoder(device(), c.width, c.height, c.bitRate, c.frameRate, 60);
        ASSERT_NE(encoder, nullptr);
        uint32_t size = 0;
        const uint8_t* bytes = backend::get_video_parameter_sets(encoder, &size);
        std::vector<uint8_t> header(bytes, bytes + size);
        backend::destroy_video_encoder(encoder);
        // Unit types after each start code.
        std::vector<uint8_t> types;
        for (uint32_t i = 0; i + 3 < header.size(); ++i)
            if (header[i] == 0 && header[i + 1] == 0 && header[i + 2] == 1) types.push_back(header[i + 3] & 0x1F);
        EXPECT_EQ(types, (std::vector<uint8_t>{7, 8})) << c.width;
        ASSERT_GE(header.size(), 8u);
        // With a four-byte start code 00 00 00 01, the unit header is byte 4, so byte 5 is
        // profile_idc (77 is Main), byte 6 holds the constraint flags and byte 7 is level_idc.
        EXPECT_EQ(header[5], 77) << "profile_idc";
        EXPECT_EQ(header[7], choose_h264_level(c.width, c.height, c.frameRate, c.bitRate).levelIdc) << c.width;
    }
}

// With a GOP of 60, only frame 0 of the six would be an IDR frame. Forcing IDR before frames 2 and
// 3 adds those two, giving "KPKKPP", and frames 4 and 5 are predicted from the forced frame 3.
TEST_F(VideoEncodeTest, ForcedIdrFramesRestartTheGopAndFollowEachOther) {
    make_frame_resources(160, 120);
    VideoEncoder* encoder = backend::create_video_encoder(device(), 160, 120, 1000000, 30, 60);
    ASSERT_NE(encoder, nullptr);
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < 6; ++i) {
        // Frames 2 and 3 are forced: two IDR frames in a row must both decode.
        if (i == 2 || i == 3) backend::force_video_encoder_idr(encoder);
        EXPECT_EQ(backend::video_encoder_next_frame_is_idr(encoder), i == 0 || i == 2 || i == 3) << i;
        frames.push_back(encode(encoder, moving_frame(160, 120, i)));
    }
    backend::destroy_video_encoder(encoder);
    const std::string path = write_stream(frames);
    EXPECT_EQ(frame_types(path), "KPKKPP");
    EXPECT_EQ(decode_luma(path).size(), size_t(6) * 160 * 120);
}

// Changing the bit rate and frame rate before frame 3 keeps the GOP going, so frame 0 stays the
// only key frame.
TEST_F(VideoEncodeTest, ARateChangeTakesNoIdrFrame) {
    make_frame_resources(160, 120);
    VideoEncoder* encoder = backend::create_video_encoder(device(), 160, 120, 1000000, 30, 60);
    ASSERT_NE(encoder, nullptr);
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < 6; ++i) {
        if (i == 3) {
            backend::set_video_encoder_bitrate(encoder, 300000);
            backend::set_video_encoder_frame_rate(encoder, 24);
            EXPECT_FALSE(backend::video_encoder_next_frame_is_idr(encoder));
        }
        frames.push_back(encode(encoder, moving_frame(160, 120, i)));
    }
    backend::destroy_video_encoder(encoder);
    EXPECT_EQ(frame_types(write_stream(frames)), "KPPPPP");
}

TEST_F(VideoEncodeTest, GopOfOneMakesEveryFrameAnIdrFrame) {
    make_frame_resources(160, 120);
    // A GOP length of 1 gives no room for P frames, so every frame is an IDR frame.
    VideoEncoder* encoder = backend::create_video_encoder(device(), 160, 120, 1000000, 30, 1);
    ASSERT_NE(encoder, nullptr);
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(backend::video_encoder_next_frame_is_idr(encoder));
        frames.push_back(encode(encoder, moving_frame(160, 120, i)));
    }
    backend::destroy_video_encoder(encoder);
    EXPECT_EQ(frame_types(write_stream(frames)), "KKKK");
}

// Each invalid session returns null and logs its own message: a GOP of 0, an odd width or height,
// or a zero width.
TEST_F(VideoEncodeTest, SessionsThatCannotBeEncodedAreRefused) {
    struct Case {
        uint32_t width, height, gop;
        const char* message;
    } cases[] = {
        {320, 240, 0, "Vulkan API: gopSize must be at least 1."},
        {321, 240, 60, "Vulkan API: The video encoder needs an even, non-zero frame size, not 321x240."},
        {320, 241, 60, "Vulkan API: The video encoder needs an even, non-zero frame size, not 320x241."},
        {0, 240, 60, "Vulkan API: The video encoder needs an even, non-zero frame size, not 0x240."},
    };
    for (const Case& c : cases) {
        log().clear();
        EXPECT_EQ(backend::create_video_encoder(device(), c.width, c.height, 1000000, 30, c.gop), nullptr);
        EXPECT_TRUE(log().contains(c.message)) << c.message;
    }
}

TEST_F(VideoEncodeTest, AnInputOfAnotherSizeIsNotEncodedAndTheStatsSaySo) {
    make_frame_resources(160, 120);
    // The encoder expects 320x240, but the input image is 160x120. The frame is refused and the
    // stats read then fails, so the returned bytes are not checked.
    VideoEncoder* encoder = backend::create_video_encoder(device(), 320, 240, 1000000, 30, 60);
    ASSERT_NE(encoder, nullptr);
    log().clear();
    encode(encoder, moving_frame(160, 120, 0));
    backend::destroy_video_encoder(encoder);
    EXPECT_TRUE(log().contains("Vulkan API: The provided image is not the right resolution for the video encoder."));
    EXPECT_TRUE(log().contains("Vulkan API: Failing retrieving video encode stats."));
}

// The input is read back by a submission of the encoder's own: encoding the
// same image twice, with nothing in between, must find it in the layout the
// first read back left it in. The second frame predicts the first one's
// picture from it and decodes to the same picture.
TEST_F(VideoEncodeTest, TheSameInputEncodedTwiceDecodesToTheSamePictureTwice) {
    make_frame_resources(160, 120);
    VideoEncoder* encoder = backend::create_video_encoder(device(), 160, 120, 1000000, 30, 60);
    ASSERT_NE(encoder, nullptr);
    const std::vector<uint8_t> input = moving_frame(160, 120, 4);
    // Uploaded once: both encodes read the same image with no upload in between, so the second one
    // finds the image in whatever state the first one's read back left it.
    upload(input);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 2; ++i) {
        frames.push_back(encode_uploaded(encoder));
        ASSERT_GT(frames.back().size(), 0u) << i;
    }
    backend::destroy_video_encoder(encoder);
    const std::string path = write_stream(frames);
    EXPECT_EQ(frame_types(path), "KP");
    const std::vector<uint8_t> luma = decode_luma(path);
    const size_t n = size_t(160) * 120;
    ASSERT_EQ(luma.size(), 2 * n);
    // The first and second decoded luma planes must be byte for byte the same.
    EXPECT_TRUE(std::equal(luma.begin(), luma.begin() + long(n), luma.begin() + long(n)));
    EXPECT_GT(psnr(luma.data(), input.data(), n), 35.0);
}

// A read back the queue refuses encodes nothing, says so, and leaves the
// encoder where it was: the next frame is encoded as if it were the first.
TEST_F(VideoEncodeTest, AFailedReadBackFailsThatFrameAndTheNextOneIsEncoded) {
    make_frame_resources(160, 120);
    VideoEncoder* encoder = backend::create_video_encoder(device(), 160, 120, 1000000, 30, 60);
    ASSERT_NE(encoder, nullptr);
    const std::vector<uint8_t> input = moving_frame(160, 120, 0);
    upload(input);
    log().clear();
    // Fails a single queue submission; the log checks below show that the read back was the
    // submission that failed.
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::QueueSubmit, 1, VK_ERROR_DEVICE_LOST);
    uint32_t headerSize = 0;
    // The header size is read before the encode. The frame is still an IDR frame, so the parameter
    // sets are put in front, but no frame bytes follow them.
    backend::get_video_parameter_sets(encoder, &headerSize);
    EXPECT_EQ(encode_uploaded(encoder).size(), headerSize) << "no frame after the parameter sets";
    vk_backend::reset_vulkan_call_faults();
    EXPECT_TRUE(log().contains("The video frame could not be read back; it is not encoded."));
    EXPECT_TRUE(log().contains("Vulkan API: Failing retrieving video encode stats."));
    // The failed frame leaves the encoder where it was, so the next frame is still the stream's
    // first IDR frame and decodes on its own as "K".
    EXPECT_TRUE(backend::video_encoder_next_frame_is_idr(encoder));
    const std::vector<uint8_t> frame = encode_uploaded(encoder);
    backend::destroy_video_encoder(encoder);
    ASSERT_GT(frame.size(), 0u);
    const std::string path = write_stream({frame});
    EXPECT_EQ(frame_types(path), "K");
    const std::vector<uint8_t> luma = decode_luma(path);
    ASSERT_EQ(luma.size(), size_t(160) * 120);
    EXPECT_GT(psnr(luma.data(), input.data(), 160 * 120), 35.0);
}

// A frame recorded into work that never runs (its submission fails, or the
// recording is reset unsubmitted) was never seen by the decoder: the encoder
// starts again with an IDR frame instead of predicting from it.
TEST_F(VideoEncodeTest, AFrameWhoseWorkNeverRunsRestartsTheStreamAtAnIdrFrame) {
    struct Case {
        const char* name;
        bool submitFails;  // else the recording is reset unsubmitted
    } cases[] = {{"submission fails", true}, {"reset unsubmitted", false}};
    // One set of frame resources serves both cases, and each case makes a fresh encoder.
    make_frame_resources(160, 120);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoEncoder* encoder = backend::create_video_encoder(device(), 160, 120, 1000000, 30, 60);
        ASSERT_NE(encoder, nullptr);
        std::vector<std::vector<uint8_t>> frames;
        // Two frames encoded normally give the IDR frame and the P frame that start the stream.
        for (uint32_t i = 0; i < 2; ++i) frames.push_back(encode(encoder, moving_frame(160, 120, i)));

        upload(moving_frame(160, 120, 2));
        backend::reset_command_buffer(mVideoCmd);
        // Recorded without the bitstream copy, since this work is never meant to run. The command
        // buffer is reset first, so it holds only this frame.
        backend::cmdb_encode_video_frame(mVideoCmd, encoder, mInput, mBitstream);
        backend::close_command_buffer(mVideoCmd);
        log().clear();
        if (c.submitFails) {
            vk_backend::fail_vulkan_call(vk_backend::EVkCall::QueueSubmit, 1, VK_ERROR_DEVICE_LOST);
            EXPECT_FALSE(backend::submit_command_buffer(mVideoQueue, mVideoCmd));
            vk_backend::reset_vulkan_call_faults();
        } else {
            backend::reset_command_buffer(mVideoCmd);
        }
        // Either way, the encoder logs the lost frame and makes the next frame an IDR frame, so
        // the three frames that ran read "KPK".
        EXPECT_TRUE(log().contains("A recorded video frame never ran"));
        EXPECT_TRUE(backend::video_encoder_next_frame_is_idr(encoder));

        frames.push_back(encode(encoder, moving_frame(160, 120, 3)));
        backend::destroy_video_encoder(encoder);
        const std::string path = write_stream(frames);
        EXPECT_EQ(frame_types(path), "KPK");
        const std::vector<uint8_t> luma = decode_luma(path);
        ASSERT_EQ(luma.size(), size_t(3) * 160 * 120);
        const std::vector<uint8_t> last = moving_frame(160, 120, 3);
        // The restarted IDR frame is compared with the input of frame 3, the frame it encoded, not
        // with frame 2, whose work never ran.
        EXPECT_GT(psnr(luma.data() + size_t(2) * 160 * 120, last.data(), 160 * 120), 35.0);
    }
}

}  // namespace
}  // namespace qel::test

// Encoding 300 frames of 1920x1080 at the encoder's defaults (40 Mbit/s,
// 60 fps, GOP 60), next to ffmpeg with libx264 at the same settings on the
// same frames: Main profile, veryfast, zero latency, one reference, no B
// frames, constant bit rate through a 200 ms VBV filled halfway.
//
// Ours: frames in (host-driver) CUDA memory, NV12 conversion on the software
// Vulkan device, x264 behind the device layer, bytes back to host memory.
// ffmpeg: the same RGB frames on its standard input, converted by swscale.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/memory_globals.h"
#include "gpu/cuda/cuda_interop.h"
#include "python/video_encoder/gpu_video_encoder.h"

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFrames = 300;
constexpr uint32_t kDistinctFrames = 60;  // cycled: 300 frames of 6 MB each would not be kind to a shared machine

// Soft colour gradients with a square and a bar that move every frame.
std::vector<uint8_t> make_frame(uint32_t index) {
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    const uint32_t sx = (index * 23) % (kWidth - 300);
    const uint32_t bar = (index * 41) % kWidth;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
            const bool square = x >= sx && x < sx + 300 && y >= 400 && y < 700;
            const bool inBar = x >= bar && x < bar + 40;
            p[0] = square ? 235 : uint8_t(40 + (x + index * 3) % 180);
            p[1] = square ? 210 : uint8_t(60 + (y * 150) / kHeight);
            p[2] = inBar ? 20 : uint8_t(100 + ((x / 4 + y / 3 + index) % 120));
        }
    }
    return rgb;
}

const std::vector<std::vector<uint8_t>>& frames() {
    static const std::vector<std::vector<uint8_t>> all = [] {
        std::vector<std::vector<uint8_t>> f;
        for (uint32_t i = 0; i < kDistinctFrames; ++i) f.push_back(make_frame(i));
        return f;
    }();
    return all;
}

void BM_GPUVideoEncoder_1080p(benchmark::State& state) {
    const char* driver = QEL_HOST_CUDA_LIBRARY;
    if (!dlopen(driver, RTLD_NOW | RTLD_GLOBAL)) {
        state.SkipWithError("the host CUDA driver could not be loaded");
        return;
    }
    frames();
    qel::memory_globals::initialize(qel::SystemAllocatorType_Track);
    qel::memory_globals::register_thread();
    qel::backend::init_cuda();
    qel::CudaDevice* cuda = qel::backend::retain_cuda_device(0u);
    qel::VideoEncoderStartupParams params;
    params.cudaDevice = reinterpret_cast<uint64_t>(cuda);
    auto encoder = std::make_unique<qel::GPUVideoEncoder>();
    if (!cuda || !encoder->startup(params, QEL_ASSETS_DIR)) {
        state.SkipWithError("the encoder did not start");
    } else {
        std::vector<uint8_t> output(encoder->max_buffer_size());
        const uint64_t frameBytes = uint64_t(kWidth) * kHeight * 3;
        std::vector<uint64_t> cudaFrames;
        for (const auto& f : frames()) {
            cudaFrames.push_back(qel::backend::cu_mem_allocate(cuda, uint32_t(frameBytes)));
            qel::backend::cuda_mem_upload(cudaFrames.back(), f.data(), uint32_t(frameBytes));
        }
        uint64_t bytes = 0;
        for (auto _ : state) {
            for (uint32_t i = 0; i < kFrames; ++i)
                bytes += encoder->encode_frame_srgb_to_cpu(cudaFrames[i % kDistinctFrames],
                                                           reinterpret_cast<uint64_t>(output.data()));
        }
        state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
        state.counters["fps"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
        state.counters["Mbit/s"] = double(bytes) * 8.0 * 60.0 / (double(state.iterations()) * kFrames) / 1e6;
        for (uint64_t f : cudaFrames) qel::backend::cu_mem_deallocate(cuda, f);
        encoder->shutdown();
    }
    if (cuda) qel::backend::release_cuda_device(cuda);
    qel::memory_globals::unregister_thread();
    qel::memory_globals::shutdown();
}
BENCHMARK(BM_GPUVideoEncoder_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Ffmpeg_libx264_1080p(benchmark::State& state) {
    frames();
    const std::string command =
        "ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s 1920x1080 -r 60 -i pipe:0 -frames:v 300 "
        "-c:v libx264 -preset veryfast -tune zerolatency -profile:v main -pix_fmt yuv420p "
        "-b:v 40M -maxrate 40M -bufsize 8M -x264-params vbv-init=0.5:ref=1:bframes=0:keyint=60:min-keyint=60:"
        "scenecut=0 -f h264 /dev/null";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "w");
        if (!pipe) {
            state.SkipWithError("ffmpeg could not be started");
            return;
        }
        for (uint32_t i = 0; i < kFrames; ++i) {
            const auto& f = frames()[i % kDistinctFrames];
            std::fwrite(f.data(), 1, f.size(), pipe);
        }
        if (pclose(pipe) != 0) state.SkipWithError("ffmpeg failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ffmpeg_libx264_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

#pragma once
// TextureProcessor: the process singleton that prepares textures while assets
// load. Four GPU jobs for image-based lighting, each one synchronous compute
// submission on the processor's own command buffer and queue:
//   - an environment image (long-lat 2D or six-face cube) -> a square
//     RGBA16_Float radiance map with 7 mips (equal-area octahedral, see
//     shaders/env_map.glsl);
//   - the radiance map -> its 34,960-byte importance-sampling distribution
//     (shaders/env_map_layout.h) built from one of its levels;
//   - the radiance map and distribution -> the prefiltered map (7 levels: level
//     0 the radiance's, level i a GGX lobe of perceptual roughness i / 6);
//   - the radiance map -> nine diffuse spherical-harmonics coefficients as RGB
//     halves (54 bytes).
// and, on the CPU, the mip chain of an 8-bit RGBA texture.
//
// A job answers false, with its output untouched, when the processor has no
// device or program, the input has the wrong shape, or the GPU did not write
// its whole result (a failed submission leaves the read-back marker in place).
#include <cstdint>

#include "core/allocator.h"
#include "core/singleton.h"
#include "core/vector.h"
#include "processing/ldbn_data.h"
#include "processing/texture_asset.h"

namespace qel {

struct CommandBuffer;
struct CommandQueue;
struct ComputeShader;
struct GraphicsBuffer;
struct VulkanDevice;

class TextureProcessor {
public:
    static constexpr uint32_t kDistributionBytes = 34960;
    static constexpr uint32_t kHarmonicsBytes = 54;
    static constexpr uint32_t kCellTotalsBytes = 256;
    static constexpr uint32_t kMips = 7;
    // Widths above this are refused (the chain would pass 2 GiB).
    static constexpr uint32_t kMaxWidth = 8192;

    // Programs in the order the processor keeps them.
    enum Program : uint32_t { CubeToRadiance, LongLatToRadiance, RadianceMips, Distribution, DistributionTotals,
                              Convolution, Harmonics, ProgramCount };
    static const uint32_t kProgramIndex[ProgramCount];

    explicit TextureProcessor(Allocator* allocator);
    virtual ~TextureProcessor();
    TextureProcessor(const TextureProcessor&) = delete;
    TextureProcessor& operator=(const TextureProcessor&) = delete;

    bool on_created() { return true; }
    // Without a device nothing happens. Failures are reported and the jobs
    // then answer false.
    void init(VulkanDevice* device, const char* resourcesPath);
    void shutdown();
    bool has_device() const { return mDevice != nullptr; }
    // The device, the programs and every buffer the jobs share were made.
    bool complete() const;
    // The last job failed because the device could not make, map or run its
    // resources (not because of its input).
    bool device_refused() const { return mDeviceRefused; }

    bool convert_environment_map(const TextureAsset& source, TextureAsset& radiance);
    bool generate_env_map_cdf(const TextureAsset& radiance, Vector<uint8_t>& table, uint32_t* level);
    bool convolve_env_map(const TextureAsset& radiance, const Vector<uint8_t>& table, TextureAsset& prefiltered);
    bool project_env_map_sh(const TextureAsset& radiance, const Vector<uint8_t>& table, Vector<uint8_t>& harmonics);
    bool generate_mips(TextureAsset& texture);

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    CommandQueue* mQueue = nullptr;
    CommandBuffer* mCmd = nullptr;
    GraphicsBuffer* mCellTotals = nullptr;
    LDBNData mLdbn;
    ComputeShader* mPrograms[ProgramCount] = {};
    bool mDeviceRefused = false;

private:
    bool ready(const char* job);
    bool refused_by_device();
    bool unwritten_inputs(const char* job);
    bool read_back(const char* job, const char* what, GraphicsBuffer* readback, uint64_t size,
                   bool (*check)(const uint8_t*, uint64_t), uint8_t* out);
    void submit_and_wait();
};

template <>
struct SingletonHooks<TextureProcessor> {
    static bool on_create(TextureProcessor& processor) { return processor.on_created(); }
    static void on_destroy(TextureProcessor& processor) { processor.shutdown(); }
};

// Bytes of a `mips`-level chain of a square width x width RGBA16_Float image.
uint64_t mip_chain_byte_size(uint32_t width, uint32_t mips);
// The radiance level the distribution is built from: the one 128 wide where there is one.
uint32_t env_map_cdf_level(uint32_t width, uint32_t mips);
// Checks of what the GPU wrote: every texel's alpha is the 1.0 the programs
// store; both CDF ends are 1.0; no harmonic is NaN.
bool is_written_chain(const uint8_t* bytes, uint64_t size);
bool is_written_distribution(const uint8_t* bytes, uint64_t size);
bool is_written_harmonics(const uint8_t* bytes, uint64_t size);

}  // namespace qel

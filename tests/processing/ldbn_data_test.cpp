// The blue-noise tables as the build writes them and as LDBNData reads them:
// sizes, stratified sample prefixes, the blue-noise spectrum of the keys, and
// reading missing or mis-sized files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/memory_globals.h"
#include "processing/ldbn_data.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

uint64_t file_size(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

TEST(LdbnData, ShippedFilesHaveTheirSizes) {
    EXPECT_EQ(file_size(std::string(QEL_ASSETS_DIR) + "/noise/rank1_sequence.bin"), 163840u);
    for (uint32_t spp = 1; spp <= 256; spp *= 2)
        EXPECT_EQ(file_size(std::string(QEL_ASSETS_DIR) + "/noise/scrambling_key_" + std::to_string(spp) + "spp.bin"),
                  131072u)
            << spp;
}

TEST(LdbnData, KeyTableIsTheNearestPowerOfTwoWithTiesGoingDown) {
    const uint32_t spp[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 190, 200, 256, 300, 100000};
    const uint32_t table[] = {0, 0, 1, 1, 2, 2, 2, 3, 3, 3, 7, 8, 8, 8, 8};
    for (uint32_t i = 0; i < sizeof(spp) / sizeof(spp[0]); ++i)
        EXPECT_EQ(LDBNData::key_table_index(spp[i]), table[i]) << spp[i];
}

TEST(LdbnData, OffsetsComeFromTheSeededTwister) {
    LDBNData data(memory_globals::system_allocator());
    data.init(nullptr, QEL_ASSETS_DIR);
    std::mt19937 twister(666);
    const uint32_t ox = twister() & 0x7F, oy = twister() & 0x7F;
    EXPECT_EQ(data.mOffsets[0], ox);
    EXPECT_EQ(data.mOffsets[1], oy);
    for (uint32_t v : data.mOffsets) EXPECT_LT(v, 128u);
}

// Any power-of-two prefix of a pixel's samples is a rotated lattice: each of
// the n strips of width 1 / n holds exactly one sample, in each dimension.
TEST(LdbnData, SamplePrefixesAreStratifiedInEveryDimension) {
    LDBNData data(memory_globals::system_allocator());
    data.init(nullptr, QEL_ASSETS_DIR);
    for (uint32_t n : {16u, 64u, 256u})
        for (uint32_t d = 0; d < 10; ++d) {
            std::vector<int> strips(n, 0);
            for (uint32_t s = 0; s < n; ++s) {
                const float v = data.sample(n, 37, 91, s, d);
                ASSERT_GE(v, 0.0f);
                ASSERT_LT(v, 1.0f);
                ++strips[static_cast<uint32_t>(v * n)];
            }
            for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(strips[k], 1) << "n " << n << " dimension " << d << " strip " << k;
        }
}

// Blue noise: the first sample of neighbouring pixels differs by design, so the
// image of that sample over a tile has little energy at low frequencies (white
// noise spreads it evenly: a ratio near 1).
TEST(LdbnData, FirstSamplesOverATileAreBlueNoise) {
    LDBNData data(memory_globals::system_allocator());
    data.init(nullptr, QEL_ASSETS_DIR);
    constexpr int kTile = 128;
    for (uint32_t spp : {1u, 16u, 256u})
        for (uint32_t d : {0u, 1u}) {
            std::vector<double> image(kTile * kTile);
            double mean = 0;
            for (int y = 0; y < kTile; ++y)
                for (int x = 0; x < kTile; ++x) mean += image[y * kTile + x] = data.sample(spp, x, y, 0, d);
            mean /= kTile * kTile;
            double low = 0, all = 0;
            int lowCount = 0, allCount = 0;
            double cosTable[kTile], sinTable[kTile];
            for (int k = 0; k < kTile; ++k) {
                cosTable[k] = std::cos(2 * 3.14159265358979 * k / kTile);
                sinTable[k] = std::sin(2 * 3.14159265358979 * k / kTile);
            }
            // Every frequency within radius 8, and a sparse grid of the rest for the average.
            for (int fy = -kTile / 2; fy < kTile / 2; ++fy)
                for (int fx = 0; fx < kTile / 2; ++fx) {
                    const double r = std::hypot(fx, fy);
                    if (r == 0 || (r > 8 && (fx % 5 != 0 || fy % 5 != 0))) continue;
                    double re = 0, im = 0;
                    for (int y = 0; y < kTile; ++y)
                        for (int x = 0; x < kTile; ++x) {
                            const int k = ((fx * x + fy * y) % kTile + kTile) % kTile;
                            re += (image[y * kTile + x] - mean) * cosTable[k];
                            im += (image[y * kTile + x] - mean) * sinTable[k];
                        }
                    const double power = re * re + im * im;
                    if (r <= 8) low += power, ++lowCount;
                    else all += power, ++allCount;
                }
            EXPECT_LT((low / lowCount) / (all / allCount), 0.25) << spp << " spp, dimension " << d;
        }
}

TEST(LdbnData, MissingAndMisSizedFilesAreReportedAndZeroFilled) {
    test::TempDir dir("qel_ldbn");
    ASSERT_TRUE(dir.made());
    ASSERT_EQ(std::system(("mkdir -p " + dir.file("noise")).c_str()), 0);
    FILE* f = std::fopen(dir.file("noise/rank1_sequence.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const float head[4] = {0.25f, 0.5f, 0.75f, 0.125f};
    std::fwrite(head, sizeof(head), 1, f);
    std::fclose(f);

    test::ScopedRecordingLogger log;
    LDBNData data(memory_globals::system_allocator());
    data.init(nullptr, dir.path.c_str());
    EXPECT_EQ(log->count_containing("LDBN: buffer had the wrong size /noise/rank1_sequence.bin."), 1u);
    EXPECT_EQ(log->count_containing("Failed to load ldbn data."), 9u);  // the nine key tables
    EXPECT_EQ(data.mRank1[2], 0.75f);
    EXPECT_EQ(data.mRank1[4], 0.0f);
    // Zero keys: the sample is the sequence value itself.
    EXPECT_EQ(data.sample(4, 3, 3, 0, 1), 0.5f);
    EXPECT_EQ(data.sample(4, 3, 3, 1, 1), 0.0f);
}

}  // namespace
}  // namespace qel

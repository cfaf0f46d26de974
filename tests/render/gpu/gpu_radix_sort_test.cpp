// The GPU radix sort on the software device (validation on): random keys with
// many duplicates, the largest key among them, and their indices as payload,
// sorted in place and compared with a stable sort on the CPU. One partition,
// exactly one, one key over, and a million keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "post_fixture.h"
#include "render/passes/gpu_radix_sort.h"

namespace qel::test {
namespace {

class GpuRadixSortTest : public PostFixture, public ::testing::WithParamInterface<uint32_t> {
protected:
    GraphicsBuffer* upload(const std::vector<uint32_t>& values) {
        const uint64_t size = values.size() * 4;
        GraphicsBuffer* gpu = buffer(size, EGraphicsBufferType::GPU);
        GraphicsBuffer* staging = buffer(size, EGraphicsBufferType::Upload);
        backend::set_buffer_data(staging, values.data(), size, 0);
        backend::cmdb_copy_buffer(mCmd, staging, 0, gpu, 0, size);
        return gpu;
    }
    std::vector<uint32_t> download(GraphicsBuffer* gpu, uint32_t count) {
        GraphicsBuffer* readback = buffer(uint64_t(count) * 4, EGraphicsBufferType::Readback);
        backend::cmdb_copy_buffer(mCmd, gpu, 0, readback, 0, uint64_t(count) * 4);
        run();
        std::vector<uint32_t> out(count);
        if (const void* mapped = backend::map_buffer(readback)) std::memcpy(out.data(), mapped, out.size() * 4);
        backend::unmap_buffer(readback);
        return out;
    }
};

TEST_P(GpuRadixSortTest, SortsKeysStablyWithTheirPayload) {
    const uint32_t n = GetParam();
    // Keys drawn from a third as many distinct values spread over all four
    // digits, so that equal keys meet within and across partitions.
    std::mt19937 random(1234u + n);
    std::vector<uint32_t> distinct(n / 3 + 1);
    for (uint32_t& v : distinct) v = random();
    distinct[0] = 0xFFFFFFFFu;
    std::vector<uint32_t> keys(n), payload(n);
    for (uint32_t i = 0; i < n; ++i) {
        keys[i] = distinct[random() % distinct.size()];
        payload[i] = i;
    }
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });

    start_pool(8, 8);
    GpuRadixSort sort(memory_globals::system_allocator());
    ASSERT_TRUE(sort.init(device()));
    GraphicsBuffer* keyBuffer = upload(keys);
    GraphicsBuffer* payloadBuffer = upload(payload);
    ASSERT_TRUE(sort.sort({&mPool, n, mCmd, keyBuffer, payloadBuffer}));
    const std::vector<uint32_t> sortedKeys = download(keyBuffer, n);
    const std::vector<uint32_t> sortedPayload = download(payloadBuffer, n);
    sort.release();

    uint32_t wrong = 0, first = n;
    for (uint32_t i = 0; i < n; ++i) {
        if (sortedKeys[i] != keys[order[i]] || sortedPayload[i] != order[i]) {
            ++wrong;
            first = std::min(first, i);
        }
    }
    EXPECT_EQ(wrong, 0u) << "first wrong at " << first;
    EXPECT_EQ(log().validationMessages, 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, GpuRadixSortTest, ::testing::Values(1u, 3840u, 3841u, 1u << 20));

TEST_F(GpuRadixSortTest, MoreKeysThanOneDispatchHoldsAreRefused) {
    start_pool(8, 8);
    GpuRadixSort sort(memory_globals::system_allocator());
    ASSERT_TRUE(sort.init(device()));
    GraphicsBuffer* keys = buffer(16, EGraphicsBufferType::GPU);
    GraphicsBuffer* payload = buffer(16, EGraphicsBufferType::GPU);
    const uint32_t tooMany = GpuRadixSort::kPartitionSize * GpuRadixSort::kMaxPartitions + 1;
    EXPECT_FALSE(sort.sort({&mPool, tooMany, mCmd, keys, payload}));
    EXPECT_TRUE(log().contains("at most 65535 partitions"));
    EXPECT_EQ(mPool.entry_count(), 0u);  // nothing acquired
    sort.release();
}

TEST(GpuRadixSortLimits, PartitionsAreCountedWithoutWrapping) {
    EXPECT_EQ(GpuRadixSort::partition_count(1), 1u);
    EXPECT_EQ(GpuRadixSort::partition_count(3840), 1u);
    EXPECT_EQ(GpuRadixSort::partition_count(3841), 2u);
    // (n + 3839) / 3840 in 32 bits would give 0 here.
    EXPECT_EQ(GpuRadixSort::partition_count(0xFFFFFFFFu), 1118482u);
}

}  // namespace
}  // namespace qel::test

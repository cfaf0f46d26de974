// Flushing and invalidating a buffer's host mapping when the driver's call
// fails (made to fail by the result seam): the operation answers false with
// one error line, and the next call on the same mapping works, so bytes
// written through one mapping arrive through the other.
#include <cstring>
#include <vector>

#include "gpu/vulkan/vk_call_faults.h"
#include "program_fixture.h"

namespace qel::test {
namespace {

using vk_backend::EVkCall;

class MappedMemoryTest : public ProgramTest {
protected:
    void TearDown() override {
        vk_backend::reset_vulkan_call_faults();
        ProgramTest::TearDown();
    }

    size_t error_lines() const {
        size_t n = 0;
        for (const LoggedLine& line : log().lines) n += line.level >= LOG_ERROR;
        return n;
    }
};

TEST_F(MappedMemoryTest, AFailedFlushOrInvalidateAnswersFalseAndTheNextOneCarriesTheBytes) {
    struct Case {
        const char* name;
        EVkCall call;
        bool (*operation)(GraphicsBuffer*);
        bool onUpload;  // the host writes' mapping (flush), else the read-back's (invalidate)
        const char* line;
    };
    const Case cases[] = {
        {"flush", EVkCall::FlushMappedMemoryRanges, &backend::flush_buffer, true,
         "Failed to flush the mapped memory of a buffer (VkResult -1): the host's writes may not reach the device."},
        {"invalidate", EVkCall::InvalidateMappedMemoryRanges, &backend::invalidate_buffer, false,
         "Failed to invalidate the mapped memory of a buffer (VkResult -1): the device's writes may not reach the "
         "host."},
    };
    constexpr uint32_t kBytes = 256;
    std::vector<uint8_t> pattern(kBytes);
    for (uint32_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<uint8_t>(31 + i * 7);
    const std::vector<uint8_t> zeros(kBytes, 0);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log().clear();
        // Nothing mapped, nothing to make visible: refused, not skipped.
        EXPECT_FALSE(c.operation(nullptr));
        EXPECT_EQ(log().count_containing("a buffer that has no host mapping"), 1u);
        log().clear();

        GraphicsBuffer* source = buffer(kBytes, EGraphicsBufferType::Upload);
        GraphicsBuffer* target = buffer(kBytes, EGraphicsBufferType::Readback);
        ASSERT_NE(source, nullptr);
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(backend::set_buffer_data(target, zeros.data(), kBytes, 0));

        auto* written = static_cast<uint8_t*>(backend::map_buffer(source));
        ASSERT_NE(written, nullptr);
        std::memcpy(written, pattern.data(), kBytes);
        auto sync = [&](GraphicsBuffer* b, bool (*operation)(GraphicsBuffer*), bool failing) {
            if (failing) {
                vk_backend::fail_vulkan_call(c.call, 1);
                EXPECT_FALSE(operation(b));
                EXPECT_EQ(vk_backend::vulkan_call_count(c.call), 1u) << "the driver's call was not made";
                EXPECT_EQ(log().count(c.line), 1u);
                EXPECT_EQ(error_lines(), 1u);
            }
            // The same mapping again, with the driver's call made.
            EXPECT_TRUE(operation(b));
        };
        sync(source, &backend::flush_buffer, c.onUpload);
        backend::cmdb_copy_buffer(mCmd, source, 0, target, 0, kBytes);
        run();
        backend::unmap_buffer(source);

        const auto* read = static_cast<const uint8_t*>(backend::map_buffer(target));
        ASSERT_NE(read, nullptr);
        sync(target, &backend::invalidate_buffer, !c.onUpload);
        EXPECT_EQ(std::memcmp(read, pattern.data(), kBytes), 0) << "the bytes did not round-trip";
        backend::unmap_buffer(target);
        EXPECT_EQ(error_lines(), 1u);
    }
}

}  // namespace
}  // namespace qel::test

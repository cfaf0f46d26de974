// The Vulkan result seam.
#include "gpu/vulkan/vk_call_faults.h"

#include <atomic>

namespace qel::vk_backend {

namespace {

constexpr uint32_t kKinds = static_cast<uint32_t>(EVkCall::Count);

// Number of kinds with a nonzero fail point, so that injected_result answers with one relaxed load
// while none is armed.
std::atomic<uint32_t> gArmed{0};
std::atomic<uint64_t> gCounts[kKinds];
// 0 disarms the kind; otherwise the count, from 1, of the call that fails.
std::atomic<uint64_t> gFailAt[kKinds];
std::atomic<int32_t> gResults[kKinds];

}  // namespace

void fail_vulkan_call(EVkCall call, uint64_t nth, VkResult result) {
    const uint32_t k = static_cast<uint32_t>(call);
    if (k >= kKinds) return;
    gCounts[k].store(0);
    gResults[k].store(result);
    const uint64_t before = gFailAt[k].exchange(nth);
    // The exchanged old value keeps the armed count right: re-arming an armed kind, or disarming a
    // disarmed one, changes nothing.
    if (before == 0 && nth != 0) gArmed.fetch_add(1);
    if (before != 0 && nth == 0) gArmed.fetch_sub(1);
}

uint64_t vulkan_call_count(EVkCall call) {
    const uint32_t k = static_cast<uint32_t>(call);
    return k < kKinds ? gCounts[k].load() : 0;
}

void reset_vulkan_call_faults() {
    for (uint32_t k = 0; k < kKinds; ++k) fail_vulkan_call(static_cast<EVkCall>(k), 0);
}

VkResult injected_result(EVkCall call) {
    if (gArmed.load(std::memory_order_relaxed) == 0) return VK_SUCCESS;
    const uint32_t k = static_cast<uint32_t>(call);
    if (k >= kKinds) return VK_SUCCESS;
    const uint64_t at = gFailAt[k].load();
    if (at == 0) return VK_SUCCESS;
    // With nth 3, calls 1 and 2 succeed, call 3 reports the stored result, and later calls count
    // on past 3 and succeed.
    return gCounts[k].fetch_add(1) + 1 == at ? static_cast<VkResult>(gResults[k].load()) : VK_SUCCESS;
}

}  // namespace qel::vk_backend

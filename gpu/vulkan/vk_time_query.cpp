/*
 * Measures GPU time between two timestamps kept in a two-query pool, with query 0 as the start and
 * query 1 as the end. create_time_query makes the pool and destroy_time_query frees it with its
 * record. Recording code writes the queries and sets `written`. read_time_query fetches both
 * values without waiting and converts their difference to microseconds using the device's
 * nanoseconds per tick. It then clears `written`, so a later read gives zeros until the queries
 * are written again.
 */
#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"

namespace qel::vk_backend {

// Ticks times the period gives nanoseconds, then integer division gives microseconds. For example,
// 2000 ticks at 52.5 ns per tick give 105000 ns, which is 105 us.
uint64_t timestamp_elapsed_us(uint64_t start, uint64_t end, float period) {
    const double ticks = static_cast<double>(end - start);
    const uint64_t nanoseconds = static_cast<uint64_t>(ticks * static_cast<double>(period));
    return nanoseconds / 1000;
}

TimeQuery* create_time_query(VulkanDevice* device) {
    TimeQuery* query = device->allocator->make_new<TimeQuery>();
    if (!query) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a time query.");
        return nullptr;
    }
    query->allocator = device->allocator;
    query->device = device;
    VkQueryPoolCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = 2;
    const VkResult result = vkCreateQueryPool(device->device, &info, allocation_callbacks(), &query->pool);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create the query pool of a time query (VkResult %d).", result);
        // With no pool, the record is given back at once.
        query->allocator->make_delete(query);
        return nullptr;
    }
    return query;
}

void destroy_time_query(TimeQuery* query) {
    if (!query) return;
    vkDestroyQueryPool(query->device->device, query->pool, allocation_callbacks());
    query->allocator->make_delete(query);
}

void read_time_query(TimeQuery* query, uint64_t* start, uint64_t* end, uint64_t* elapsed_us) {
    uint64_t values[2] = {0, 0};
    // A query never written, or already read, reports zeros.
    if (query && query->written) {
        // Read after the submission was waited for, so never waited on here: a
        // recording refused at its submission wrote no timestamps, and waiting
        // for them would never end.
        const VkResult result = vkGetQueryPoolResults(query->device->device, query->pool, 0, 2, sizeof(values),
                                                      values, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
        if (result != VK_SUCCESS) {
            // VK_NOT_READY means the timestamps are not available yet; only other failures are
            // logged.
            if (result != VK_NOT_READY)
                QEL_LOG_ERROR("Vulkan API", "Failed to read the timestamps of a time query (VkResult %d).", result);
            values[0] = values[1] = 0;  // nothing trustworthy was read
        }
    }
    if (start) *start = values[0];
    if (end) *end = values[1];
    if (elapsed_us)
        *elapsed_us = query ? timestamp_elapsed_us(values[0], values[1], query->device->timestampPeriod) : 0;
    if (query) query->written = false;
}

}  // namespace qel::vk_backend

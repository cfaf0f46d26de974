#pragma once
// The asset system: the AssetDB with every asset kind registered, the texture
// processor and the AssetCache, started and stopped together.
#include "core/allocator.h"

namespace qel {

struct VulkanDevice;

// Caching stays off without a cache root.
void start_asset_system(Allocator* allocator, const char* resourcesPath, VulkanDevice* device, const char* cacheRoot);
void shutdown_asset_system();

}  // namespace qel

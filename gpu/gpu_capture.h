#pragma once
// GPU capture tools that may sit in the process. Under one of them the device
// shares no memory with CUDA. RenderDoc can also be loaded and driven.
#include "gpu/gpu_types.h"

namespace qel {

// True when a capture tool is present: RenderDoc already loaded in the process.
// (The PIX event runtime does not exist on this platform.)
bool detect_gpu_capture_tool();
// Loads the PIX event runtime; always false on this platform.
bool load_pix_runtime();
// Makes RenderDoc's API available (the loaded library, else by name); returns
// whether it is.
bool load_renderdoc();
bool is_renderdoc_loaded();
// Start and end a frame capture on the device; nothing without RenderDoc.
void renderdoc_start_frame_capture(VulkanDevice* device);
void renderdoc_end_frame_capture(VulkanDevice* device);

}  // namespace qel

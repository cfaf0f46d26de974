// Slots of submission, command buffers, command recording and pipelines.
// This file belongs to the recording code, which fills it as its operations
// land; until then those slots stay empty.
#include "gpu/vulkan/vk_backend.h"

namespace qel::vk_backend {

void fill_recording_operations(GraphicsOperations& ops) {
    (void)ops;
}

}  // namespace qel::vk_backend

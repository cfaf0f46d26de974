#pragma once
// How a recorded operation uses a resource. A pass states its uses before it
// records (GraphicsAPI::cmdb_declare_resource_uses); the backend keeps one
// access state (stages, accesses, image layout) per texture and buffer and
// derives every barrier from the declared use and that state, skipping
// read-after-read. The backend's own copies, clears, attachments and binds
// go through the same derivation.
#include <cstdint>

#include "gpu/gpu_types.h"

namespace qel {

enum class EResourceUse : uint8_t {
    Sampled = 0,       // read through a sampled image or a read-only buffer
    StorageRead = 1,   // storage image or buffer, read only
    StorageWrite = 2,  // storage image or buffer, written (and maybe read)
    ColorTarget = 3,   // colour attachment of the next draws
    DepthTarget = 4,   // depth attachment, tested and written
    DepthRead = 5,     // depth attachment, tested only
    TransferSrc = 6,   // source of a copy or resolve
    TransferDst = 7,   // destination of a copy, clear or upload
    IndirectArgs = 8,  // arguments of an indirect draw or dispatch
    RayTracingRead = 9,  // an acceleration structure read by ray queries or traces
    IndexRead = 10,      // index buffer of the next indexed draws
    // Read by the host through a mapping once the submission has completed
    // (waiting for it alone does not make the device's writes visible there).
    HostRead = 11,
};

// The programs that make a shader use; ignored by the attachment and transfer uses.
enum class EShaderStages : uint8_t {
    None = 0,
    Vertex = 1,
    Fragment = 2,
    Compute = 4,
    RayTracing = 8,
    Graphics = 3,
};
QEL_GPU_FLAG_OPERATORS(EShaderStages)

// One use: exactly one of texture, buffer or tlas is set.
struct ResourceUse {
    Texture* texture = nullptr;  // render textures included
    GraphicsBuffer* buffer = nullptr;
    TLAS* tlas = nullptr;
    EResourceUse use = EResourceUse::Sampled;
    EShaderStages stages = EShaderStages::None;
};

inline ResourceUse texture_use(Texture* texture, EResourceUse use, EShaderStages stages = EShaderStages::None) {
    ResourceUse u;
    u.texture = texture;
    u.use = use;
    u.stages = stages;
    return u;
}
inline ResourceUse buffer_use(GraphicsBuffer* buffer, EResourceUse use, EShaderStages stages = EShaderStages::None) {
    ResourceUse u;
    u.buffer = buffer;
    u.use = use;
    u.stages = stages;
    return u;
}
inline ResourceUse tlas_use(TLAS* tlas, EShaderStages stages) {
    ResourceUse u;
    u.tlas = tlas;
    u.use = EResourceUse::RayTracingRead;
    u.stages = stages;
    return u;
}

}  // namespace qel

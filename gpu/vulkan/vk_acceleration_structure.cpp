// Bottom- and top-level acceleration structures. Creation stores a complete
// build description so the build commands only hand it to the driver.
#include <cstring>

#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"

namespace qel::vk_backend {

namespace {

// Asks the driver how much storage and scratch a device-side build of this description needs;
// max_primitives is passed as the one-element array that matches the single geometry.
VkAccelerationStructureBuildSizesInfoKHR query_build_sizes(VulkanDevice* device,
                                                           const VkAccelerationStructureBuildGeometryInfoKHR& info,
                                                           uint32_t max_primitives) {
    VkAccelerationStructureBuildSizesInfoKHR sizes = {};
    sizes.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
    device->rt.vkGetAccelerationStructureBuildSizesKHR(device->device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR,
                                                       &info, &max_primitives, &sizes);
    return sizes;
}

VkAccelerationStructureKHR create_structure(VulkanDevice* device, GraphicsBuffer* storage, uint64_t size,
                                            VkAccelerationStructureTypeKHR type) {
    VkAccelerationStructureCreateInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
    // The structure lies at offset 0 of the storage buffer and spans the queried size; a null
    // storage gives the driver a null buffer.
    info.buffer = storage ? storage->buffer : VK_NULL_HANDLE;
    info.offset = 0;
    info.size = size;
    info.type = type;
    VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
    const VkResult result =
        device->rt.vkCreateAccelerationStructureKHR(device->device, &info, allocation_callbacks(), &handle);
    // A failed create is logged with its VkResult and answers VK_NULL_HANDLE, which prepare_build
    // treats as failure.
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create an acceleration structure of %llu bytes (VkResult %d).",
                      static_cast<unsigned long long>(size), result);
        return VK_NULL_HANDLE;
    }
    return handle;
}

// The rest of a BLAS or TLAS once its geometry and build range are filled:
// the build description, the storage and scratch sized for it, the structure.
// False, with nothing counted, when the storage, the scratch or the structure
// itself could not be made (the caller destroys the buffers).
template <typename Record>
bool prepare_build(Record* record, VkAccelerationStructureTypeKHR type, uint32_t max_primitives,
                   const char* storage_name, const char* scratch_name) {
    // Record is BLAS or TLAS; both carry the device, buildInfo, geometry, storage, scratch and
    // handle that are filled here.
    VulkanDevice* device = record->device;
    VkAccelerationStructureBuildGeometryInfoKHR& build = record->buildInfo;
    build.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
    build.type = type;
    build.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    build.geometryCount = 1;
    // pGeometries points into the record itself, so the build info holds only while the record
    // lives at this address.
    build.pGeometries = &record->geometry;

    const VkAccelerationStructureBuildSizesInfoKHR sizes = query_build_sizes(device, build, max_primitives);
    // Storage and scratch are both sized by the same query, for a prefer-fast-trace build of at
    // most max_primitives primitives.
    record->storage = create_graphics_buffer(device, sizes.accelerationStructureSize, 4,
                                             EGraphicsBufferType::AccelerationStructure, EGraphicsBufferFlags::ASInput,
                                             storage_name);
    record->scratch = create_graphics_buffer(device, sizes.buildScratchSize, 4,
                                             EGraphicsBufferType::AccelerationStructure, EGraphicsBufferFlags::ASInput,
                                             scratch_name);
    if (!record->storage || !record->scratch) return false;
    // A build at address 0 would write wherever that leads.
    build.scratchData.deviceAddress = get_buffer_device_address(record->scratch);
    if (build.scratchData.deviceAddress == 0) return false;  // logged by the query

    // The structure is made last, inside the storage buffer; only then is the live count raised,
    // so every failure path leaves it unchanged, matching the fetch_sub in destroy_blas and
    // destroy_tlas.
    record->handle = create_structure(device, record->storage, sizes.accelerationStructureSize, type);
    if (!record->handle) return false;
    build.dstAccelerationStructure = record->handle;
    device->liveAccelerationStructures.fetch_add(1);
    return true;
}

// Bound check of the instance setters: nothing is written outside the array.
bool valid_instance(TLAS* tlas, uint32_t index) {
    // Valid indices run from 0 to instances.size() - 1, the max_instances fixed at creation.
    if (index < tlas->instances.size()) return true;
    QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
    return false;
}

}  // namespace

uint64_t get_blas_device_address(BLAS* blas) {
    VkAccelerationStructureDeviceAddressInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR;
    info.accelerationStructure = blas->handle;
    const uint64_t address = blas->device->rt.vkGetAccelerationStructureDeviceAddressKHR(blas->device->device, &info);
    // A zero address is asserted and still returned to the caller.
    if (address == 0) QEL_ASSERT_MSG("Vulkan API: BLAS address was null.");
    return address;
}

BLAS* create_blas(VulkanDevice* device, GraphicsBuffer* vertices, uint32_t max_vertex, uint32_t first_vertex,
                  GraphicsBuffer* indices, uint32_t primitive_count, uint32_t primitive_offset,
                  uint32_t vertex_stride) {
    // A BLAS holds exactly one geometry of indexed triangles.
    if (!vertices || !indices || primitive_count == 0) {
        QEL_ASSERT_MSG("Vulkan API: A BLAS needs vertex and index buffers and at least one triangle.");
        return nullptr;
    }
    BLAS* blas = device->allocator->make_new<BLAS>();
    if (!blas) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a BLAS record.");
        return nullptr;
    }
    blas->allocator = device->allocator;
    blas->device = device;
    blas->vertexBuffer = vertices;
    blas->indexBuffer = indices;

    VkAccelerationStructureGeometryKHR& geometry = blas->geometry;
    geometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
    geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    VkAccelerationStructureGeometryTrianglesDataKHR& triangles = geometry.geometry.triangles;
    triangles.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    // Each vertex is read as three 32-bit floats at its start, vertex_stride bytes apart, and each
    // index as a 32-bit value.
    triangles.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    triangles.vertexData.deviceAddress = get_buffer_device_address(vertices);
    triangles.vertexStride = vertex_stride;
    triangles.maxVertex = max_vertex;
    triangles.indexType = VK_INDEX_TYPE_UINT32;
    triangles.indexData.deviceAddress = get_buffer_device_address(indices);
    // An address of 0 means no transform: vertices are used as they are.
    triangles.transformData.deviceAddress = 0;
    // Geometry without an address (a buffer not made as build input) would be
    // read from address 0 by the build.
    if (!triangles.vertexData.deviceAddress || !triangles.indexData.deviceAddress) {
        QEL_LOG_ERROR("Vulkan API", "A BLAS refused: its vertex or index buffer has no device address.");
        blas->allocator->make_delete(blas);
        return nullptr;
    }

    // In Vulkan's build range, primitiveOffset is a byte offset into the index data and
    // firstVertex is added to each index.
    blas->buildRange.primitiveCount = primitive_count;
    blas->buildRange.primitiveOffset = primitive_offset;
    blas->buildRange.firstVertex = first_vertex;
    blas->buildRange.transformOffset = 0;

    // The storage is sized for exactly primitive_count triangles.
    if (!prepare_build(blas, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, primitive_count, "BLAS BVH",
                       "Scratch Buffer")) {
        destroy_graphics_buffer(blas->storage);
        destroy_graphics_buffer(blas->scratch);
        blas->allocator->make_delete(blas);
        return nullptr;
    }
    return blas;
}

void destroy_blas(BLAS* blas) {
    if (!blas) return;
    VulkanDevice* device = blas->device;
    destroy_graphics_buffer(blas->scratch);
    // The structure is destroyed before the storage buffer that holds it.
    device->rt.vkDestroyAccelerationStructureKHR(device->device, blas->handle, allocation_callbacks());
    destroy_graphics_buffer(blas->storage);
    device->liveAccelerationStructures.fetch_sub(1);
    blas->allocator->make_delete(blas);
}

TLAS* create_tlas(VulkanDevice* device, uint32_t max_instances) {
    if (max_instances == 0) {
        QEL_ASSERT_MSG("Vulkan API: A TLAS needs room for at least one instance.");
        return nullptr;
    }
    TLAS* tlas = device->allocator->make_new<TLAS>(device->allocator);
    if (!tlas) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a TLAS record.");
        return nullptr;
    }
    tlas->device = device;
    // One CPU-side instance per slot; the count stays as made here.
    if (!tlas->instances.resize(max_instances)) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for %u TLAS instances.", max_instances);
        tlas->allocator->make_delete(tlas);
        return nullptr;
    }
    // Every slot starts zeroed, so an unset instance has a zero mask, which no ray matches, and a
    // BLAS reference of 0.
    std::memset(static_cast<void*>(tlas->instances.data()), 0, sizeof(TlasInstance) * max_instances);

    const uint64_t bytes = static_cast<uint64_t>(max_instances) * sizeof(TlasInstance);
    // upload_tlas_instances writes into the upload buffer; the GPU buffer is the one the build
    // reads through its device address.
    tlas->uploadBuffer = create_graphics_buffer(device, bytes, sizeof(TlasInstance), EGraphicsBufferType::Upload,
                                                EGraphicsBufferFlags::None, "Instance Buffer Upload");
    tlas->instanceBuffer = create_graphics_buffer(device, bytes, sizeof(TlasInstance), EGraphicsBufferType::GPU,
                                                  EGraphicsBufferFlags::ASInput, "Instance Buffer RT");
    // One cleanup for every failure after the record exists: it passes all four buffers to
    // destroy_graphics_buffer and then deletes the record.
    auto refuse = [tlas] {
        for (GraphicsBuffer* b : {tlas->storage, tlas->scratch, tlas->uploadBuffer, tlas->instanceBuffer})
            destroy_graphics_buffer(b);
        tlas->allocator->make_delete(tlas);
        return nullptr;
    };
    if (!tlas->uploadBuffer || !tlas->instanceBuffer) return refuse();

    VkAccelerationStructureGeometryKHR& geometry = tlas->geometry;
    geometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
    geometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    geometry.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    geometry.geometry.instances.arrayOfPointers = VK_FALSE;
    geometry.geometry.instances.data.deviceAddress = get_buffer_device_address(tlas->instanceBuffer);
    if (!geometry.geometry.instances.data.deviceAddress) return refuse();  // logged by the query

    // The build always spans all max_instances slots, set or not.
    tlas->buildRange.primitiveCount = max_instances;

    if (!prepare_build(tlas, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, max_instances, "TLAS",
                       "TLAS Scratch Buffer"))
        return refuse();
    return tlas;
}

void destroy_tlas(TLAS* tlas) {
    if (!tlas) return;
    VulkanDevice* device = tlas->device;
    device->rt.vkDestroyAccelerationStructureKHR(device->device, tlas->handle, allocation_callbacks());
    destroy_graphics_buffer(tlas->storage);
    destroy_graphics_buffer(tlas->scratch);
    destroy_graphics_buffer(tlas->uploadBuffer);
    destroy_graphics_buffer(tlas->instanceBuffer);
    device->liveAccelerationStructures.fetch_sub(1);
    tlas->allocator->make_delete(tlas);
}

void set_tlas_instance_blas(TLAS* tlas, uint32_t index, BLAS* blas, bool opaque) {
    if (!valid_instance(tlas, index)) return;
    TlasInstance& instance = tlas->instances[index];
    instance.instanceCustomIndex = 0;
    // Mask 0xFF lets every ray see the instance; custom index and binding-table offset stay 0.
    instance.mask = 0xFF;
    instance.instanceShaderBindingTableRecordOffset = 0;
    // A non-opaque instance hands its candidates to the ray query's loop,
    // which tests them against their materials.
    instance.flags = opaque ? VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR : VK_GEOMETRY_INSTANCE_FORCE_NO_OPAQUE_BIT_KHR;
    // A null BLAS leaves the reference 0.
    instance.accelerationStructureReference = blas ? get_blas_device_address(blas) : 0;
}

void set_tlas_instance_transform(TLAS* tlas, uint32_t index, const float4x4* transform) {
    if (!valid_instance(tlas, index) || !transform) return;
    // Row vectors times the matrix: the device's 3x4 rows are the matrix's
    // first three columns, translation from its last row.
    VkTransformMatrixKHR& out = tlas->instances[index].transform;
    // Example: the translation in transform->m[3][0..2] lands in out.matrix[0..2][3].
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < 4; ++c) out.matrix[r][c] = transform->m[c][r];
}

bool upload_tlas_instances(TLAS* tlas) {
    // The whole array is copied each time, set slots or not, to offset 0 of the upload buffer.
    const uint64_t bytes = static_cast<uint64_t>(tlas->instances.size()) * sizeof(TlasInstance);
    GraphicsBuffer* upload = tlas->uploadBuffer;
    void* mapped =
        upload && upload->memory ? map_device_memory(tlas->device->device, upload->memory, 0, bytes) : nullptr;
    if (!mapped) {
        QEL_ASSERT_MSG("Vulkan API: Failed to map memory.");
        return false;
    }
    std::memcpy(mapped, tlas->instances.data(), bytes);
    vkUnmapMemory(tlas->device->device, upload->memory);
    // Set only after a complete copy.
    tlas->uploaded = true;
    return true;
}

GraphicsBuffer* get_tlas_instance_buffer(TLAS* tlas) { return tlas->instanceBuffer; }

}  // namespace qel::vk_backend

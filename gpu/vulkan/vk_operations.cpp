// Fills the graphics table with the Vulkan operations. Slots left empty here
// get the table's log-and-fail operations (GraphicsAPI::set_backend).
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_video.h"
#include "gpu/vulkan/vk_window.h"

namespace qel::vk_backend {

// Builds the table in a fixed order: a reset, the slots named below, then the recording, window
// and video fillers. Each slot is a plain assignment, so a later filler that writes a slot already
// set here replaces it.
void fill_operations(GraphicsOperations& ops) {
    // Resetting to a value-initialised table first drops whatever an earlier fill left. A slot
    // this backend does not name stays empty rather than pointing at an old function.
    ops = GraphicsOperations{};
// Each use stores the address of the vk_backend function of the same name in the same-named slot.
// A slot and its function must therefore share one name, and a name missing on either side fails
// to compile.
#define QEL_VK_SLOT(name) ops.name = &vk_backend::name;
    QEL_VK_SLOT(enable_debug_layer)
    QEL_VK_SLOT(create_device)
    QEL_VK_SLOT(destroy_device)
    QEL_VK_SLOT(get_gpu_vendor)
    QEL_VK_SLOT(get_gpu_device_type)
    QEL_VK_SLOT(get_device_name)
    QEL_VK_SLOT(get_native_device)
    QEL_VK_SLOT(get_queue_count)
    QEL_VK_SLOT(has_device_features)
    QEL_VK_SLOT(get_missing_device_extensions)
    QEL_VK_SLOT(get_device_limits)
    QEL_VK_SLOT(get_gpu_memory_usage)
    QEL_VK_SLOT(get_buffer_memory_usage)
    QEL_VK_SLOT(get_texture_memory_usage)
    QEL_VK_SLOT(request_command_queue)
    QEL_VK_SLOT(create_graphics_buffer)
    QEL_VK_SLOT(destroy_graphics_buffer)
    QEL_VK_SLOT(set_buffer_data)
    QEL_VK_SLOT(map_buffer)
    QEL_VK_SLOT(unmap_buffer)
    QEL_VK_SLOT(export_buffer_memory_handle)
    QEL_VK_SLOT(get_buffer_allocation_size)
    QEL_VK_SLOT(get_buffer_memory_properties)
    QEL_VK_SLOT(flush_buffer)
    QEL_VK_SLOT(invalidate_buffer)
    QEL_VK_SLOT(create_constant_buffer)
    QEL_VK_SLOT(destroy_constant_buffer)
    QEL_VK_SLOT(set_constant_buffer_data)
    QEL_VK_SLOT(create_sampler)
    QEL_VK_SLOT(destroy_sampler)
    QEL_VK_SLOT(create_texture)
    QEL_VK_SLOT(destroy_texture)
    QEL_VK_SLOT(get_texture_size)
    QEL_VK_SLOT(create_render_texture)
    QEL_VK_SLOT(destroy_render_texture)
    QEL_VK_SLOT(get_render_texture_size)
    QEL_VK_SLOT(create_blas)
    QEL_VK_SLOT(destroy_blas)
    QEL_VK_SLOT(create_tlas)
    QEL_VK_SLOT(destroy_tlas)
    QEL_VK_SLOT(set_tlas_instance_blas)
    QEL_VK_SLOT(set_tlas_instance_transform)
    QEL_VK_SLOT(upload_tlas_instances)
    QEL_VK_SLOT(get_tlas_instance_buffer)
    QEL_VK_SLOT(create_time_query)
    QEL_VK_SLOT(destroy_time_query)
    QEL_VK_SLOT(read_time_query)
#undef QEL_VK_SLOT
    fill_recording_operations(ops);
    // Window, swap chain and ImGui overlay: vk_window_operations.cpp.
    fill_window_operations(ops);
    // H.264 encode: vk_video_operations.cpp.
    fill_video_operations(ops);
}

}  // namespace qel::vk_backend

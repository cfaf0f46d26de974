// Slots of the window, input, swap chain and ImGui overlay.
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_window.h"

namespace qel::vk_backend {

void fill_window_operations(GraphicsOperations& ops) {
// Each slot takes the address of the vk_backend function with the same name, so a slot added here
// needs a function of exactly that name in vk_backend; the macro is undefined after the list so it
// does not reach other code.
#define QEL_VK_SLOT(name) ops.name = &vk_backend::name;
    QEL_VK_SLOT(create_window)
    QEL_VK_SLOT(destroy_window)
    QEL_VK_SLOT(poll_window_events)
    QEL_VK_SLOT(set_cursor_visible)
    QEL_VK_SLOT(set_cursor_position)
    QEL_VK_SLOT(get_cursor_position)
    QEL_VK_SLOT(get_window_center)
    QEL_VK_SLOT(get_window_size)
    QEL_VK_SLOT(is_window_minimized)
    QEL_VK_SLOT(create_swap_chain)
    QEL_VK_SLOT(destroy_swap_chain)
    QEL_VK_SLOT(acquire_swap_chain_render_texture)
    QEL_VK_SLOT(create_imgui_instance)
    QEL_VK_SLOT(destroy_imgui_instance)
    QEL_VK_SLOT(imgui_new_frame)
    QEL_VK_SLOT(imgui_render)
    QEL_VK_SLOT(cmdb_render_imgui)
    QEL_VK_SLOT(imgui_reset_window)
    QEL_VK_SLOT(imgui_set_window)
#undef QEL_VK_SLOT
}

}  // namespace qel::vk_backend

/*
 * Owns the one process-wide graphics table and the mutex that serialises set_backend and
 * reset_backend. set_backend makes the allocator and the arena and lets the Vulkan backend fill
 * its slots. It then plugs each slot still empty with a stub that logs its own operation name.
 * reset_backend undoes all of this and zeroes every slot. The backend:: forwarders are generated
 * from the same operation list and call straight through gApi.operations without checking the
 * slot, and the slots are null whenever no backend is set.
 */
#include "gpu/graphics_api.h"

#include <cstring>
#include <mutex>

#include "core/arena_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gpu/vulkan/vk_backend.h"

namespace qel {

namespace {

GraphicsAPI gApi;
std::mutex gApiMutex;
// The byte capacity given to each new ArenaAllocator.
constexpr uint32_t kArenaCapacity = 0x100000;

// Indexed by slot number, because the operation list is expanded in slot order; each stub prints
// its entry.
const char* const kOperationNames[] = {
#define QEL_GRAPHICS_NAME(slot, R, name, params, args) #name,
    QEL_GRAPHICS_OPERATIONS(QEL_GRAPHICS_NAME)
#undef QEL_GRAPHICS_NAME
};

template <typename Signature>
struct Unavailable;

// Splits the signature into R and Args so each slot gets a stub with exactly its parameter list.
// Slot is a template argument, so each slot's instantiation knows its own name. R() yields null,
// zero, false or a zero-filled record such as int2 or DeviceLimits.
template <typename R, typename... Args>
struct Unavailable<R(Args...)> {
    template <uint32_t Slot>
    static R call(Args...) {
        QEL_LOG_ERROR("Graphics API", "The operation %s is not available.", kOperationNames[Slot]);
        return R();
    }
};

// Every slot the backend left empty gets its log-and-fail operation.
void fill_unavailable_operations(GraphicsOperations& ops) {
#define QEL_GRAPHICS_UNAVAILABLE(slot, R, name, params, args) \
    if (!ops.name) ops.name = &Unavailable<R params>::template call<slot>;
    QEL_GRAPHICS_OPERATIONS(QEL_GRAPHICS_UNAVAILABLE)
#undef QEL_GRAPHICS_UNAVAILABLE
}

}  // namespace

bool GraphicsAPI::set_backend(EGraphicsBackend backend) {
    std::lock_guard<std::mutex> lock(gApiMutex);
    if (gApi.backend != EGraphicsBackend::None) QEL_ASSERT_MSG("GraphicsAPI: The backend has already been set.");

    // A table set twice (or after a refused backend) would otherwise lose its first arena.
    if (gApi.arena && gApi.allocator) gApi.allocator->make_delete(gApi.arena);
    gApi.allocator = memory_globals::system_allocator();
    gApi.arena = gApi.allocator ? gApi.allocator->make_new<ArenaAllocator>(gApi.allocator, kArenaCapacity) : nullptr;

    // On a refused backend the arena has already been made while backend stays None; the next
    // set_backend frees that arena before it makes a new one.
    if (backend != EGraphicsBackend::Vulkan) {
        QEL_LOG_ERROR("Graphics API", "Unknown graphics API.");
        return false;
    }
    gApi.backend = EGraphicsBackend::Vulkan;
    // The allocation callbacks are installed before the slots are filled, and reset_backend
    // removes them only for Vulkan.
    vk_backend::install_allocation_callbacks();
    vk_backend::fill_operations(gApi.operations);
    // Runs after fill_operations, so only the slots the backend left null get stubs; a slot the
    // backend did fill is never overwritten.
    fill_unavailable_operations(gApi.operations);
    return true;
}

void GraphicsAPI::reset_backend() {
    std::lock_guard<std::mutex> lock(gApiMutex);
    if (gApi.backend == EGraphicsBackend::None) QEL_ASSERT_MSG("GraphicsAPI: The backend has not been set.");
    if (gApi.backend == EGraphicsBackend::Vulkan)
        vk_backend::remove_allocation_callbacks();
    else
        QEL_LOG_ERROR("Graphics API", "Unknown graphics API.");

    if (gApi.arena && gApi.allocator) gApi.allocator->make_delete(gApi.arena);
    gApi.backend = EGraphicsBackend::None;
    gApi.allocator = nullptr;
    gApi.arena = nullptr;
    // After this, get_slot answers null for every slot and each forwarder would call through a
    // null pointer.
    gApi.operations = GraphicsOperations{};
}

Allocator* GraphicsAPI::get_allocator() { return gApi.allocator; }

ArenaAllocator* GraphicsAPI::get_arena_allocator() { return gApi.arena; }

const GraphicsAPI& GraphicsAPI::get() { return gApi; }

void* GraphicsAPI::get_slot(uint32_t slot) {
    if (slot >= kGraphicsOperationCount) return nullptr;
    void* slots[kGraphicsOperationCount];
    // Copying the struct as a pointer array depends on the static_assert in the header: exactly
    // one pointer per slot, in slot order, with no padding.
    std::memcpy(slots, &gApi.operations, sizeof(slots));
    return slots[slot];
}

void* GraphicsAPI::unavailable_operation(uint32_t slot) {
    // The array is rebuilt on each call; comparing the result with get_slot tells whether the
    // backend left that slot to a stub.
    void* operations[kGraphicsOperationCount] = {};
#define QEL_GRAPHICS_UNAVAILABLE(index, R, name, params, args) \
    operations[index] = reinterpret_cast<void*>(&Unavailable<R params>::template call<index>);
    QEL_GRAPHICS_OPERATIONS(QEL_GRAPHICS_UNAVAILABLE)
#undef QEL_GRAPHICS_UNAVAILABLE
    return slot < kGraphicsOperationCount ? operations[slot] : nullptr;
}

namespace backend {
// Each forwarder passes its arguments unchanged through the slot of the same name.
#define QEL_GRAPHICS_FORWARD(slot, R, name, params, args) \
    R name params { return gApi.operations.name args; }
QEL_GRAPHICS_OPERATIONS(QEL_GRAPHICS_FORWARD)
#undef QEL_GRAPHICS_FORWARD
}  // namespace backend

}  // namespace qel

// An open-addressed table of the driver's live blocks, linear probing with
// backward-shift removal. Its storage comes from the table allocator and goes
// back to it when the driver holds nothing (after the device is gone), so a
// device's life leaves nothing behind.
#include "gpu/vulkan/vk_driver_blocks.h"

#include <mutex>

#include "core/allocator.h"
#include "core/heap_faults.h"
#include "gpu/graphics_api.h"

namespace qel::vk_backend {

namespace {

struct Slot {
    uintptr_t key;  // 0: empty
    DriverBlock block;
};

std::mutex gMutex;
Slot* gSlots = nullptr;
Allocator* gStorage = nullptr;
uint32_t gCapacity = 0;  // a power of two, or 0
uint32_t gCount = 0;
thread_local uint32_t tTableRequests = 0;

uint32_t home(uintptr_t key, uint32_t mask) {
    uint64_t h = static_cast<uint64_t>(key) >> 4;
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 32) & mask;
}

void place(Slot* slots, uint32_t capacity, const Slot& slot) {
    uint32_t i = home(slot.key, capacity - 1);
    while (slots[i].key) i = (i + 1) & (capacity - 1);
    slots[i] = slot;
}

void release_storage() {
    if (gSlots && gStorage) gStorage->deallocate(gSlots);
    gSlots = nullptr;
    gStorage = nullptr;
    gCapacity = 0;
}

// Keeps the load at most one half.
bool room_for_one_more() {
    if (gCapacity && (gCount + 1) * 2 <= gCapacity) return true;
    Allocator* storage = gStorage ? gStorage : GraphicsAPI::get_allocator();
    if (!storage) return false;
    const uint32_t capacity = gCapacity ? gCapacity * 2 : 256;
    if (capacity < gCapacity) return false;
    // The table's memory serves the driver: it is counted and failed with the driver's.
    const heap_faults::Exemption driverMemory;
    ++tTableRequests;
    Slot* slots = static_cast<Slot*>(storage->allocate(uint64_t(capacity) * sizeof(Slot), alignof(Slot)));
    if (!slots) return false;
    for (uint32_t i = 0; i < capacity; ++i) slots[i] = Slot{};
    for (uint32_t i = 0; i < gCapacity; ++i)
        if (gSlots[i].key) place(slots, capacity, gSlots[i]);
    if (gSlots) gStorage->deallocate(gSlots);
    gSlots = slots;
    gStorage = storage;
    gCapacity = capacity;
    return true;
}

}  // namespace

bool add_driver_block(void* memory, const DriverBlock& block) {
    if (!memory) return false;
    std::lock_guard<std::mutex> lock(gMutex);
    if (!room_for_one_more()) return false;
    place(gSlots, gCapacity, Slot{reinterpret_cast<uintptr_t>(memory), block});
    ++gCount;
    return true;
}

// The slot holding `memory`, or gCapacity when none does. Called locked.
uint32_t slot_of(void* memory) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(memory);
    if (!key || !gCapacity) return gCapacity;
    const uint32_t mask = gCapacity - 1;
    uint32_t i = home(key, mask);
    while (gSlots[i].key != key) {
        if (!gSlots[i].key) return gCapacity;
        i = (i + 1) & mask;
    }
    return i;
}

bool find_driver_block(void* memory, DriverBlock* out) {
    std::lock_guard<std::mutex> lock(gMutex);
    const uint32_t i = slot_of(memory);
    if (i == gCapacity) return false;
    if (out) *out = gSlots[i].block;
    return true;
}

bool take_driver_block(void* memory, DriverBlock* out) {
    std::lock_guard<std::mutex> lock(gMutex);
    const uint32_t i = slot_of(memory);
    if (i == gCapacity) return false;
    const uint32_t mask = gCapacity - 1;
    if (out) *out = gSlots[i].block;
    // Backward shift: later members of the run move up unless they would pass their home.
    uint32_t hole = i;
    for (uint32_t j = (i + 1) & mask; gSlots[j].key; j = (j + 1) & mask) {
        const uint32_t want = home(gSlots[j].key, mask);
        const bool stays = hole <= j ? (want > hole && want <= j) : (want > hole || want <= j);
        if (stays) continue;
        gSlots[hole] = gSlots[j];
        hole = j;
    }
    gSlots[hole] = Slot{};
    if (--gCount == 0) release_storage();
    return true;
}

uint32_t reclaim_driver_blocks(uint64_t* bytes) {
    std::lock_guard<std::mutex> lock(gMutex);
    const uint32_t count = gCount;
    uint64_t total = 0;
    for (uint32_t i = 0; i < gCapacity; ++i) {
        Slot& slot = gSlots[i];
        if (!slot.key) continue;
        void* memory = reinterpret_cast<void*>(slot.key);
        total += slot.block.size;
        slot.block.allocator->deallocate(memory);
        slot = Slot{};
    }
    gCount = 0;
    release_storage();
    if (bytes) *bytes = total;
    return count;
}

uint32_t driver_block_count() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCount;
}

uint32_t driver_block_table_requests() { return tTableRequests; }

}  // namespace qel::vk_backend

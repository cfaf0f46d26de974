#pragma once
// Prioritised callback lists, one per injection point of their owner. The owner
// invokes a point's callbacks in list order until one of them fails.
#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"

namespace qel {

// The renderer's injection points.
enum EInjectionPoint : uint32_t {
    InjectionPoint_Init = 0,
    InjectionPoint_Shutdown = 1,
    InjectionPoint_Resize = 2,
    InjectionPoint_SceneLoaded = 3,
    InjectionPoint_SceneUnloaded = 4,
    InjectionPoint_Update = 5,
    InjectionPoint_PreRender = 6,
    InjectionPoint_PostRender = 7,
    InjectionPoint_Count = 8,
};

using CallbackFunction = bool (*)(uint64_t a, uint64_t b, void* user);

struct CallbackEntry {
    CallbackFunction function = nullptr;
    void* user = nullptr;
    // Higher runs first.
    uint8_t priority = 255;
};

struct CallbackList {
    explicit CallbackList(Allocator* allocator) : entries(allocator) {}

    // False when the list could not grow.
    [[nodiscard]] bool add(const CallbackEntry& entry) { return entries.push_back(entry); }
    // Calls each callback in order while all so far returned true; true when the
    // list is empty.
    bool invoke(uint64_t a, uint64_t b) const;
    // Higher priorities first. Up to 32 entries keep the order of equal
    // priorities; longer lists do not promise it.
    void sort();

    Vector<CallbackEntry> entries;
};

struct CallbackSystem {
    // One list per injection point, `point_count` of them.
    CallbackSystem(Allocator* allocator, uint32_t point_count) : lists(allocator, point_count) {}

    // A point outside the lists is reported and nothing is added; false then and
    // when the list could not grow.
    [[nodiscard]] bool add(uint32_t point, const CallbackEntry& entry);
    // A point outside the lists is reported and gives false: nothing ran.
    bool invoke(uint32_t point, uint64_t a, uint64_t b) const;
    void sort();

    Vector<CallbackList> lists;
};

}  // namespace qel

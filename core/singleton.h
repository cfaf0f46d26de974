#pragma once
// Singleton<T>: one process instance of T per module, made on an allocator.
//
// create() constructs T with the allocator (and any further arguments) and runs
// the type's creation hook; destroy() runs its shutdown hook and destructor and
// gives the storage back to the allocator it came from. The hooks are the two
// functions of SingletonHooks<T>, which a type specialises when it has any.
#include <new>
#include <utility>

#include "core/allocator.h"
#include "core/log.h"

namespace qel {

template <typename T>
struct SingletonHooks {
    static bool on_create(T&) { return true; }
    static void on_destroy(T&) {}
};

template <typename T>
class Singleton {
public:
    // A second create reports itself and replaces the pointer; the old object is
    // left alive (and shows up in the leak check).
    template <typename... Args>
    static bool create(Allocator* allocator, Args&&... args) {
        if (sInstance) QEL_ASSERT_MSG("Singleton already initialized.");
        if (!allocator) {
            QEL_ASSERT(allocator != nullptr);
            return false;
        }
        void* p = allocator->allocate(sizeof(T), alignof(T) > 8 ? alignof(T) : 8u);
        if (!p) return false;
        T* object = ::new (p) T(allocator, std::forward<Args>(args)...);
        sInstance = object;
        sAllocator = allocator;
        return SingletonHooks<T>::on_create(*object);
    }

    static T* get() {
        if (!sInstance) QEL_ASSERT_MSG("Singleton not initialized.");
        return sInstance;
    }

    // Whether the instance exists, without the assertion of get().
    static bool exists() { return sInstance != nullptr; }

    static void destroy() {
        if (!sInstance) {
            QEL_ASSERT_MSG("Singleton not initialized.");
            return;
        }
        T* object = sInstance;
        SingletonHooks<T>::on_destroy(*object);
        object->~T();
        sAllocator->deallocate(object);
        sInstance = nullptr;
        sAllocator = nullptr;
    }

private:
    static inline T* sInstance = nullptr;
    static inline Allocator* sAllocator = nullptr;
};

}  // namespace qel

#pragma once
// The allocator interface every owning object keeps and frees through.
#include <cstdint>
#include <new>
#include <utility>

namespace qel {

class Allocator {
public:
    virtual ~Allocator() = default;
    virtual void* allocate(uint64_t size, uint32_t alignment) = 0;
    virtual void* reallocate(void* pointer, uint64_t size, uint32_t alignment) = 0;
    virtual void deallocate(void* pointer) = 0;
    virtual uint64_t allocation_size(void* pointer) = 0;

    // Objects are made with alignment 8 and destroyed with their plain destructor.
    template <typename T, typename... Args>
    T* make_new(Args&&... args) {
        void* p = allocate(sizeof(T), alignof(T) > 8 ? alignof(T) : 8);
        if (!p) return nullptr;
        return new (p) T(std::forward<Args>(args)...);
    }

    template <typename T>
    void make_delete(T* object) {
        if (!object) return;
        object->~T();
        deallocate(const_cast<void*>(static_cast<const void*>(object)));
    }
};

}  // namespace qel

#pragma once
// Vector, the engine's growable array.
//
// Element kinds:
//  - Constructed elements (default): added elements are value-initialised; an
//    element type that takes an allocator (a nested Vector, a String, or a record
//    with a constructor from `Allocator*` or `Allocator&`) is constructed with the
//    containing Vector's allocator instead. Removed elements are destroyed.
//  - Raw elements: added elements are left unset, removed ones are not destroyed.
//    A type is raw when `IsRawVectorElement<T>` is true (specialised for `char`,
//    the characters of a String) or when the Vector is made as `Vector<T, true>`
//    (`RawVector<T>`), as the scratch allocators' byte buffers and the bitmap
//    allocator's mask words are. Importers mark their own raw records (StlTriangle)
//    by specialising `IsRawVectorElement`.
// Relocation is always a byte copy; no element is moved by a constructor.
// Growth that the allocator cannot serve leaves the contents as they were: the
// growing calls return false (logged once per call) and the caller decides. They
// are [[nodiscard]], so a caller that drops the answer does not build; shrinking
// cannot fail and has its own calls without a result (`shrink`, `clear`).
// A failed bound check hands out a scratch element, never memory past the block.
#include <concepts>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/allocator.h"
#include "core/log.h"

namespace qel {

template <typename T>
struct IsRawVectorElement : std::false_type {};
template <>
struct IsRawVectorElement<char> : std::true_type {};

// Whether an element (or a HashMap key or value) is created with its container's
// allocator. Aggregates that can be default-constructed are value-initialised.
template <typename T>
inline constexpr bool kTakesAllocatorPtr =
    std::is_class_v<T> && (!std::is_aggregate_v<T> || !std::is_default_constructible_v<T>) &&
    std::is_constructible_v<T, Allocator*>;
template <typename T>
inline constexpr bool kTakesAllocatorRef =
    !kTakesAllocatorPtr<T> && std::is_class_v<T> &&
    (!std::is_aggregate_v<T> || !std::is_default_constructible_v<T>) && std::is_constructible_v<T, Allocator&>;

// Constructs the element at `where` in its default state.
template <typename T>
inline T* construct_element(void* where, Allocator* allocator) {
    if constexpr (kTakesAllocatorPtr<T>) {
        return ::new (where) T(allocator);
    } else if constexpr (kTakesAllocatorRef<T>) {
        return ::new (where) T(*allocator);
    } else {
        return ::new (where) T();
    }
}

// Copies one element into another, through a checked `assign` where the type
// has one (nested lists, Strings); false when that copy could not get its storage.
template <typename T>
inline bool copy_element(T& to, const T& from) {
    if constexpr (requires { { to.assign(from) } -> std::same_as<bool>; }) {
        return to.assign(from);
    } else {
        to = from;
        return true;
    }
}

template <typename T>
inline void destroy_element(T* element) {
    if constexpr (!std::is_trivially_destructible_v<T>) element->~T();
}

template <typename T, bool kRaw = IsRawVectorElement<T>::value>
class Vector {
public:
    using value_type = T;
    static constexpr bool kRawElements = kRaw;

    explicit Vector(Allocator* allocator) : mAllocator(allocator) {}
    explicit Vector(Allocator& allocator) : mAllocator(&allocator) {}

    // A list that cannot get its block is left empty: callers check size().
    Vector(Allocator* allocator, uint32_t count) : mAllocator(allocator) {
        if (count == 0) return;
        if (!set_capacity(count > 10u ? count : 10u)) return;
        if constexpr (kRaw) {
            mSize = count;
        } else {
            while (mSize < count) {
                construct_element<T>(mData + mSize, mAllocator);
                ++mSize;
            }
        }
    }
    Vector(Allocator& allocator, uint32_t count) : Vector(&allocator, count) {}

    // A copy that cannot get its block is left empty.
    Vector(const Vector& other) : mAllocator(other.mAllocator) {
        if (!set_capacity(other.mSize)) return;
        if constexpr (kRaw) {
            if (other.mSize) std::memcpy(static_cast<void*>(mData), other.mData, byte_size(other.mSize));
            mSize = other.mSize;
        } else {
            for (uint32_t i = 0; i < other.mSize; ++i) {
                T* e = construct_element<T>(mData + i, mAllocator);
                mSize = i + 1;
                if (!copy_element(*e, other.mData[i])) {
                    deallocate();
                    return;
                }
            }
        }
        mSize = other.mSize;
    }

    // Takes the other's block; the other is left empty on its own allocator.
    Vector(Vector&& other) noexcept
        : mAllocator(other.mAllocator), mSize(other.mSize), mCapacity(other.mCapacity), mData(other.mData) {
        other.mSize = 0;
        other.mCapacity = 0;
        other.mData = nullptr;
    }

    // Copies the elements; keeps its own allocator. False when the storage (or
    // an element's own) could not grow: the list is then not a copy.
    [[nodiscard]] bool assign(const Vector& other) {
        if (this == &other) return true;
        if (!resize(other.mSize)) return false;
        if constexpr (kRaw) {
            if (other.mSize) std::memcpy(static_cast<void*>(mData), other.mData, byte_size(other.mSize));
        } else {
            for (uint32_t i = 0; i < other.mSize; ++i)
                if (!copy_element(mData[i], other.mData[i])) return false;
        }
        return true;
    }
    // Assignment that cannot report: records whose copy may fail copy through
    // assign() instead.
    Vector& operator=(const Vector& other) {
        if (!assign(other)) QEL_ASSERT_MSG("Assertion failed: %s", "the copied list could not grow");
        return *this;
    }

    ~Vector() { deallocate(); }

    // ---- element access -------------------------------------------------
    T& operator[](uint32_t i) {
        if (i >= mSize) {
            QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
            return scratch_element();
        }
        return mData[i];
    }
    const T& operator[](uint32_t i) const {
        if (i >= mSize) {
            QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
            return scratch_element();
        }
        return mData[i];
    }
    T& back() {
        if (mSize == 0) {
            QEL_ASSERT_MSG("Assertion failed: %s", "mSize > 0");
            return scratch_element();
        }
        return mData[mSize - 1];
    }
    const T& back() const {
        if (mSize == 0) {
            QEL_ASSERT_MSG("Assertion failed: %s", "mSize > 0");
            return scratch_element();
        }
        return mData[mSize - 1];
    }

    T* begin() { return mData; }
    T* end() { return mData + mSize; }
    const T* begin() const { return mData; }
    const T* end() const { return mData + mSize; }
    T* data() { return mData; }
    const T* data() const { return mData; }
    uint32_t size() const { return mSize; }
    uint32_t capacity() const { return mCapacity; }
    bool empty() const { return mSize == 0; }
    Allocator& allocator() const { return *mAllocator; }

    // ---- changing the contents -----------------------------------------
    // False, with nothing appended, when the storage could not grow.
    [[nodiscard]] bool push_back(const T& value) {
        if (mSize + 1u > mCapacity) {
            if (mSize == 0xFFFFFFFFu) return false;
            // The value may live inside this Vector: find it again after the move.
            const T* base = mData;
            const bool inside = base && &value >= base && &value < base + mSize;
            const uint32_t index = inside ? static_cast<uint32_t>(&value - base) : 0u;
            if (!apply_growth(0)) return false;
            const T& v = inside ? mData[index] : value;
            return push_back_unchecked(v);
        }
        return push_back_unchecked(value);
    }

    // The new last element in its default state; null, with nothing appended,
    // when the storage could not grow.
    [[nodiscard]] T* emplace_back() {
        if (mSize == 0xFFFFFFFFu || !resize(mSize + 1u)) return nullptr;
        return &back();
    }

    T* erase(T* position) {
        if (position < mData || position >= mData + mSize) {
            QEL_ASSERT_MSG("Trying to remove outside vector.");
            return position;  // refuse the change: nothing lies there
        }
        const size_t after = static_cast<size_t>(mData + mSize - position - 1);
        if (after) std::memmove(static_cast<void*>(position), position + 1, after * sizeof(T));
        --mSize;
        return position;
    }

    // False, with the size unchanged, when the storage could not grow.
    [[nodiscard]] bool resize(uint32_t n) {
        if (mCapacity < n && !apply_growth(n)) return false;
        if constexpr (kRaw) {
            mSize = n;
        } else if constexpr (std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T> &&
                             !kTakesAllocatorPtr<T> && !kTakesAllocatorRef<T>) {
            // Value-initialised plain elements are zero bytes: one fill (a texture's
            // bytes filled one by one cost more than decoding them).
            if (n > mSize) std::memset(static_cast<void*>(mData + mSize), 0, byte_size(n - mSize));
            mSize = n;
        } else {
            while (mSize < n) {
                construct_element<T>(mData + mSize, mAllocator);
                ++mSize;
            }
            while (mSize > n) {
                --mSize;
                destroy_element(mData + mSize);
            }
        }
        return true;
    }

    // Keeps the first n elements (n <= size); the block stays. Cannot fail.
    void shrink(uint32_t n) {
        if (n > mSize) {
            QEL_ASSERT_MSG("Assertion failed: %s", "n <= mSize");
            return;
        }
        shrink_unchecked(n);
    }
    // Removes every element; the block stays.
    void clear() { shrink_unchecked(0); }

    // ---- managing the storage ------------------------------------------
    [[nodiscard]] bool reserve(uint32_t n) { return n <= mCapacity || apply_growth(n); }

    // Always reallocates, by the growth rule.
    [[nodiscard]] bool grow(uint32_t n = 0) { return apply_growth(n); }

    [[nodiscard]] bool set_capacity(uint32_t n) {
        if (n == mCapacity) return true;
        T* block = nullptr;
        if (n > 0) {
            block = static_cast<T*>(mAllocator->allocate(byte_size(n), kAlignment));
            if (!block) {
                QEL_LOG_ERROR("Vector", "Out of memory: no block of %llu bytes for %u elements.",
                              static_cast<unsigned long long>(byte_size(n)), n);
                return false;
            }
        }
        if (n < mSize) shrink_unchecked(n);
        if (block && mData && mSize) std::memcpy(static_cast<void*>(block), mData, byte_size(mSize));
        mAllocator->deallocate(mData);
        mData = block;
        mCapacity = n;
        return true;
    }

    void deallocate() {
        if (mCapacity == 0) return;
        if (mSize > 0) shrink_unchecked(0);
        mAllocator->deallocate(mData);
        mData = nullptr;
        mCapacity = 0;
    }

    // Growth rule: 2 x capacity + 10 (capped at 0xFFFFFFFF), or n when that is larger.
    static uint32_t grown_capacity(uint32_t capacity, uint32_t n) {
        const uint64_t doubled = 2ull * capacity + 10ull;
        if (doubled < n) return n;
        return doubled > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(doubled);
    }

    Allocator* mAllocator;
    uint32_t mSize = 0;
    uint32_t mCapacity = 0;
    T* mData = nullptr;

private:
    // Blocks are requested with alignment 8; over-aligned element types (16-byte
    // SIMD values) get their own alignment so that they are never misaligned.
    static constexpr uint32_t kAlignment = alignof(T) > 8 ? static_cast<uint32_t>(alignof(T)) : 8u;

    static uint64_t byte_size(uint32_t n) { return static_cast<uint64_t>(n) * sizeof(T); }

    bool apply_growth(uint32_t n) { return set_capacity(grown_capacity(mCapacity, n)); }

    void shrink_unchecked(uint32_t n) {
        if constexpr (kRaw) {
            mSize = n;
        } else {
            while (mSize > n) {
                --mSize;
                destroy_element(mData + mSize);
            }
        }
    }

    // What a failed bound check returns: one element per type, made on the first
    // failure and kept for the process; nothing a caller relies on.
    T& scratch_element() const {
        alignas(T) static unsigned char storage[sizeof(T)];
        static T* sink = construct_element<T>(storage, mAllocator);
        return *sink;
    }

    bool push_back_unchecked(const T& value) {
        if constexpr (kRaw) {
            std::memcpy(static_cast<void*>(mData + mSize), &value, sizeof(T));
        } else {
            T* e = construct_element<T>(mData + mSize, mAllocator);
            if (!copy_element(*e, value)) {
                destroy_element(e);
                return false;
            }
        }
        ++mSize;
        return true;
    }
};

template <typename T>
using RawVector = Vector<T, true>;

}  // namespace qel

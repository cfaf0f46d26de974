#pragma once
// Typed reads and writes of plain values and byte-copyable arrays over a byte
// block, in four forms: bound-checked into or out of a fixed BinaryBuffer,
// appended to a growable byte array, and read from a raw cursor. An array is an
// unsigned 32-bit count followed by its elements. A failed bound check logs its
// text and the access is not made; the checked forms then return false, except
// for an empty array ending exactly at the end of the buffer, where nothing is
// accessed. Forms that grow a Vector return false when it could not grow.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/log.h"
#include "core/vector.h"

namespace qel {

struct BinaryBuffer {
    uint32_t size = 0;
    uint8_t* data = nullptr;
};

namespace binary_buffer {

// An empty array that ends exactly at the end of the buffer fails the element
// check's "offset < mBuff.size" although nothing is accessed. The texture form
// runs the check and logs it there, as texture caches always have; a sparse-grid
// file without cells ends that way and is valid, so its form skips the check for
// an empty array.
enum class EmptyArray : uint8_t { Checked, Skipped };

template <typename T>
bool write_value(BinaryBuffer& mBuff, uint32_t& offset, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!(offset < mBuff.size && sizeof(T) <= (mBuff.size - offset))) {
        QEL_ASSERT_MSG("Assertion failed: %s", "offset < mBuff.size && sizeof(T) <= (mBuff.size - offset)");
        return false;
    }
    std::memcpy(mBuff.data + offset, &value, sizeof(T));
    offset += sizeof(T);
    return true;
}

template <typename T>
bool read_value(const BinaryBuffer& mBuff, uint32_t& offset, T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!(offset < mBuff.size && sizeof(T) <= (mBuff.size - offset))) {
        QEL_ASSERT_MSG("Assertion failed: %s", "offset < mBuff.size && sizeof(T) <= (mBuff.size - offset)");
        return false;
    }
    std::memcpy(&value, mBuff.data + offset, sizeof(T));
    offset += sizeof(T);
    return true;
}

template <typename T, bool kRaw>
bool write_vector(BinaryBuffer& mBuff, uint32_t& offset, const Vector<T, kRaw>& vec, EmptyArray empty) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!(offset < mBuff.size && sizeof(uint32_t) <= (mBuff.size - offset))) {
        QEL_ASSERT_MSG("Assertion failed: %s", "offset < mBuff.size && sizeof(uint32_t) <= (mBuff.size - offset)");
        return false;
    }
    const uint32_t vecSize = vec.size();
    if (!write_value(mBuff, offset, vecSize)) return false;
    if (vecSize == 0 && empty == EmptyArray::Skipped) return true;
    if (!(offset < mBuff.size && (uint64_t(sizeof(T)) * vecSize) <= (mBuff.size - offset))) {
        QEL_ASSERT_MSG("Assertion failed: %s", "offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset)");
        return vecSize == 0;  // an empty array at the very end has nothing to access
    }
    if (vecSize) std::memcpy(mBuff.data + offset, vec.data(), sizeof(T) * vecSize);
    offset += static_cast<uint32_t>(sizeof(T) * vecSize);
    return true;
}

// The target is resized to the stored count only when the elements are there.
// When it cannot grow, false with `*outOfMemory` set (when given) and the
// target unchanged.
template <typename T, bool kRaw>
bool read_vector(const BinaryBuffer& mBuff, uint32_t& offset, Vector<T, kRaw>& vec, EmptyArray empty,
                 bool* outOfMemory = nullptr) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!(offset < mBuff.size && sizeof(uint32_t) <= (mBuff.size - offset))) {
        QEL_ASSERT_MSG("Assertion failed: %s", "offset < mBuff.size && sizeof(uint32_t) <= (mBuff.size - offset)");
        return false;
    }
    uint32_t vecSize = 0;
    if (!read_value(mBuff, offset, vecSize)) return false;
    if (vecSize == 0 && empty == EmptyArray::Skipped) {
        vec.clear();
        return true;
    }
    if (!(offset < mBuff.size && (uint64_t(sizeof(T)) * vecSize) <= (mBuff.size - offset))) {
        QEL_ASSERT_MSG("Assertion failed: %s", "offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset)");
        return vecSize == 0;  // an empty array at the very end has nothing to access
    }
    if (!vec.resize(vecSize)) {
        if (outOfMemory) *outOfMemory = true;
        return false;
    }
    if (vecSize) std::memcpy(static_cast<void*>(vec.data()), mBuff.data + offset, sizeof(T) * vecSize);
    offset += static_cast<uint32_t>(sizeof(T) * vecSize);
    return true;
}

// False, with `out` unchanged, when it could not grow.
template <typename T, bool kRawOut>
[[nodiscard]] bool append_value(Vector<uint8_t, kRawOut>& out, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const uint32_t at = out.size();
    if (uint64_t(at) + sizeof(T) > 0xFFFFFFFFull || !out.resize(at + static_cast<uint32_t>(sizeof(T)))) return false;
    std::memcpy(out.data() + at, &value, sizeof(T));
    return true;
}

// False, with `out` unchanged, when it could not grow.
template <typename T, bool kRaw, bool kRawOut>
[[nodiscard]] bool append_vector(Vector<uint8_t, kRawOut>& out, const Vector<T, kRaw>& vec) {
    static_assert(std::is_trivially_copyable_v<T>);
    const uint32_t start = out.size();
    if (!append_value(out, vec.size())) return false;
    const uint32_t at = out.size();
    const uint64_t bytes = uint64_t(sizeof(T)) * vec.size();
    // A sum past 32 bits would wrap to a smaller block than the copy needs.
    if (at + bytes > 0xFFFFFFFFull || !out.resize(static_cast<uint32_t>(at + bytes))) {
        out.shrink(start);
        return false;
    }
    if (bytes) std::memcpy(out.data() + at, vec.data(), static_cast<size_t>(bytes));
    return true;
}

template <typename T>
void read_value(const uint8_t*& cursor, T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(&value, cursor, sizeof(T));
    cursor += sizeof(T);
}

// False, with the target unchanged and the cursor past the count only, when the
// target could not grow.
template <typename T, bool kRaw>
[[nodiscard]] bool read_vector(const uint8_t*& cursor, Vector<T, kRaw>& vec) {
    uint32_t vecSize = 0;
    read_value(cursor, vecSize);
    if (!vec.resize(vecSize)) return false;
    if (vecSize) std::memcpy(static_cast<void*>(vec.data()), cursor, sizeof(T) * vecSize);
    cursor += sizeof(T) * vecSize;
    return true;
}

}  // namespace binary_buffer
}  // namespace qel

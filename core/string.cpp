/*
 * String keeps its characters in a vector of char whose size counts the terminating zero, so an
 * empty String has size 0 and no terminator, while "ab" has size 3. The constructors and assign
 * methods copy text in, append joins text to the end, and resize sets a length and returns a
 * pointer to its end. Text that lies inside the String's own buffer is handled by recording its
 * offset before the buffer can move.
 */
#include "core/string.h"

#include <cstring>

namespace qel {

String::String(Allocator* allocator, const char* text) : mAllocator(allocator), mChars(allocator) {
    if (!text || text[0] == '\0') return;
    const uint32_t n = static_cast<uint32_t>(std::strlen(text)) + 1u;
    // When reserve fails, the String stays empty, since a constructor cannot report the failure.
    if (!mChars.reserve(n)) return;  // at least 10 by the growth rule
    mChars.mSize = n;
    std::memcpy(mChars.mData, text, n);
}

String::String(Allocator* allocator, const char* text, uint32_t length) : mAllocator(allocator), mChars(allocator) {
    if (length == 0) return;
    if (!mChars.reserve(length + 1u)) return;
    mChars.mSize = length + 1u;
    std::memcpy(mChars.mData, text, length);
    // The terminator is written separately because the text need not end with a zero at length.
    mChars.mData[length] = '\0';
}

String::String(const String& other) : mAllocator(other.mAllocator), mChars(other.mChars.mAllocator) {
    const uint32_t n = other.mChars.mSize;
    // An empty source leaves this String at size 0 and copies nothing.
    if (n == 0) return;
    if (!mChars.set_capacity(n)) return;
    std::memcpy(mChars.mData, other.mChars.mData, n);
    mChars.mSize = n;
}

String::~String() { mChars.deallocate(); }

bool String::assign(const char* text) {
    if (!text || text[0] == '\0') {
        // Empty or null text keeps the buffer and only sets the size to 0.
        mChars.mSize = 0;
        return true;
    }
    const uint32_t n = static_cast<uint32_t>(std::strlen(text)) + 1u;
    // A text that lies inside this String always fits, so it never moves here.
    if (!mChars.reserve(n)) return false;
    mChars.mSize = n;
    std::memmove(mChars.mData, text, n);
    return true;
}

bool String::assign(const String& other) {
    if (this == &other) return true;
    const uint32_t n = other.mChars.mSize;
    if (!mChars.reserve(n)) return false;
    mChars.mSize = n;
    if (n) std::memcpy(mChars.mData, other.mChars.mData, n);
    return true;
}

bool String::assign(const char* text, uint32_t length) {
    if (length == 0) {
        mChars.mSize = 0;
        return true;
    }
    // The text may lie inside this String: it moves only when the block grows.
    const char* base = mChars.mData;
    // Only the capacity range is tested; e.g. text at offset 4 of the buffer is found again at
    // mData + 4 after reserve moves the block.
    const bool inside = base && text >= base && text < base + mChars.mCapacity;
    const size_t offset = inside ? static_cast<size_t>(text - base) : 0u;
    if (!mChars.reserve(length + 1u)) return false;
    if (inside) text = mChars.mData + offset;
    std::memmove(mChars.mData, text, length);
    mChars.mData[length] = '\0';
    mChars.mSize = length + 1u;
    return true;
}

bool String::append(const char* text) {
    const uint32_t a = text ? static_cast<uint32_t>(std::strlen(text)) : 0u;
    const uint32_t n = mChars.mSize;
    // Appending a part of this String: the block may move while it grows.
    const char* base = mChars.mData;
    const bool inside = text && base && text >= base && text < base + mChars.mCapacity;
    const size_t offset = inside ? static_cast<size_t>(text - base) : 0u;

    // New content length is the old length n - 1 plus a; e.g. "ab" (n 3) plus "cd" gives b = 4 and
    // a size of 5.
    const uint32_t b = n > 0 ? n + a - 1u : a;
    if (!mChars.resize(b + 1u)) return false;
    if (inside) text = mChars.mData + offset;
    if (n == 0) mChars.mData[0] = '\0';
    mChars.mData[b] = '\0';
    if (a) {
        // strlen finds where the old text ends; the writes above make sure a terminator exists at
        // position 0 for an empty String and at b.
        const size_t at = std::strlen(mChars.mData);
        std::memmove(mChars.mData + at, text, a + 1u);  // terminator included
    }
    return true;
}

char* String::resize(uint32_t length) {
    // A String that was empty had no terminator, so position 0 is set to keep the text empty. The
    // new length is then closed with a zero, and callers copy into the space before the returned
    // end pointer.
    const bool wasEmpty = mChars.mSize == 0;
    if (!mChars.resize(length + 1u)) return nullptr;
    if (wasEmpty) mChars.mData[0] = '\0';
    mChars.mData[length] = '\0';
    return mChars.mData + length;
}

}  // namespace qel

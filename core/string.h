#pragma once
// String: an owned, growable, NUL-terminated text on an allocator. The bytes are
// kept unchanged in a Vector of characters, terminator included.
#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"

namespace qel {

class String {
public:
    explicit String(Allocator* allocator) : mAllocator(allocator), mChars(allocator) {}
    String(Allocator* allocator, const char* text);
    // Copies exactly `length` bytes (inner NULs included) and adds a NUL.
    String(Allocator* allocator, const char* text, uint32_t length);
    // The copy's block holds exactly the source's bytes.
    String(const String& other);
    ~String();

    // Keeps this String's allocator; reuses the block when it is large enough.
    String& operator=(const String& other) {
        assign(other);
        return *this;
    }

    // A null or empty text empties the String but keeps its block.
    void assign(const char* text);
    void assign(const String& other);
    // A null text appends nothing; the result always carries a terminator.
    void append(const char* text);
    // Sets the length and returns the terminator; new characters are left for the
    // caller to write (formatted output goes straight into the storage this way).
    char* resize(uint32_t length);

    const char* c_str() const { return mChars.mSize > 0 ? mChars.mData : kEmptyText; }
    uint32_t length() const { return mChars.mSize > 0 ? mChars.mSize - 1u : 0u; }
    bool empty() const { return mChars.mSize <= 1u; }
    Allocator* allocator() const { return mAllocator; }

    // The shared text every empty String reads as; never written.
    static constexpr char kEmptyText[1] = {'\0'};

    Allocator* mAllocator;
    Vector<char> mChars;
};

}  // namespace qel

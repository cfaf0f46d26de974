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
    // A String whose storage cannot be had is left empty.
    String(Allocator* allocator, const char* text);
    // Copies exactly `length` bytes (inner NULs included) and adds a NUL.
    String(Allocator* allocator, const char* text, uint32_t length);
    // The copy's block holds exactly the source's bytes.
    String(const String& other);
    ~String();

    // Keeps this String's allocator; reuses the block when it is large enough.
    // Assignment cannot report: copies that may fail go through assign().
    String& operator=(const String& other) {
        if (!assign(other)) QEL_ASSERT_MSG("Assertion failed: %s", "the copied text could not grow");
        return *this;
    }

    // A null or empty text empties the String but keeps its block. Growth that
    // cannot be had returns false and leaves the text as it was.
    [[nodiscard]] bool assign(const char* text);
    [[nodiscard]] bool assign(const String& other);
    // Exactly `length` bytes of text, then a NUL.
    [[nodiscard]] bool assign(const char* text, uint32_t length);
    // A null text appends nothing; the result always carries a terminator.
    [[nodiscard]] bool append(const char* text);
    // Sets the length and returns the terminator; new characters are left for the
    // caller to write (formatted output goes straight into the storage this way).
    // Null, with the text unchanged, when the storage could not grow.
    [[nodiscard]] char* resize(uint32_t length);
    // Empties the text; the block stays.
    void clear() { mChars.clear(); }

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

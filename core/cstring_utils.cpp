// C-string utilities.
#include "core/cstring_utils.h"

#include <cctype>
#include <cstring>

#include "core/log.h"

namespace qel {

namespace {

// Null texts map to the empty text, which is how every function here keeps the header's rule for
// null arguments.
const char* nz(const char* s) { return s ? s : ""; }
const wchar_t* nzw(const wchar_t* s) { return s ? s : L""; }

// Terminate inside [first, last], walking back from `last` so that no UTF-8
// sequence is cut.
void utf8_terminate(char* array, int64_t first, int64_t last) {
    // Bytes 0x80..0xBF are UTF-8 continuation bytes and are cleared; the first ASCII or lead byte
    // met is overwritten with NUL, dropping the unfinished sequence. Example: capacity 4 and "ab"
    // followed by the three bytes E2 82 AC leave a b E2 82 after strncpy; 82 is cleared and E2
    // becomes NUL, giving "ab".
    for (int64_t i = last; i >= first; --i) {
        const unsigned char b = static_cast<unsigned char>(array[i]);
        if (b < 0x80u || b >= 0xC0u) {
            array[i] = '\0';
            return;
        }
        array[i] = '\0';  // continuation byte: clear it and keep walking
    }
}

}  // namespace

void string_append_bounded(char* target, const char* text, uint32_t capacity) {
    text = nz(text);
    // target must already be NUL-terminated; when its length reaches capacity there is no room, so
    // it is reported and left untouched.
    const size_t pos = std::strlen(target);
    if (pos >= capacity) {
        QEL_ASSERT_MSG("Target string is too long.");
        return;
    }
    // strncpy pads with NULs when text is short but leaves no terminator when it fills the space,
    // so utf8_terminate walks back from the last byte, never below pos, keeping the old contents
    // whole.
    std::strncpy(target + pos, text, capacity - pos);
    utf8_terminate(target, static_cast<int64_t>(pos), static_cast<int64_t>(capacity) - 1);
}

void string_copy_bounded(char* target, const char* text, uint32_t capacity) {
    if (capacity == 0) return;
    std::strncpy(target, nz(text), capacity);
    utf8_terminate(target, 0, static_cast<int64_t>(capacity) - 1);
}

void wstring_append_bounded(wchar_t* target, const wchar_t* text, uint32_t capacity) {
    text = nzw(text);
    const uint32_t pos = wstring_length(target);
    if (pos >= capacity) {
        QEL_ASSERT_MSG("Target string is too long.");
        return;
    }
    uint32_t i = pos;
    // Copies up to and including the NUL; when capacity runs out first, the last element becomes
    // NUL, so the copy is cut at a wchar_t boundary with no multibyte check.
    for (const wchar_t* p = text; i < capacity; ++p, ++i) {
        target[i] = *p;
        if (*p == L'\0') return;
    }
    target[capacity - 1] = L'\0';
}

void wstring_copy_bounded(wchar_t* target, const wchar_t* text, uint32_t capacity) {
    if (capacity == 0) return;
    text = nzw(text);
    uint32_t i = 0;
    for (const wchar_t* p = text; i < capacity; ++p, ++i) {
        target[i] = *p;
        if (*p == L'\0') return;
    }
    target[capacity - 1] = L'\0';
}

bool string_starts_with(const char* text, const char* prefix) {
    text = nz(text);
    prefix = nz(prefix);
    const size_t n = std::strlen(prefix);
    // An empty prefix gives n = 0, and strncmp over zero characters reports equal, so every text
    // starts with the empty prefix.
    return std::strncmp(text, prefix, n) == 0;
}

bool string_ends_with(const char* text, const char* suffix) {
    text = nz(text);
    suffix = nz(suffix);
    const size_t t = std::strlen(text), s = std::strlen(suffix);
    // Testing s <= t first keeps t - s from wrapping around.
    return s <= t && std::memcmp(text + (t - s), suffix, s) == 0;
}

bool wstring_ends_with(const wchar_t* text, const wchar_t* suffix) {
    text = nzw(text);
    suffix = nzw(suffix);
    const uint32_t t = wstring_length(text), s = wstring_length(suffix);
    if (s > t) return false;
    for (uint32_t i = 0; i < s; ++i)
        if (text[t - s + i] != suffix[i]) return false;
    return true;
}

uint32_t string_find(const char* text, const char* part) {
    text = nz(text);
    part = nz(part);
    const size_t t = std::strlen(text), p = std::strlen(part);
    if (p == 0) return 0;
    if (p > t) return kStringNotFound;
    const char* hit = std::strstr(text, part);
    return hit ? static_cast<uint32_t>(hit - text) : kStringNotFound;
}

uint32_t string_find_last(const char* text, const char* part) {
    text = nz(text);
    part = nz(part);
    const size_t t = std::strlen(text), p = std::strlen(part);
    if (p == 0) return static_cast<uint32_t>(t);
    if (p > t) return kStringNotFound;
    // Starting at t - p + 1 with i-- > 0 visits i = t - p down to 0; for "abab" and "ab" it tries
    // 2 first and returns 2.
    for (size_t i = t - p + 1; i-- > 0;)
        if (std::memcmp(text + i, part, p) == 0) return static_cast<uint32_t>(i);
    return kStringNotFound;
}

bool string_contains_char(const char* text, char character) {
    if (character == '\0') return true;
    return std::strchr(nz(text), character) != nullptr;
}

bool string_chars_in(const char* characters, const char* text) {
    characters = nz(characters);
    text = nz(text);
    for (const char* c = characters; *c; ++c)
        if (!std::strchr(text, *c)) return false;
    return true;
}

bool string_is_lower_case(const char* text) {
    for (const char* p = nz(text); *p; ++p)
        if (std::isupper(static_cast<unsigned char>(*p))) return false;
    return true;
}

void string_to_lower(char* text) {
    if (!text) return;
    for (char* p = text; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}

void string_to_upper(char* text) {
    if (!text) return;
    for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

uint32_t wstring_length(const wchar_t* text) {
    if (!text) return 0;
    uint32_t n = 0;
    while (text[n] != L'\0') ++n;
    return n;
}

}  // namespace qel

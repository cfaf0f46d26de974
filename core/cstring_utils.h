#pragma once
// Texts in fixed-size character arrays and small text predicates.
// A null text argument counts as an empty text. The bounded copies never split a
// UTF-8 sequence and always leave the array's last byte NUL.
#include <cstdint>

namespace qel {

inline constexpr uint32_t kStringNotFound = 0xFFFFFFFFu;

void string_append_bounded(char* target, const char* text, uint32_t capacity);
void wstring_append_bounded(wchar_t* target, const wchar_t* text, uint32_t capacity);
void string_copy_bounded(char* target, const char* text, uint32_t capacity);
void wstring_copy_bounded(wchar_t* target, const wchar_t* text, uint32_t capacity);

bool string_starts_with(const char* text, const char* prefix);
bool string_ends_with(const char* text, const char* suffix);
bool wstring_ends_with(const wchar_t* text, const wchar_t* suffix);
// Index of the first occurrence; 0 for an empty part; kStringNotFound when absent.
uint32_t string_find(const char* text, const char* part);
// Index of the last occurrence; the text's length for an empty part; kStringNotFound when absent.
uint32_t string_find_last(const char* text, const char* part);
// The character NUL always counts as found.
bool string_contains_char(const char* text, char character);
// Every character of `characters` occurs somewhere in `text`.
bool string_chars_in(const char* characters, const char* text);
bool string_is_lower_case(const char* text);
void string_to_lower(char* text);
void string_to_upper(char* text);
uint32_t wstring_length(const wchar_t* text);

}  // namespace qel

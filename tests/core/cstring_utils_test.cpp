// Bounded UTF-8-safe copies and text predicates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/cstring_utils.h"
#include "support/recording_logger.h"

using namespace qel;
using namespace qel::test;

// Each case checks three things: the copied text, a NUL in the last byte of the capacity even when
// the text is shorter (so the tail is filled as well), and the untouched byte just past the
// capacity.
TEST(CStringUtils, CopyBounded) {
    struct Case { const char* text; uint32_t capacity; const char* expected; };
    const Case cases[] = {
        {"0123456789", 8, "0123456"},                 // 10 ASCII bytes keep 7 and a NUL
        {"abcdef\xc3\xa9", 8, "abcdef"},              // the lead byte at 6 does not fit with its continuation
        {"abcde\xc3\xa9", 8, "abcde\xc3\xa9"},        // fits exactly with the NUL
        {"abcdefg\xc3\xa9", 9, "abcdefg"},
        {"ab\xe2\x82\xac" "cd", 5, "ab"},             // 3-byte euro sign cut: removed whole
        {"ab\xe2\x82\xac", 6, "ab\xe2\x82\xac"},
        {"", 4, ""},
        {nullptr, 4, ""},
        {"x", 1, ""},
    };
    for (const Case& c : cases) {
        char target[32];
        // Filling with 'Z' makes any write at or beyond the capacity visible as a changed byte.
        std::memset(target, 'Z', sizeof(target));
        string_copy_bounded(target, c.text, c.capacity);
        EXPECT_STREQ(target, c.expected) << (c.text ? c.text : "(null)") << " cap " << c.capacity;
        EXPECT_EQ(target[c.capacity - 1], '\0');
        EXPECT_EQ(target[c.capacity], 'Z');  // never writes past the capacity
    }
    char untouched[4] = {'a', 'b', 'c', '\0'};
    // With a capacity of 0 there is no room even for the NUL, so the target must keep its old
    // contents.
    string_copy_bounded(untouched, "zzz", 0);
    EXPECT_STREQ(untouched, "abc");
}

TEST(CStringUtils, AppendBounded) {
    char target[8] = "abc";
    string_append_bounded(target, "de", 8);
    EXPECT_STREQ(target, "abcde");
    // Trace: "abcde" has 5 bytes, and capacity 8 leaves room for 2 more plus the NUL. Only "fg" is
    // kept.
    string_append_bounded(target, "fghij", 8);
    EXPECT_STREQ(target, "abcdefg");
    char utf[8] = "abcde";
    string_append_bounded(utf, "\xc3\xa9", 8);  // 5 + 2 + NUL fits
    EXPECT_STREQ(utf, "abcde\xc3\xa9");
    char utf2[8] = "abcdef";
    // 6 bytes plus a 2-byte sequence plus the NUL needs 9 bytes, which exceeds 8. The whole
    // sequence is dropped rather than split.
    string_append_bounded(utf2, "\xc3\xa9", 8);
    EXPECT_STREQ(utf2, "abcdef");
    char withNull[8] = "ab";
    string_append_bounded(withNull, nullptr, 8);
    EXPECT_STREQ(withNull, "ab");
}

TEST(CStringUtils, AppendToFullTargetReports) {
    ScopedRecordingLogger rec;
    // The 16-byte backing keeps the 8 characters and their NUL in bounds, while the declared
    // capacity of 8 has no room for the NUL. The append is reported and the target is left
    // unchanged.
    char backing[16] = "abcdefgh";  // its text already fills the capacity of 8
    string_append_bounded(backing, "x", 8);
    EXPECT_EQ(std::string(backing, 8), "abcdefgh");
    ASSERT_EQ(rec->lines.size(), 1u);
    EXPECT_EQ(rec->lines[0].text, "Target string is too long.");
    EXPECT_EQ(rec->lines[0].tag, "QEL][ASSERT_FAILURE");
    EXPECT_EQ(rec->lines[0].level, 8);
}

TEST(CStringUtils, WideCopies) {
    wchar_t target[8];
    wstring_copy_bounded(target, L"0123456789", 8);
    EXPECT_EQ(std::wstring(target), L"0123456");
    wstring_copy_bounded(target, L"abc", 8);
    EXPECT_EQ(std::wstring(target), L"abc");
    wstring_append_bounded(target, L"defgh", 8);
    EXPECT_EQ(std::wstring(target), L"abcdefg");
    EXPECT_EQ(wstring_length(target), 7u);
    EXPECT_EQ(wstring_length(nullptr), 0u);
    ScopedRecordingLogger rec;
    // One element more than the capacity, for the same reason as the narrow full-target case.
    wchar_t full[9] = L"abcdefgh";
    wstring_append_bounded(full, L"x", 8);
    EXPECT_TRUE(rec->has("Target string is too long."));
    EXPECT_TRUE(wstring_ends_with(L"file.usdz", L".usdz"));
    EXPECT_FALSE(wstring_ends_with(L"z", L".usdz"));
    EXPECT_TRUE(wstring_ends_with(L"abc", L""));
}

// A null text acts as empty for an empty prefix and for '\0', but ends_with with a null text and a
// non-empty suffix is false. string_chars_in requires each character of the first string to appear
// in the second, so an empty first string always passes.
TEST(CStringUtils, Predicates) {
    EXPECT_TRUE(string_starts_with("internal:foo", "internal:"));
    EXPECT_TRUE(string_starts_with("abc", ""));
    EXPECT_TRUE(string_starts_with(nullptr, ""));
    EXPECT_FALSE(string_starts_with("ab", "abc"));
    EXPECT_TRUE(string_ends_with("model.gltf", ".gltf"));
    EXPECT_TRUE(string_ends_with("abc", ""));
    EXPECT_FALSE(string_ends_with("bc", "abc"));
    EXPECT_FALSE(string_ends_with(nullptr, "a"));
    EXPECT_TRUE(string_contains_char("abc", 'b'));
    EXPECT_FALSE(string_contains_char("abc", 'z'));
    EXPECT_TRUE(string_contains_char("abc", '\0'));
    EXPECT_TRUE(string_contains_char(nullptr, '\0'));
    EXPECT_TRUE(string_chars_in("", ""));
    EXPECT_TRUE(string_chars_in("", "abc"));
    EXPECT_FALSE(string_chars_in("a", ""));
    EXPECT_TRUE(string_chars_in("cab", "abc"));
    EXPECT_FALSE(string_chars_in("abd", "abc"));
    EXPECT_TRUE(string_is_lower_case("abc_1"));
    EXPECT_FALSE(string_is_lower_case("abC"));
    EXPECT_TRUE(string_is_lower_case(nullptr));
}

// An empty part matches at 0 for the first search and at the text length for the last. In "aaaa"
// the last "aa" is at 2, which shows that overlapping positions are considered.
TEST(CStringUtils, Find) {
    struct Case { const char* text; const char* part; uint32_t first, last; };
    const Case cases[] = {
        {"abcabc", "bc", 1, 4},
        {"abcabc", "x", kStringNotFound, kStringNotFound},
        {"abc", "abcd", kStringNotFound, kStringNotFound},  // longer part
        {"abcde", "", 0, 5},                                  // empty part
        {"", "", 0, 0},
        {"aaaa", "aa", 0, 2},
        {"a/b/c", "/", 1, 3},
        {nullptr, "a", kStringNotFound, kStringNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(string_find(c.text, c.part), c.first) << c.part;
        EXPECT_EQ(string_find_last(c.text, c.part), c.last) << c.part;
    }
}

// Only ASCII letters change case, and the two high bytes at the end stay as they are. A null text
// is accepted and has no effect.
TEST(CStringUtils, CaseConversion) {
    char text[] = "Hello, World! \xc3\xa9";
    string_to_lower(text);
    EXPECT_STREQ(text, "hello, world! \xc3\xa9");
    string_to_upper(text);
    EXPECT_STREQ(text, "HELLO, WORLD! \xc3\xa9");
    string_to_lower(nullptr);
}

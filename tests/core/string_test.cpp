#include "core/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/track_allocator.h"
#include "support/recording_logger.h"

namespace {

using qel::String;
using qel::test::ScopedRecordingLogger;

class StringTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(alloc.live_allocations(), 0u) << "a String leaked its block";
        EXPECT_EQ(log->size(), 0u) << "a String operation tripped a bound check";
    }
    qel::TrackAllocator alloc;
    ScopedRecordingLogger log;
};

TEST_F(StringTest, ConstructionSizesTheBlock) {
    struct Case {
        const char* name;
        const char* text;
        int length;  // -1: the NUL-terminated constructor
        uint32_t size, capacity;
        const char* expected;
    };
    const Case cases[] = {
        {"with length", "abc", 3, 4, 10, "abc"},
        {"length 0", "abc", 0, 0, 0, ""},
        {"part of a text", "abcdef", 2, 3, 10, "ab"},
        {"long with length", "0123456789abcdef", 16, 17, 17, "0123456789abcdef"},
        {"terminated", "hello", -1, 6, 10, "hello"},
        {"empty", "", -1, 0, 0, ""},
        {"null", nullptr, -1, 0, 0, ""},
    };
    for (const Case& c : cases) {
        String s = c.length < 0 ? String(&alloc, c.text) : String(&alloc, c.text, uint32_t(c.length));
        EXPECT_EQ(s.mChars.mSize, c.size) << c.name;
        EXPECT_EQ(s.mChars.mCapacity, c.capacity) << c.name;
        EXPECT_STREQ(s.c_str(), c.expected) << c.name;
        EXPECT_EQ(s.mAllocator, &alloc) << c.name;
        EXPECT_EQ(s.mChars.mAllocator, &alloc) << c.name;
        if (c.size == 0) {
            EXPECT_EQ(s.mChars.mData, nullptr) << c.name;
            EXPECT_EQ(s.c_str(), String::kEmptyText) << c.name << ": every empty String shares one text";
        }
    }
    // The length form copies inner NULs as they are.
    String inner(&alloc, "a\0b", 3);
    EXPECT_EQ(inner.mChars.mSize, 4u);
    EXPECT_EQ(std::memcmp(inner.mChars.mData, "a\0b\0", 4), 0);
}

TEST_F(StringTest, CopyHoldsExactlyTheSourceBytes) {
    String s(&alloc, "abc");
    ASSERT_EQ(s.mChars.mCapacity, 10u);
    String copy(s);
    EXPECT_EQ(copy.mChars.mCapacity, 4u);
    EXPECT_EQ(copy.mChars.mSize, 4u);
    EXPECT_STREQ(copy.c_str(), "abc");
    EXPECT_NE(copy.c_str(), s.c_str());

    String empty(&alloc);
    String emptyCopy(empty);
    EXPECT_EQ(emptyCopy.mChars.mData, nullptr);

    // Assignment keeps the target's allocator.
    qel::TrackAllocator other;
    {
        String target(&other, "x");
        target = s;
        EXPECT_STREQ(target.c_str(), "abc");
        EXPECT_EQ(target.mAllocator, &other);
    }
    EXPECT_EQ(other.live_allocations(), 0u);
}

TEST_F(StringTest, AssignReusesOrGrowsTheBlock) {
    String s(&alloc, "abc");
    const char* block = s.mChars.mData;
    s.assign(nullptr);
    EXPECT_EQ(s.mChars.mSize, 0u);
    EXPECT_EQ(s.mChars.mData, block) << "an empty assignment keeps the block";
    EXPECT_STREQ(s.c_str(), "");
    s.assign("");
    EXPECT_EQ(s.mChars.mData, block);
    s.assign("xyz");
    EXPECT_EQ(s.mChars.mData, block);
    EXPECT_STREQ(s.c_str(), "xyz");

    const std::string thirty(30, 'q');
    s.assign(thirty.c_str());
    EXPECT_EQ(s.mChars.mCapacity, 31u);
    EXPECT_EQ(s.c_str(), thirty);

    String other(&alloc);
    other.assign(s);
    EXPECT_EQ(other.c_str(), thirty);
    other.assign(String(&alloc));
    EXPECT_EQ(other.mChars.mSize, 0u);
    EXPECT_NE(other.mChars.mData, nullptr);

    // A text taken from the String itself.
    s.assign(s.c_str() + 20);
    EXPECT_EQ(s.c_str(), std::string(10, 'q'));
}

TEST_F(StringTest, Append) {
    struct Case {
        const char* initial;  // null: a String that never held text
        const char* appended;
        const char* expected;
        uint32_t size;
    };
    const Case cases[] = {
        {"abc", "def", "abcdef", 7},
        {nullptr, "x", "x", 2},
        {nullptr, "", "", 1},
        {nullptr, nullptr, "", 1},
        {"abc", "", "abc", 4},
        {"abc", nullptr, "abc", 4},
        {"0123456789", "abcdefghij", "0123456789abcdefghij", 21},
    };
    for (const Case& c : cases) {
        String s(&alloc, c.initial);
        s.append(c.appended);
        EXPECT_STREQ(s.c_str(), c.expected) << (c.initial ? c.initial : "(empty)") << " + " << (c.appended ? c.appended : "(null)");
        EXPECT_EQ(s.mChars.mSize, c.size);
    }
    // Appending the String to itself while the block has to grow.
    String self(&alloc, "abcdefgh");
    self.append(self.c_str());
    EXPECT_STREQ(self.c_str(), "abcdefghabcdefgh");
    self.append(self.c_str() + 12);
    EXPECT_STREQ(self.c_str(), "abcdefghabcdefghefgh");
}

TEST_F(StringTest, ResizeLeavesRoomForTheCaller) {
    String s(&alloc);
    char* end = s.resize(5);
    EXPECT_EQ(s.mChars.mSize, 6u);
    EXPECT_EQ(s.mChars.mData[0], '\0');
    EXPECT_EQ(s.mChars.mData[5], '\0');
    EXPECT_EQ(end, s.mChars.mData + 5);
    EXPECT_STREQ(s.c_str(), "");
    std::memcpy(s.mChars.mData, "hello", 5);
    EXPECT_STREQ(s.c_str(), "hello");

    String t(&alloc, "abcdef");
    const uint32_t capacity = t.mChars.mCapacity;
    t.resize(2);
    EXPECT_STREQ(t.c_str(), "ab");
    EXPECT_EQ(t.mChars.mCapacity, capacity);
    EXPECT_EQ(t.length(), 2u);

    // Growing past the capacity follows the growth rule and keeps the text.
    t.resize(40);
    EXPECT_EQ(t.mChars.mCapacity, 41u);
    EXPECT_EQ(std::memcmp(t.c_str(), "ab", 2), 0);
    EXPECT_EQ(t.mChars.mData[40], '\0');
}

}  // namespace

/*
 * Checks String, a NUL-terminated text whose bytes sit in an mChars block taken from the allocator
 * it was built with, against exact sizes and capacities. mSize counts the terminator, so "abc" has
 * size 4. A String holding nothing may have no block, and then c_str() returns the shared
 * kEmptyText. Capacities take 10 for a small first block, otherwise the bytes needed when growing
 * would fall short: 31 for thirty characters, 41 for forty. The fixture fails any test that leaks
 * a block or logs a line, and the growth tests refuse every request to show that failed growth
 * leaves the text alone.
 */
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
    // Runs after the test body has destroyed its Strings, so a block still counted by alloc was
    // never freed, and any logged line fails the test.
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
    // "abc" with length 3 needs 4 bytes and gets the first capacity, 10; sixteen characters need
    // 17 bytes, more than 10, so the capacity is exactly 17; length 2 of "abcdef" keeps "ab" plus
    // a terminator.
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
        // A negative length picks the NUL-terminated constructor, which must also accept nullptr.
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
    // The size is the given length plus one even with an inner NUL, so all four bytes are kept
    // although c_str() would stop after 'a'.
    EXPECT_EQ(inner.mChars.mSize, 4u);
    EXPECT_EQ(std::memcmp(inner.mChars.mData, "a\0b\0", 4), 0);
}

TEST_F(StringTest, CopyHoldsExactlyTheSourceBytes) {
    String s(&alloc, "abc");
    // The source has spare capacity, 10 for 4 bytes, so the copy's capacity of 4 shows that
    // copying sizes the block to the bytes in use.
    ASSERT_EQ(s.mChars.mCapacity, 10u);
    String copy(s);
    EXPECT_EQ(copy.mChars.mCapacity, 4u);
    EXPECT_EQ(copy.mChars.mSize, 4u);
    EXPECT_STREQ(copy.c_str(), "abc");
    // The copy owns its own block rather than sharing the source's.
    EXPECT_NE(copy.c_str(), s.c_str());

    String empty(&alloc);
    String emptyCopy(empty);
    // Copying an empty String allocates nothing.
    EXPECT_EQ(emptyCopy.mChars.mData, nullptr);

    // Assignment keeps the target's allocator.
    qel::TrackAllocator other;
    {
        String target(&other, "x");
        // The new text is stored in a block drawn from other, which the scope's end must give
        // back.
        target = s;
        EXPECT_STREQ(target.c_str(), "abc");
        EXPECT_EQ(target.mAllocator, &other);
    }
    EXPECT_EQ(other.live_allocations(), 0u);
}

TEST_F(StringTest, AssignReusesOrGrowsTheBlock) {
    String s(&alloc, "abc");
    // The first block is remembered to show that later assignments fitting in capacity 10 write
    // into it in place.
    const char* block = s.mChars.mData;
    // Unlike construction, emptying by assignment keeps the block, so mData stays set while
    // c_str() reads as empty.
    EXPECT_TRUE(s.assign(nullptr));
    EXPECT_EQ(s.mChars.mSize, 0u);
    EXPECT_EQ(s.mChars.mData, block) << "an empty assignment keeps the block";
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_TRUE(s.assign(""));
    EXPECT_EQ(s.mChars.mData, block);
    EXPECT_TRUE(s.assign("xyz"));
    EXPECT_EQ(s.mChars.mData, block);
    EXPECT_STREQ(s.c_str(), "xyz");

    const std::string thirty(30, 'q');
    // Thirty characters need 31 bytes; twice 10 plus ten is only 30, so the capacity becomes
    // exactly 31.
    EXPECT_TRUE(s.assign(thirty.c_str()));
    EXPECT_EQ(s.mChars.mCapacity, 31u);
    EXPECT_EQ(s.c_str(), thirty);

    String other(&alloc);
    EXPECT_TRUE(other.assign(s));
    EXPECT_EQ(other.c_str(), thirty);
    // An empty source leaves size 0 but keeps the target's block.
    EXPECT_TRUE(other.assign(String(&alloc)));
    EXPECT_EQ(other.mChars.mSize, 0u);
    EXPECT_NE(other.mChars.mData, nullptr);

    // A text taken from the String itself.
    EXPECT_TRUE(s.assign(s.c_str() + 20));
    // The assign above read from 20 bytes into the String's own block, so source and target
    // overlapped; the last ten 'q's remain.
    EXPECT_EQ(s.c_str(), std::string(10, 'q'));

    // A length takes exactly that many bytes, from a longer text or from itself.
    EXPECT_TRUE(s.assign("abcdef", 4));
    EXPECT_STREQ(s.c_str(), "abcd");
    // Both bytes come from offset 1 of the block being written.
    EXPECT_TRUE(s.assign(s.c_str() + 1, 2));
    EXPECT_STREQ(s.c_str(), "bc");
    // A zero length empties the String whatever the pointer holds.
    EXPECT_TRUE(s.assign("ignored", 0));
    EXPECT_EQ(s.mChars.mSize, 0u);
}

TEST_F(StringTest, Append) {
    struct Case {
        const char* initial;  // null: a String that never held text
        const char* appended;
        const char* expected;
        uint32_t size;
    };
    // A String without a block still ends with size 1 after appending an empty or null text;
    // "0123456789" starts at size 11 and ten more characters give 21.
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
        EXPECT_TRUE(s.append(c.appended));
        EXPECT_STREQ(s.c_str(), c.expected) << (c.initial ? c.initial : "(empty)") << " + " << (c.appended ? c.appended : "(null)");
        EXPECT_EQ(s.mChars.mSize, c.size);
    }
    // Appending the String to itself while the block has to grow.
    String self(&alloc, "abcdefgh");
    // "abcdefgh" has size 9 in a capacity-10 block; appending its own eight characters needs 17
    // bytes, so the block is replaced while the source still points into the old one.
    EXPECT_TRUE(self.append(self.c_str()));
    EXPECT_STREQ(self.c_str(), "abcdefghabcdefgh");
    // Offset 12 of "abcdefghabcdefgh" is the second 'e', so "efgh" is appended from the String's
    // own block.
    EXPECT_TRUE(self.append(self.c_str() + 12));
    EXPECT_STREQ(self.c_str(), "abcdefghabcdefghefgh");
}

TEST_F(StringTest, ResizeLeavesRoomForTheCaller) {
    String s(&alloc);
    // resize(5) sets size 6, with NULs at byte 0 and byte 5, and returns a pointer to the
    // terminator so the caller can fill the five bytes before it.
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
    // Shrinking to 2 cuts the text to "ab" and keeps the capacity; length() leaves the terminator
    // out.
    EXPECT_EQ(t.resize(2), t.mChars.mData + 2);
    EXPECT_STREQ(t.c_str(), "ab");
    EXPECT_EQ(t.mChars.mCapacity, capacity);
    EXPECT_EQ(t.length(), 2u);

    // Growing past the capacity follows the growth rule and keeps the text.
    ASSERT_NE(t.resize(40), nullptr);
    // Forty characters need 41 bytes; from capacity 10, twice plus ten is 30, so 41 is taken as
    // asked.
    EXPECT_EQ(t.mChars.mCapacity, 41u);
    EXPECT_EQ(std::memcmp(t.c_str(), "ab", 2), 0);
    EXPECT_EQ(t.mChars.mData[40], '\0');
}

// A heap that can be told to refuse every request.
class RefusingAllocator : public qel::TrackAllocator {
public:
    // Only allocate is refused; every other call reaches TrackAllocator, so blocks granted before
    // refuse was set are still freed and counted.
    void* allocate(uint64_t size, uint32_t alignment) override {
        return refuse ? nullptr : TrackAllocator::allocate(size, alignment);
    }
    // Set only after the Strings under test have their blocks.
    bool refuse = false;
};

// Growth the allocator refuses leaves the text, its block and its capacity as
// they were, whether the String held text or never had a block.
TEST(StringGrowth, GrowthThatFailsKeepsTheText) {
    struct Case {
        const char* name;
        // Each case makes one call that needs a 41-byte block from s's allocator and returns
        // whether it succeeded.
        bool (*apply)(String& s, const String& longer);
    };
    const Case cases[] = {
        {"assign a text", [](String& s, const String& l) { return s.assign(l.c_str()); }},
        {"assign a String", [](String& s, const String& l) { return s.assign(l); }},
        {"assign a length", [](String& s, const String& l) { return s.assign(l.c_str(), l.length()); }},
        {"append", [](String& s, const String& l) { return s.append(l.c_str()); }},
        {"append itself", [](String& s, const String&) { return s.append(s.c_str()); }},
        {"resize", [](String& s, const String& l) { return s.resize(l.length()) != nullptr; }},
    };
    const std::string longText(40, 'z');
    // "short" holds 6 bytes in a capacity-10 block and nullptr gives no block; neither can take 40
    // characters, so every case must grow.
    for (const char* initial : {"short", static_cast<const char*>(nullptr)}) {
        const std::string expected = initial ? initial : "";
        for (const Case& c : cases) {
            // A fresh logger and allocators per case tie the logged line and the leak check to
            // that case alone.
            ScopedRecordingLogger rec;
            RefusingAllocator refusing;
            qel::TrackAllocator track;
            {
                // longer draws from its own allocator, so its block is never refused.
                const String longer(&track, longText.c_str());
                String s(&refusing, initial);
                ASSERT_EQ(s.c_str(), expected);
                const char* block = s.mChars.mData;
                const uint32_t capacity = s.mChars.mCapacity;
                refusing.refuse = true;
                EXPECT_FALSE(c.apply(s, longer)) << c.name << " on '" << expected << "'";
                EXPECT_EQ(s.c_str(), expected) << c.name;
                EXPECT_EQ(s.length(), expected.size()) << c.name;
                EXPECT_EQ(s.mChars.mData, block) << c.name;
                EXPECT_EQ(s.mChars.mCapacity, capacity) << c.name;
                // Each failed call logs exactly one out-of-memory line.
                EXPECT_EQ(rec->count_containing("Out of memory"), 1u) << c.name;
            }
            // Once both Strings are gone, the refusing allocator holds nothing, including the
            // "short" block kept through the failure.
            EXPECT_TRUE(refusing.no_leaks()) << c.name;
        }
    }
}

// Constructors that cannot get storage leave the String empty.
TEST(StringGrowth, ConstructionWithoutStorageLeavesTheStringEmpty) {
    ScopedRecordingLogger rec;
    RefusingAllocator refusing;
    // source gets its block before refusing starts.
    const String source(&refusing, "source");
    ASSERT_STREQ(source.c_str(), "source");
    refusing.refuse = true;
    // A terminated text, a text with a length and a copy of source: each needs a block while every
    // request is refused, and each logs one line.
    const String made[] = {String(&refusing, "text"), String(&refusing, "text", 4), String(source)};
    for (const String& s : made) {
        EXPECT_TRUE(s.empty());
        EXPECT_STREQ(s.c_str(), "");
        EXPECT_EQ(s.mChars.mData, nullptr);
    }
    EXPECT_EQ(rec->count_containing("Out of memory"), 3u);
}

}  // namespace

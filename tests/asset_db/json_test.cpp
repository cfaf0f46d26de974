/*
 * Tests the JSON helpers layered over RapidJSON documents. Typed member readers return false and
 * leave the destination untouched when a member is missing or has the wrong type. The file also
 * covers the parser's error texts and offsets, the writer's number forms and layouts, refusal of
 * non-finite numbers, and the JsonAllocator that feeds RapidJSON from a LinearAllocator. Documents
 * are parsed or built on scratch memory from a LinearAllocatorScope that outlives them, an order
 * the fixture's with_document and written helpers keep. Outputs start from sentinel values such as
 * 77, 9 or 7, so an untouched output can be told from a written one.
 */
#include "asset_db/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "asset_test_env.h"
#include "core/linear_allocator.h"
#include "core/memory_globals.h"

namespace {

using asset_test::AssetTest;

class JsonTest : public AssetTest {
protected:
    // Parses `text` on the thread's scratch memory and runs `check` on the root.
    template <typename F>
    void with_document(const std::string& text, F check) {
        // Scope, allocator and document are declared in this order, so the document is destroyed
        // before the memory it lives in.
        qel::LinearAllocatorScope scope;
        qel::JsonAllocator allocator(scope.allocator());
        qel::JsonDocument document(&allocator);
        const char* error = nullptr;
        ASSERT_TRUE(qel::json_parse(document, text.data(), text.size(), &error)) << error;
        // A failed parse stops at the ASSERT above, which returns only from this helper; `check`
        // then never runs.
        check(static_cast<const qel::JsonValue&>(document));
    }

    // Serialises a document built by `build`.
    template <typename F>
    std::string written(F build, bool pretty = false) {
        // out lives on the fixture allocator, outside the scratch scope, so the text survives the
        // end of the scope.
        qel::String out(allocator());
        {
            qel::LinearAllocatorScope scope;
            qel::JsonAllocator jsonAllocator(scope.allocator());
            qel::JsonDocument document(&jsonAllocator);
            document.SetObject();
            build(static_cast<qel::JsonValue&>(document), jsonAllocator);
            // A failed write is recorded as a test failure, yet out is still returned.
            EXPECT_TRUE(qel::json_write(document, pretty, out, "Test"));
        }
        return out.c_str();
    }
};

TEST_F(JsonTest, IntegerReadersAcceptOnlyIntegersInRange) {
    const struct {
        const char* json;
        bool found32;
        bool found64;
        uint64_t value;
    } cases[] = {
        {R"({"v": 5})", true, true, 5},
        {R"({"v": -5})", false, false, 0},
        {R"({"v": 5.0})", false, false, 0},
        {R"({"v": "5"})", false, false, 0},
        {R"({"v": 4294967295})", true, true, 4294967295ull},
        {R"({"v": 4294967296})", false, true, 4294967296ull},
        {R"({"v": 18446744073709551615})", false, true, 18446744073709551615ull},
        {R"({"w": 5})", false, false, 0},
    };
    // 4294967296 is 2^32, one past the uint32 maximum, so only the 64-bit reader accepts it. Both
    // readers refuse -5, the string "5" and 5.0 written with a decimal point.
    for (const auto& c : cases) {
        with_document(c.json, [&](const qel::JsonValue& root) {
            // The sentinel 77 shows whether a failed read left the output untouched.
            uint32_t v32 = 77;
            uint64_t v64 = 77;
            EXPECT_EQ(qel::json_get_member(root, "v", v32), c.found32) << c.json;
            EXPECT_EQ(qel::json_get_member(root, "v", v64), c.found64) << c.json;
            EXPECT_EQ(v32, c.found32 ? static_cast<uint32_t>(c.value) : 77u) << c.json;
            EXPECT_EQ(v64, c.found64 ? c.value : 77u) << c.json;
        });
    }
}

TEST_F(JsonTest, VectorReadersNeedTheExactElementCount) {
    with_document(R"({"two": [1, 2], "three": [1, 2.5, 3], "four": [1, 2, 3, 4], "bad": [1, "x", 3],
                      "neg": [1, -2]})",
                  [](const qel::JsonValue& root) {
                      qel::float3 v(9, 9, 9);
                      // float3 needs exactly three numbers. Two numbers, four numbers, or a
                      // non-number element all fail, and v keeps 9.
                      EXPECT_FALSE(qel::json_get_member(root, "two", v));
                      EXPECT_FALSE(qel::json_get_member(root, "four", v));
                      EXPECT_FALSE(qel::json_get_member(root, "bad", v));
                      EXPECT_EQ(v.x, 9.0f);
                      EXPECT_TRUE(qel::json_get_member(root, "three", v));
                      EXPECT_EQ(v.x, 1.0f);
                      EXPECT_EQ(v.y, 2.5f);
                      EXPECT_EQ(v.z, 3.0f);

                      qel::float2 f2;
                      EXPECT_TRUE(qel::json_get_member(root, "two", f2));
                      EXPECT_EQ(f2.y, 2.0f);
                      qel::float4 f4;
                      EXPECT_TRUE(qel::json_get_member(root, "four", f4));
                      EXPECT_EQ(f4.w, 4.0f);
                      qel::uint2 u2{7, 7};
                      // uint2 refuses an array with a negative element, and y keeps 7.
                      EXPECT_FALSE(qel::json_get_member(root, "neg", u2));
                      EXPECT_EQ(u2.y, 7u);
                      EXPECT_TRUE(qel::json_get_member(root, "two", u2));
                      EXPECT_EQ(u2.y, 2u);

                      float first[2] = {0, 0};
                      // The form with an explicit count reads the first `count` elements of a
                      // longer array, but fails on a shorter one. The fixed vectors above need an
                      // exact length instead.
                      EXPECT_TRUE(qel::json_get_member(root, "four", first, 2));
                      EXPECT_EQ(first[1], 2.0f);
                      uint32_t words[3] = {0, 0, 0};
                      EXPECT_FALSE(qel::json_get_member(root, "two", words, 3));
                      EXPECT_TRUE(qel::json_get_member(root, "four", words, 3));
                      EXPECT_EQ(words[2], 3u);
                  });
}

TEST_F(JsonTest, QuaternionsAreNormalisedUnlessZero) {
    with_document(R"({"q": [0, 0, 0, 2], "zero": [0, 0, 0, 0], "half": [1, 1, 1, 1]})",
                  [](const qel::JsonValue& root) {
                      qel::quaternion q;
                      // [0, 0, 0, 2] has length 2, so dividing gives w = 1; w is the last element.
                      ASSERT_TRUE(qel::json_get_member(root, "q", q));
                      EXPECT_EQ(q.w, 1.0f);
                      // An all-zero quaternion is accepted and left as zero rather than divided.
                      ASSERT_TRUE(qel::json_get_member(root, "zero", q));
                      EXPECT_EQ(q.x, 0.0f);
                      EXPECT_EQ(q.w, 0.0f);
                      // [1, 1, 1, 1] has length √4 = 2, giving 0.5 in every component.
                      ASSERT_TRUE(qel::json_get_member(root, "half", q));
                      EXPECT_FLOAT_EQ(q.y, 0.5f);
                  });
}

TEST_F(JsonTest, ColourReadersFillWhiteAndAlpha) {
    with_document(R"({"short": [0.5], "rgb": [0.1, 0.2, 0.3, 0.4], "number": 0.5, "opacity": 0.25})",
                  [](const qel::JsonValue& root) {
                      qel::float3 c(0, 0, 0);
                      // With kJsonColor the short array [0.5] gives 1 in x and z, so its 0.5 is
                      // not used, and the read still reports success.
                      EXPECT_TRUE(qel::json_get_member(root, "short", c, qel::kJsonColor));
                      EXPECT_EQ(c.x, 1.0f);
                      EXPECT_EQ(c.z, 1.0f);
                      // A four-element array is accepted for RGB; only the first three values are
                      // taken.
                      EXPECT_TRUE(qel::json_get_member(root, "rgb", c, qel::kJsonColor));
                      EXPECT_EQ(c.z, 0.3f);
                      c = qel::float3(0, 0, 0);
                      // A bare number is not a colour: the read returns false and c is untouched.
                      EXPECT_FALSE(qel::json_get_member(root, "number", c, qel::kJsonColor));
                      EXPECT_EQ(c.x, 0.0f);

                      qel::float4 ca(0, 0, 0, 0);
                      // The two-name form reads RGB from the first name and alpha from the second.
                      // With the colour member absent, RGB becomes white and alpha is 0.25.
                      EXPECT_TRUE(qel::json_get_member(root, "absent", "opacity", ca));
                      EXPECT_EQ(ca.x, 1.0f);
                      EXPECT_EQ(ca.w, 0.25f);
                      // With the alpha member absent, alpha becomes 1 even though "rgb" has a
                      // fourth value of 0.4.
                      EXPECT_TRUE(qel::json_get_member(root, "rgb", "absent", ca));
                      EXPECT_EQ(ca.y, 0.2f);
                      EXPECT_EQ(ca.w, 1.0f);
                      ca = qel::float4(0, 0, 0, 0);
                      // Only when both members are absent does the read return false and leave ca
                      // as it was.
                      EXPECT_FALSE(qel::json_get_member(root, "absent", "also_absent", ca));
                      EXPECT_EQ(ca.x, 0.0f);
                  });
}

TEST_F(JsonTest, TextsBoolsAndLookupRules) {
    with_document(R"({"name": "first", "name": "second", "nul": "a\u0000b", "flag": true, "Flag": 1})",
                  [](const qel::JsonValue& root) {
                      const char* text = nullptr;
                      uint32_t length = 0;
                      ASSERT_TRUE(qel::json_get_member(root, "name", text, length));
                      // With duplicate names, the first member wins.
                      EXPECT_EQ(std::string(text, length), "first");
                      ASSERT_TRUE(qel::json_get_member(root, "nul", text, length));
                      // The string holds a, NUL and b, yet the reported length is 1: it ends at
                      // the first NUL.
                      EXPECT_EQ(length, 1u);
                      bool flag = false;
                      EXPECT_TRUE(qel::json_get_member(root, "flag", flag));
                      EXPECT_TRUE(flag);
                      flag = false;
                      // "Flag" holds the number 1, which is not converted to a bool, and "FLAG" is
                      // absent, since names match case-sensitively.
                      EXPECT_FALSE(qel::json_get_member(root, "Flag", flag));
                      EXPECT_FALSE(qel::json_get_member(root, "FLAG", flag));
                      // A value that is not an object holds no members.
                      const qel::JsonValue* name = qel::json_find_member(root, "name");
                      ASSERT_NE(name, nullptr);
                      EXPECT_FALSE(qel::json_get_member(*name, "x", flag));
                      EXPECT_EQ(qel::json_find_member(*name, "x"), nullptr);
                  });
}

TEST_F(JsonTest, ParseErrorsAndByteOrderMark) {
    const struct {
        std::string text;
        const char* error;  // null: parses
    } cases[] = {
        {"\xEF\xBB\xBF{\"a\": 1}", nullptr},
        {"", "The document is empty."},
        {"{} {}", "The document root must not be followed by other values."},
        {"{\"a\": 1 \"b\": 2}", "Missing a comma or '}' after an object member."},
        {"[NaN]", "Invalid value."},
        {"{\"a\": 1,}", "Missing a name for object member."},
        {std::string(200000, '['), "Invalid value."},  // deep nesting must not overflow the call stack
    };
    for (const auto& c : cases) {
        qel::LinearAllocatorScope scope;
        qel::JsonAllocator allocator(scope.allocator());
        qel::JsonDocument document(&allocator);
        const char* error = nullptr;
        const bool ok = qel::json_parse(document, c.text.data(), c.text.size(), &error);
        EXPECT_EQ(ok, c.error == nullptr) << c.text.substr(0, 20);
        if (c.error) {
            EXPECT_STREQ(error, c.error) << c.text.substr(0, 20);
            // A failed parse leaves the document null rather than partly filled.
            EXPECT_TRUE(document.IsNull());
        }
    }
    // The text needs no terminating NUL: only `length` bytes are read.
    qel::LinearAllocatorScope scope;
    qel::JsonAllocator allocator(scope.allocator());
    qel::JsonDocument document(&allocator);
    const char* error = nullptr;
    const char text[] = "{\"a\": 1}garbage";
    EXPECT_TRUE(qel::json_parse(document, text, 8, &error));
    uint64_t offset = 0;
    // The optional offset reports where parsing stopped. In {"a" 1}, offset 5 is the 1 where a
    // colon was expected.
    EXPECT_FALSE(qel::json_parse(document, "{\"a\" 1}", 7, &error, &offset));
    EXPECT_EQ(offset, 5u);
}

TEST_F(JsonTest, WriterNumberFormsAndLayout) {
    const std::string compact = written([](qel::JsonValue& root, qel::JsonAllocator& a) {
        // 0.1f is written with the digits of its exact value as a double, 0.10000000149011612.
        qel::json_add_member(root, "f", 0.1f, a);
        // Whole floats are written with .0, while unsigned integers such as 7 are written without
        // it.
        qel::json_add_member(root, "one", 1.0f, a);
        qel::json_add_member(root, "u", 7u, a);
        qel::json_add_member(root, "id", std::numeric_limits<uint64_t>::max(), a);
        qel::json_add_member(root, "b", false, a);
        // A null text is written as an empty string.
        qel::json_add_member(root, "t", static_cast<const char*>(nullptr), a);
        // A default quaternion is written as [0, 0, 0, 1], the identity with w last.
        qel::json_add_member(root, "q", qel::quaternion(), a);
        qel::json_add_member(root, "r", qel::uint2{256, 128}, a);
        qel::json_add_member(root, "uv", qel::float2(0.5f, 2.0f), a);
    });
    EXPECT_EQ(compact,
              "{\"f\":0.10000000149011612,\"one\":1.0,\"u\":7,\"id\":18446744073709551615,\"b\":false,\"t\":\"\","
              "\"q\":[0.0,0.0,0.0,1.0],\"r\":[256,128],\"uv\":[0.5,2.0]}");

    const std::string pretty = written(
        [](qel::JsonValue& root, qel::JsonAllocator& a) {
            qel::json_add_member(root, "v", qel::float3(1, 2, 3), a);
            // A nested object is built on its own and then added as a member; its contents appear
            // in the output.
            qel::JsonValue inner(rapidjson::kObjectType);
            qel::json_add_member(inner, "k", 1u, a);
            qel::json_add_member(root, "o", inner, a);
        },
        true);
    // The pretty layout indents four spaces per level and puts every array element on its own
    // line.
    EXPECT_EQ(pretty,
              "{\n    \"v\": [\n        1.0,\n        2.0,\n        3.0\n    ],\n    \"o\": {\n        \"k\": 1\n    }\n}");

    // An unset identifier survives the round trip.
    with_document(compact, [](const qel::JsonValue& root) {
        uint64_t id = 0;
        ASSERT_TRUE(qel::json_get_member(root, "id", id));
        // The uint64 maximum comes back unchanged through the 64-bit reader.
        EXPECT_EQ(id, std::numeric_limits<uint64_t>::max());
    });
}

TEST_F(JsonTest, NonFiniteNumbersAreRefusedAndLeaveTheOutputAlone) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (float value : bad) {
        // out starts with text, so the check below can show that a refused write leaves it as it
        // was.
        qel::String out(allocator(), "previous");
        {
            qel::LinearAllocatorScope scope;
            qel::JsonAllocator jsonAllocator(scope.allocator());
            qel::JsonDocument document(&jsonAllocator);
            document.SetObject();
            qel::json_add_member(document, "fine", 1.0f, jsonAllocator);
            // The bad value sits inside a vector after a finite member, so the refusal covers
            // array elements too.
            qel::json_add_member(document, "position", qel::float3(0.0f, value, 0.0f), jsonAllocator);
            EXPECT_FALSE(qel::json_write(document, true, out, "Test"));
        }
        EXPECT_STREQ(out.c_str(), "previous");
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.back().tag, "Test");
        // The logged message names the member that holds the bad value, under the tag passed to
        // json_write.
        EXPECT_NE(log.lines.back().text.find("\"position\""), std::string::npos) << log.lines.back().text;
    }
}

TEST_F(JsonTest, AllocatorTakesAlignedBlocksAndCopiesOnRealloc) {
    qel::LinearAllocator scratch(allocator(), 4096);
    qel::JsonAllocator jsonAllocator(&scratch);
    // A zero-byte request returns null.
    EXPECT_EQ(jsonAllocator.Malloc(0), nullptr);
    char* a = static_cast<char*>(jsonAllocator.Malloc(3));
    ASSERT_NE(a, nullptr);
    // The block is 8-byte aligned even for a 3-byte request.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    std::memcpy(a, "xyz", 3);
    // Shrinking from 3 to 2 bytes hands out a new block and copies the 2 bytes that still fit.
    char* b = static_cast<char*>(jsonAllocator.Realloc(a, 3, 2));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(std::string(b, 2), "xy");
    EXPECT_EQ(std::string(a, 3), "xyz");  // the old block is never given back
    // A reallocation to size 0 returns null.
    EXPECT_EQ(jsonAllocator.Realloc(b, 2, 0), nullptr);
    // None of these calls counts as a failure.
    EXPECT_FALSE(jsonAllocator.failed());

    qel::JsonAllocator unbound;
    void* c = unbound.Malloc(16);  // reported, yet never a null block for RapidJSON
    EXPECT_NE(c, nullptr);
    // An allocator with no delegate records the failure and logs the assertion text exactly once.
    EXPECT_TRUE(unbound.failed());
    EXPECT_EQ(log.count("Assertion failed: mDelegate != nullptr"), 1u);
}

TEST_F(JsonTest, DocumentLargerThanTheScratchBudgetGoesToTheProcessAllocator) {
    // An array of 20000 numbers needs 320000 bytes of values: far beyond 64 KiB.
    std::string text = "[0";
    for (int i = 0; i < 20000; ++i) text += ",1";
    text += "]";

    qel::LinearAllocator scratch(allocator(), 64 * 1024);
    {
        qel::JsonAllocator jsonAllocator(&scratch);
        // The allocator's budget is set below the arena's 64 KiB, so part of the scratch memory
        // stays outside JSON's reach.
        EXPECT_LT(jsonAllocator.budget(), 64u * 1024u);
        qel::JsonDocument document(&jsonAllocator);
        const char* error = nullptr;
        // Parsing succeeds although the values exceed the budget, and failed() stays false. The
        // offset check below shows those blocks did not come from the scratch arena.
        ASSERT_TRUE(qel::json_parse(document, text.data(), text.size(), &error)) << error;
        ASSERT_TRUE(document.IsArray());
        EXPECT_EQ(document.Size(), 20001u);
        // The last of the 20001 elements reads back as the integer 1.
        EXPECT_EQ(document[20000].GetInt(), 1);
        EXPECT_FALSE(jsonAllocator.failed());
    }
    // The scratch allocator kept room to spare and never ran out; the arena
    // went with the allocator (the leak check of the fixture sees to that).
    EXPECT_LT(scratch.offset(), 64u * 1024u);
    EXPECT_EQ(log.count("LinearAllocator: linear allocator out of memory."), 0u);
}

}  // namespace

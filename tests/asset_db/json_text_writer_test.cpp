// The direct JSON writer against the document writer: the same bytes for the
// same values, and numbers that read back to the same double.
#include "asset_db/json_text_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <rapidjson/internal/dtoa.h>

#include "asset_db/json.h"
#include "asset_test_env.h"
#include "core/linear_allocator.h"

namespace {

using asset_test::AssetTest;

// Fixture with no members of its own: each test gets the asset test environment, including
// allocator().
class JsonTextWriterTest : public AssetTest {};

// Formats d into a 40-byte stack buffer and builds the string from exactly what format_json_number
// reports writing, so no terminator is needed. Every case below goes through this one helper.
std::string formatted(double d) {
    char buffer[40];
    return std::string(buffer, qel::format_json_number(d, buffer));
}

TEST_F(JsonTextWriterTest, NumbersReadBackToTheSameDouble) {
    struct Case {
        double value;
        const char* text;
    };
    // Integral values keep a trailing ".0", so they read back as numbers with a fraction. A float
    // widened to double prints the digits of that double: 0.1f gives 0.10000000149011612, not 0.1.
    // Very small magnitudes take exponent form (1e-300), while 1e20 is written out in full.
    const Case cases[] = {
        {0.0, "0.0"},          {-0.0, "-0.0"},     {1.0, "1.0"},         {-2.5, "-2.5"},
        {0.125, "0.125"},      {100.0, "100.0"},   {1e10, "10000000000.0"}, {0.1f, "0.10000000149011612"},
        {3e-7f, "3.000000106112566e-7"}, {16777216.0f, "16777216.0"}, {1e20, "100000000000000000000.0"},
        {1e-300, "1e-300"},    {0.1, "0.1"},       {6.58137321472168f, "6.58137321472168"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatted(c.value), c.text) << c.value;

    // Every kind of float, and doubles that are no floats: each reads back exactly
    // and is never longer than the document writer's form.
    std::mt19937_64 random(7);
    // Four sources rotate by i % 4. Case 3 takes the raw 64 bits as a double. Cases 0 and 1
    // reinterpret the low 32 bits as a float. Case 2 makes short decimals in steps of 1/64: (bits
    // >> 40) % 100000 = 321 gives 321 / 64 = 5.015625.
    for (int i = 0; i < 2000000; ++i) {
        const uint64_t bits = random();
        double d;
        if (i % 4 == 3) {
            std::memcpy(&d, &bits, sizeof(d));
        } else {
            const uint32_t low = static_cast<uint32_t>(bits);
            float f;
            std::memcpy(&f, &low, sizeof(f));
            d = i % 4 == 2 ? static_cast<double>(static_cast<float>((bits >> 40) % 100000) / 64.0f) : f;
        }
        // NaN and the infinities have no JSON number form, so they are skipped here; the last test
        // covers the writer refusing them.
        if (!std::isfinite(d)) continue;
        const std::string text = formatted(d);
        // Exact equality: the text must carry enough digits to restore every bit of d, not merely
        // a nearby value.
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
        char reference[40];
        // rapidjson's dtoa returns the end of what it wrote, so the difference is the reference
        // length. The direct writer may be shorter than it but never longer.
        const size_t referenceLength = static_cast<size_t>(rapidjson::internal::dtoa(d, reference) - reference);
        ASSERT_LE(text.size(), referenceLength) << text << " vs " << std::string(reference, referenceLength);
    }
}

// One document built both ways, compact and pretty: empty and nested
// containers, escapes, the integer limits.
TEST_F(JsonTextWriterTest, LayoutMatchesTheDocumentWriter) {
    const char text[] = "tab\there \"quoted\" back\\slash \x01 line\n end/";
    // The same sequence of writer calls runs once compact and once pretty, and each result is
    // compared with the document writer in the same layout.
    for (bool pretty : {false, true}) {
        SCOPED_TRACE(pretty);
        // Fresh writer per layout; pretty selects the indented form.
        qel::JsonTextWriter w(allocator(), pretty);
        w.start_object();
        // member writes a key and its value in one call; the document side matches it with
        // json_add_member.
        w.member("empty_object", true);
        w.key("nested");
        w.start_object();
        w.key("none");
        w.start_object();
        w.end_object();
        w.key("list");
        w.start_array();
        w.value(std::numeric_limits<uint32_t>::max());
        w.value(std::numeric_limits<uint64_t>::max());
        w.start_array();
        w.end_array();
        w.value(false);
        w.end_array();
        w.end_object();
        w.key("text");
        w.value(text);
        w.key("absent");
        // A null string pointer is handed to both writers, so they must agree on whatever they
        // emit for it.
        w.value(static_cast<const char*>(nullptr));
        const float values[] = {0.5f, -1.0f, 0.0f};
        // Three floats under one key; on the document side they become a float3 member, so the
        // array forms must match.
        w.numbers("values", values, 3);
        w.end_object();
        qel::String out(allocator());
        // take hands the finished text to out and reports success; the text is only compared after
        // it succeeds.
        ASSERT_TRUE(w.take(out));

        qel::String expected(allocator());
        {
            // The JSON document lives in scratch memory freed at the end of this block. expected
            // uses allocator(), so it outlives the scope.
            qel::LinearAllocatorScope scope;
            qel::JsonAllocator a(scope.allocator());
            qel::JsonDocument d(&a);
            d.SetObject();
            qel::json_add_member(d, "empty_object", true, a);
            qel::JsonValue nested(rapidjson::kObjectType), none(rapidjson::kObjectType), list(rapidjson::kArrayType),
                inner(rapidjson::kArrayType);
            qel::json_add_member(nested, "none", none, a);
            list.PushBack(qel::JsonValue(std::numeric_limits<uint32_t>::max()), a);
            list.PushBack(qel::JsonValue(std::numeric_limits<uint64_t>::max()), a);
            list.PushBack(inner, a);
            list.PushBack(qel::JsonValue(false), a);
            qel::json_add_member(nested, "list", list, a);
            qel::json_add_member(d, "nested", nested, a);
            qel::json_add_member(d, "text", text, a);
            qel::json_add_member(d, "absent", static_cast<const char*>(nullptr), a);
            qel::json_add_member(d, "values", qel::float3(0.5f, -1.0f, 0.0f), a);
            ASSERT_TRUE(qel::json_write(d, pretty, expected, "test"));
        }
        EXPECT_STREQ(out.c_str(), expected.c_str());
    }
}

TEST_F(JsonTextWriterTest, ANonFiniteNumberFailsTheTextAndNamesItsMember) {
    qel::JsonTextWriter w(allocator(), false);
    w.start_object();
    w.member("fine", 1.0f);
    // The first non-finite member is the one recorded; the NaN in "later" does not replace
    // "far_plane".
    w.member("far_plane", std::numeric_limits<float>::infinity());
    w.member("later", std::numeric_limits<float>::quiet_NaN());
    w.end_object();
    EXPECT_TRUE(w.refused_number());
    EXPECT_STREQ(w.bad_member(), "far_plane");
    // out is pre-filled so that the failed take can be shown to leave it unchanged.
    qel::String out(allocator(), "untouched");
    EXPECT_FALSE(w.take(out));
    EXPECT_STREQ(out.c_str(), "untouched");
}

}  // namespace

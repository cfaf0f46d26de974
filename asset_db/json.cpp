/*
 * Wraps RapidJSON for the asset database: an allocator that feeds documents from a thread's
 * scratch space within a budget and from a growing heap arena beyond it, typed writers and readers
 * for object members, a parser and a writer. json_parse runs RapidJSON's iterative reader through
 * BudgetedHandler into the document, so a parse that needs more memory than allowed stops early
 * and is reported as too large. Each reader leaves its output untouched when a member is missing
 * or of the wrong form. json_write serialises a tree and, when it refuses, records why in a
 * thread-local message that json_write_failure returns.
 */
#include "asset_db/json.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "asset_db/atomic_file.h"
#include "core/linear_allocator.h"
#include "core/log.h"

namespace qel {

namespace {

// Share of the thread's scratch space that a document never takes, so the code
// around it keeps room for its own scratch work.
constexpr uint64_t kMaxScratchReserve = 4ull << 20;

// Each overflow chunk starts with this header, whose first bytes hold the pointer to the chunk
// made before it.
constexpr size_t kOverflowHeader = 16;  // keeps the blocks 16-byte aligned
constexpr uint64_t kFirstChunk = 1ull << 20;
constexpr uint64_t kMaxChunk = 64ull << 20;

// The budget for a document on this delegate is unlimited unless the delegate is a
// LinearAllocator. Then it is the free space minus a held-back quarter of it, capped at 4 MiB.
// With 8 MiB free the reserve is 2 MiB and the budget 6 MiB; with 40 MiB free the reserve caps at
// 4 MiB, leaving 36 MiB.
uint64_t scratch_budget(Allocator* delegate) {
    auto* linear = dynamic_cast<LinearAllocator*>(delegate);
    if (!linear) return ~0ull;
    const uint64_t capacity = linear->capacity();
    const uint64_t offset = linear->offset();
    if (offset >= capacity) return 0;
    const uint64_t left = capacity - offset;
    const uint64_t reserve = left / 4 < kMaxScratchReserve ? left / 4 : kMaxScratchReserve;
    return left - reserve;
}

}  // namespace

// ---- JsonAllocator -------------------------------------------------------

JsonAllocator::JsonAllocator(Allocator* delegate) : mDelegate(delegate), mBudget(scratch_budget(delegate)) {}

// Frees only the overflow chunks, walking back through the header links; blocks taken from the
// delegate are not freed here.
JsonAllocator::~JsonAllocator() {
    Allocator* process = memory_globals::system_allocator();
    while (mOverflow) {
        void* next = *static_cast<void**>(mOverflow);
        if (process) process->deallocate(mOverflow);
        mOverflow = next;
    }
}

void* JsonAllocator::overflow_block(size_t size) {
    // Blocks are carved in 16-byte steps: a request of 20 bytes takes 32.
    const uint64_t need = (static_cast<uint64_t>(size) + 15u) & ~uint64_t(15);
    if (mChunkLeft < need) {
        // A growing arena on the process allocator: chunks of at least 1 MiB,
        // twice the last one up to 64 MiB, or as large as one block needs.
        Allocator* process = memory_globals::system_allocator();
        // Chunk sizes run 1, 2, 4 MiB and so on up to 64 MiB, and a block larger than that gets a
        // chunk of its own size plus the header.
        mChunkSize = mChunkSize ? std::min<uint64_t>(mChunkSize * 2, kMaxChunk) : kFirstChunk;
        const uint64_t chunk = std::max<uint64_t>(mChunkSize, need + kOverflowHeader);
        void* block = process ? process->allocate(chunk, 16) : nullptr;
        if (!block) {
            // RapidJSON cannot take a null block: nothing sensible is left to do.
            QEL_LOG_ERROR("JSON", "Out of memory: %llu more bytes for a JSON document could not be had.",
                          static_cast<unsigned long long>(chunk));
            std::abort();
        }
        *static_cast<void**>(block) = mOverflow;
        mOverflow = block;
        mChunkNext = static_cast<char*>(block) + kOverflowHeader;
        mChunkLeft = chunk - kOverflowHeader;
    }
    void* result = mChunkNext;
    mChunkNext += need;
    mChunkLeft -= need;
    return result;
}

void* JsonAllocator::Malloc(size_t size) {
    if (size == 0) return nullptr;
    // Without a delegate the allocator marks itself failed, so a parse stops and callers that
    // check failed() refuse to write. It still hands out a block because RapidJSON cannot take
    // null.
    if (mDelegate == nullptr) {
        QEL_ASSERT(mDelegate != nullptr);
        mFailed = true;
        return overflow_block(size);
    }
    // Up to 7 bytes of alignment gap come with every block.
    const uint64_t cost = static_cast<uint64_t>(size) + 7u;
    // Once one block has gone to the overflow arena, every later one does too, even if scratch
    // would have room again.
    if (mOverflow || cost > mBudget - mUsed) return overflow_block(size);
    void* block = mDelegate->allocate(size, 8);
    // A delegate that refuses despite the budget also falls back to the arena.
    if (!block) return overflow_block(size);
    mUsed += cost;
    return block;
}

// Never frees or grows in place: it takes a new block and copies the smaller of the two sizes.
// Shrinking 64 bytes to 16 copies 16, and the old block stays until the allocator goes.
void* JsonAllocator::Realloc(void* originalPtr, size_t originalSize, size_t newSize) {
    if (newSize == 0) return nullptr;
    void* block = Malloc(newSize);
    if (originalPtr && originalSize) std::memcpy(block, originalPtr, originalSize < newSize ? originalSize : newSize);
    return block;
}

// ---- member writers --------------------------------------------------------

namespace {

// Members go only into objects. The key is copied into the allocator, and AddMember moves `value`
// in, leaving the caller's value null.
void add(JsonValue& object, const char* name, JsonValue& value, JsonAllocator& allocator) {
    if (!object.IsObject()) {
        QEL_ASSERT(object.IsObject());
        return;
    }
    JsonValue key(name ? name : "", allocator);
    object.AddMember(key, value, allocator);
}

// Writes the values as an array of doubles in argument order, reserving its exact length first.
template <typename... F>
void add_numbers(JsonValue& object, const char* name, JsonAllocator& allocator, F... values) {
    JsonValue array(rapidjson::kArrayType);
    array.Reserve(sizeof...(values), allocator);
    (array.PushBack(JsonValue(static_cast<double>(values)), allocator), ...);
    add(object, name, array, allocator);
}

}  // namespace

void json_add_member(JsonValue& object, const char* name, bool value, JsonAllocator& allocator) {
    JsonValue v(value);
    add(object, name, v, allocator);
}

void json_add_member(JsonValue& object, const char* name, float value, JsonAllocator& allocator) {
    JsonValue v(static_cast<double>(value));
    add(object, name, v, allocator);
}

void json_add_member(JsonValue& object, const char* name, uint32_t value, JsonAllocator& allocator) {
    JsonValue v(static_cast<unsigned>(value));
    add(object, name, v, allocator);
}

void json_add_member(JsonValue& object, const char* name, uint64_t value, JsonAllocator& allocator) {
    JsonValue v(static_cast<uint64_t>(value));
    add(object, name, v, allocator);
}

void json_add_member(JsonValue& object, const char* name, const char* text, JsonAllocator& allocator) {
    // The text is copied into the document, so `text` need not outlive it; null writes an empty
    // string.
    JsonValue v(text ? text : "", allocator);
    add(object, name, v, allocator);
}

void json_add_member(JsonValue& object, const char* name, float2 value, JsonAllocator& allocator) {
    add_numbers(object, name, allocator, value.x, value.y);
}

void json_add_member(JsonValue& object, const char* name, float3 value, JsonAllocator& allocator) {
    add_numbers(object, name, allocator, value.x, value.y, value.z);
}

void json_add_member(JsonValue& object, const char* name, float4 value, JsonAllocator& allocator) {
    add_numbers(object, name, allocator, value.x, value.y, value.z, value.w);
}

void json_add_member(JsonValue& object, const char* name, quaternion value, JsonAllocator& allocator) {
    add_numbers(object, name, allocator, value.x, value.y, value.z, value.w);
}

void json_add_member(JsonValue& object, const char* name, uint2 value, JsonAllocator& allocator) {
    // Unlike the float vectors, the elements stay unsigned integers, which uint_array accepts on
    // reading.
    JsonValue array(rapidjson::kArrayType);
    array.Reserve(2, allocator);
    array.PushBack(JsonValue(static_cast<unsigned>(value.x)), allocator);
    array.PushBack(JsonValue(static_cast<unsigned>(value.y)), allocator);
    add(object, name, array, allocator);
}

void json_add_member(JsonValue& object, const char* name, JsonValue& value, JsonAllocator& allocator) {
    add(object, name, value, allocator);
}

// ---- member readers ----------------------------------------------------------

const JsonValue* json_find_member(const JsonValue& object, const char* name) {
    // Null for a non-object or a null name. With duplicate keys, FindMember gives the first.
    if (!object.IsObject() || name == nullptr) return nullptr;
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

namespace {

// An array of exactly `count` elements (or of at least `count` when `atLeast`)
// whose first `count` elements pass `accepted`.
const JsonValue* checked_array(const JsonValue* v, uint32_t count, bool atLeast, bool (JsonValue::*accepted)() const) {
    if (!v || !v->IsArray()) return nullptr;
    const uint32_t size = v->Size();
    // Exactly `count` elements, or at least that many when atLeast; extra elements are never
    // checked or read.
    if (atLeast ? size < count : size != count) return nullptr;
    for (uint32_t i = 0; i < count; ++i)
        if (!((*v)[i].*accepted)()) return nullptr;
    return v;
}

const JsonValue* number_array(const JsonValue* v, uint32_t count, bool atLeast) {
    return checked_array(v, count, atLeast, &JsonValue::IsNumber);
}

const JsonValue* uint_array(const JsonValue* v, uint32_t count, bool atLeast) {
    return checked_array(v, count, atLeast, &JsonValue::IsUint);
}

// Callers check the index and the number type first.
float element(const JsonValue& array, uint32_t i) { return static_cast<float>(array[i].GetDouble()); }

}  // namespace

bool json_get_value(const JsonValue* v, bool& out) {
    if (!v || !v->IsBool()) return false;
    out = v->GetBool();
    return true;
}

bool json_get_member(const JsonValue& object, const char* name, bool& out) {
    return json_get_value(json_find_member(object, name), out);
}

bool json_get_value(const JsonValue* v, float& out) {
    if (!v || !v->IsNumber()) return false;
    out = static_cast<float>(v->GetDouble());
    return true;
}

bool json_get_member(const JsonValue& object, const char* name, float& out) {
    return json_get_value(json_find_member(object, name), out);
}

bool json_get_value(const JsonValue* v, uint32_t& out) {
    // IsUint refuses negative numbers and numbers past the uint32_t range, so those leave `out` as
    // it was.
    if (!v || !v->IsUint()) return false;
    out = v->GetUint();
    return true;
}

bool json_get_member(const JsonValue& object, const char* name, uint32_t& out) {
    return json_get_value(json_find_member(object, name), out);
}

bool json_get_value(const JsonValue* v, uint64_t& out) {
    if (!v || !v->IsUint64()) return false;
    out = v->GetUint64();
    return true;
}

bool json_get_member(const JsonValue& object, const char* name, uint64_t& out) {
    return json_get_value(json_find_member(object, name), out);
}

bool json_get_value(const JsonValue* v, const char*& text, uint32_t& length) {
    if (!v || !v->IsString()) return false;
    text = v->GetString();
    length = static_cast<uint32_t>(strnlen(text, v->GetStringLength()));
    return true;
}

bool json_get_member(const JsonValue& object, const char* name, const char*& text, uint32_t& length) {
    return json_get_value(json_find_member(object, name), text, length);
}

bool json_get_value(const JsonValue* v, float2& out) {
    // Exactly two numbers: a three-element array is refused, not cut short.
    v = number_array(v, 2, false);
    if (!v) return false;
    out = float2(element(*v, 0), element(*v, 1));
    return true;
}

bool json_get_member(const JsonValue& object, const char* name, float2& out) {
    return json_get_value(json_find_member(object, name), out);
}

bool json_get_value(const JsonValue* v, float3& out) {
    v = number_array(v, 3, false);
    if (!v) return false;
    out = float3(element(*v, 0), element(*v, 1), element(*v, 2));
    return true;
}

bool json_get_member(const JsonValue& object, const char* name, float3& out) {
    return json_get_value(json_find_member(object, name), out);
}

bool json_get_value(const JsonValue* v, float4& out) {
    v = number_array(v, 4, false);
    if (!v) return false;
    out = float4(element(*v, 0), element(*v, 1), element(*v, 2), element(*v, 3));
    return true;
}

bool json_get_member(const JsonValue& object, const char* name, float4& out) {
    return json_get_value(json_find_member(object, name), out);
}

bool json_get_value(const JsonValue* v, quaternion& out) {
    v = number_array(v, 4, false);
    if (!v) return false;
    quaternion q(element(*v, 0), element(*v, 1), element(*v, 2), element(*v, 3));
    const float length = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // Normalised to unit length, so [0, 0, 0, 2] reads as [0, 0, 0, 1]. All zeros is kept as it
    // stands rather than divided by zero.
    if (length != 0.0f) q = quaternion(q.x / length, q.y / length, q.z / length, q.w / length);
    out = q;
    return true;
}

bool json_get_member(const JsonValue& object, const char* name, quaternion& out) {
    return json_get_value(json_find_member(object, name), out);
}

bool json_get_value(const JsonValue* v, uint2& out) {
    v = uint_array(v, 2, false);
    if (!v) return false;
    out = uint2{(*v)[0].GetUint(), (*v)[1].GetUint()};
    return true;
}

bool json_get_member(const JsonValue& object, const char* name, uint2& out) {
    return json_get_value(json_find_member(object, name), out);
}

bool json_get_member(const JsonValue& object, const char* name, float* out, uint32_t count) {
    // At least `count` numbers, of which only the first `count` are read; a null `out` reports
    // false.
    const JsonValue* v = number_array(json_find_member(object, name), count, true);
    if (!v || !out) return false;
    for (uint32_t i = 0; i < count; ++i) out[i] = element(*v, i);
    return true;
}

bool json_get_member(const JsonValue& object, const char* name, uint32_t* out, uint32_t count) {
    const JsonValue* v = uint_array(json_find_member(object, name), count, true);
    if (!v || !out) return false;
    for (uint32_t i = 0; i < count; ++i) out[i] = (*v)[i].GetUint();
    return true;
}

namespace {

// rgb of a colour array: its first three numbers, or white when it is shorter.
// An array whose first three elements are not all numbers is not a colour.
bool color_of(const JsonValue& array, float3& rgb) {
    // Any array of fewer than three elements, the empty one included, reads as white: [0.5] gives
    // (1, 1, 1).
    if (array.Size() < 3) {
        rgb = float3(1.0f, 1.0f, 1.0f);
        return true;
    }
    for (uint32_t i = 0; i < 3; ++i)
        if (!array[i].IsNumber()) return false;
    rgb = float3(element(array, 0), element(array, 1), element(array, 2));
    return true;
}

}  // namespace

bool json_get_member(const JsonValue& object, const char* name, float3& out, JsonColorTag) {
    const JsonValue* v = json_find_member(object, name);
    if (!v || !v->IsArray()) return false;
    float3 rgb;
    if (!color_of(*v, rgb)) return false;
    out = rgb;
    return true;
}

bool json_get_member(const JsonValue& object, const char* name, const char* alphaName, float4& out) {
    float3 rgb(1.0f, 1.0f, 1.0f);
    bool found = false;
    const JsonValue* color = json_find_member(object, name);
    // Either part alone counts as found: an alpha without a colour gives white with that alpha,
    // and a colour without an alpha gets alpha 1.
    if (color && color->IsArray() && color_of(*color, rgb)) found = true;
    float alpha = 1.0f;
    const JsonValue* a = json_find_member(object, alphaName);
    if (a && a->IsNumber()) {
        alpha = static_cast<float>(a->GetDouble());
        found = true;
    }
    if (!found) return false;
    out = float4(rgb, alpha);
    return true;
}

// ---- parsing -------------------------------------------------------------------

namespace {

// Forwards the reader's events to the document and stops the parse as soon as
// the document's allocator runs out of its scratch budget.
struct BudgetedHandler {
    JsonDocument& document;
    JsonAllocator& allocator;

    // A false return makes RapidJSON stop the parse with an error, which json_parse, seeing the
    // failed allocator, reports as the document being too large.
    bool go_on(bool result) const { return result && !allocator.failed(); }
    bool Null() { return go_on(document.Null()); }
    bool Bool(bool b) { return go_on(document.Bool(b)); }
    bool Int(int i) { return go_on(document.Int(i)); }
    bool Uint(unsigned i) { return go_on(document.Uint(i)); }
    bool Int64(int64_t i) { return go_on(document.Int64(i)); }
    bool Uint64(uint64_t i) { return go_on(document.Uint64(i)); }
    bool Double(double d) { return go_on(document.Double(d)); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return go_on(document.RawNumber(s, n, copy)); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return go_on(document.String(s, n, copy)); }
    bool StartObject() { return go_on(document.StartObject()); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return go_on(document.Key(s, n, copy)); }
    bool EndObject(rapidjson::SizeType n) { return go_on(document.EndObject(n)); }
    bool StartArray() { return go_on(document.StartArray()); }
    bool EndArray(rapidjson::SizeType n) { return go_on(document.EndArray(n)); }
};

struct ParseGenerator {
    rapidjson::MemoryStream& stream;
    JsonAllocator& allocator;
    rapidjson::ParseResult result;

    // Called by Populate, which hands in the document as the target of the events.
    bool operator()(JsonDocument& document) {
        BudgetedHandler handler{document, allocator};
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator> reader;
        // Iterative: deeply nested input must not exhaust the call stack.
        result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
        return !result.IsError();
    }
};

}  // namespace

bool json_parse(JsonDocument& document, const char* text, uint64_t length, const char** error,
                uint64_t* errorOffset) {
    // A null text parses as empty, which fails as a document with no value.
    static const char kEmpty[] = "";
    if (text == nullptr) {
        text = kEmpty;
        length = 0;
    }
    rapidjson::MemoryStream stream(text, static_cast<size_t>(length));
    // A UTF-8 byte-order mark: each byte is skipped only when it comes next.
    if (static_cast<unsigned char>(stream.Peek()) == 0xEF) stream.Take();
    if (static_cast<unsigned char>(stream.Peek()) == 0xBB) stream.Take();
    if (static_cast<unsigned char>(stream.Peek()) == 0xBF) stream.Take();

    ParseGenerator generator{stream, document.GetAllocator(), rapidjson::ParseResult()};
    document.Populate(generator);
    // Success needs both a parse without error and an allocator that never failed.
    if (!generator.result.IsError() && !document.GetAllocator().failed()) return true;

    // The partial tree is dropped, so a failed document holds null.
    document.SetNull();
    if (error) {
        // An allocator failure is named ahead of the parse code, which would only say that the
        // handler stopped the parse.
        if (document.GetAllocator().failed()) {
            *error = kJsonTooLargeText;
        } else {
            const char* text_of_code = rapidjson::GetParseError_En(generator.result.Code());
            *error = text_of_code ? text_of_code : "Unknown error.";
        }
    }
    // The offset is where the reader stopped, also when it stopped for lack of memory.
    if (errorOffset) *errorOffset = generator.result.Offset();
    return false;
}

bool json_parse_object(JsonDocument& document, const char* text, uint64_t length, const char* tag) {
    const char* error = nullptr;
    if (!json_parse(document, text, length, &error)) {
        QEL_LOG_ERROR(tag, "Error while parsing the json data: %s", error);
        return false;
    }
    if (!document.IsObject()) {
        QEL_LOG_ERROR(tag, "Error while parsing the json data: %s", "The document root is not an object.");
        return false;
    }
    return true;
}

// ---- serialising ---------------------------------------------------------------

namespace {

// RapidJSON's writer refuses NaN and infinity by default, so these are the values that make Accept
// fail.
bool is_bad_number(const JsonValue& v) { return v.IsDouble() && !std::isfinite(v.GetDouble()); }

// Name of the member that holds the first NaN or infinite number, for the message.
const char* find_bad_number(const JsonValue& value, const char* name) {
    if (is_bad_number(value)) return name;
    if (value.IsObject()) {
        for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it)
            if (const char* found = find_bad_number(it->value, it->name.GetString())) return found;
    } else if (value.IsArray()) {
        for (auto it = value.Begin(); it != value.End(); ++it)
            if (const char* found = find_bad_number(*it, name)) return found;
    }
    return nullptr;
}

}  // namespace

namespace {

// Kept per thread, so writes on different threads keep their own last failure; longer messages are
// cut to 191 characters.
thread_local char tFailure[192] = "";
thread_local bool tFailureIsMemory = false;

}  // namespace

// Only set_json_write_failure changes the message, so a successful write leaves the last failure
// in place.
const char* json_write_failure() { return tFailure; }

bool json_write_failure_is_memory() { return tFailureIsMemory; }

void set_json_write_failure(bool memory, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(tFailure, sizeof(tFailure), format, args);
    va_end(args);
    tFailureIsMemory = memory;
}

bool json_write(const JsonValue& root, bool pretty, String& out, const char* tag) {
    rapidjson::StringBuffer buffer;
    bool written;
    if (pretty) {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 4);
        // Accept returns false when the writer refuses a value; the incomplete text in the buffer
        // is then thrown away with it.
        written = root.Accept(writer);
    } else {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        written = root.Accept(writer);
    }
    if (!written) {
        const char* member = find_bad_number(root, "");
        QEL_LOG_ERROR(tag, "Refusing to write the JSON text: member \"%s\" holds a NaN or infinite number.",
                      member ? member : "");
        set_json_write_failure(false, "member \"%s\" holds a NaN or infinite number", member ? member : "");
        return false;
    }
    const size_t size = buffer.GetSize();
    // String lengths are uint32_t, so the text must stay below 0xFFFFFFFF bytes.
    if (size >= 0xFFFFFFFFull) {
        QEL_LOG_ERROR(tag, "Refusing to write the JSON text: %zu bytes do not fit in a string.", size);
        set_json_write_failure(true, "%zu bytes of text do not fit in a string", size);
        return false;
    }
    // The copy fills the `size` bytes that end at the pointer resize returns.
    char* end = out.resize(static_cast<uint32_t>(size));
    std::memcpy(end - size, buffer.GetString(), size);
    return true;
}

bool json_write_text_file(const String& text, bool written, const char* path, const char* tag) {
    // Lets a caller pass json_write's result straight in: a false flag logs an error and leaves
    // the file untouched.
    if (!written) {
        QEL_LOG_ERROR(tag, "The file %s was not written.", path ? path : "");
        return false;
    }
    return write_file_atomically(path, text.c_str(), text.length(), tag);
}

}  // namespace qel

#pragma once
// JSON documents on the calling thread's scratch memory, and the JSON form of the
// engine value types shared by every JSON file of the asset database:
// identifiers as unsigned integers, float3 as [x, y, z], quaternions as
// [x, y, z, w] (normalised when read), texts as strings.
#include <cstdint>

#include <rapidjson/document.h>

#include "core/allocator.h"
#include "core/math/types.h"
#include "core/memory_globals.h"
#include "core/string.h"

namespace qel {

// RapidJSON allocator over an engine allocator (the thread's LinearAllocator in
// every reader and writer). Blocks are never given back one by one: the scope
// that owns the scratch memory rewinds it.
//
// Over a LinearAllocator it takes at most what the allocator has left minus a
// reserve, so a large document cannot exhaust the thread's scratch space. What
// does not fit there (or what the delegate refuses) comes from a growing arena
// on the process allocator, freed with the JsonAllocator: a document of any
// size can be built. Without a delegate it asserts and marks itself failed.
class JsonAllocator {
public:
    static const bool kNeedFree = false;

    JsonAllocator() = default;
    explicit JsonAllocator(Allocator* delegate);
    ~JsonAllocator();
    JsonAllocator(const JsonAllocator&) = delete;
    JsonAllocator& operator=(const JsonAllocator&) = delete;

    void* Malloc(size_t size);
    void* Realloc(void* originalPtr, size_t originalSize, size_t newSize);
    static void Free(void*) {}

    bool failed() const { return mFailed; }
    uint64_t budget() const { return mBudget; }

    Allocator* mDelegate = nullptr;

private:
    void* overflow_block(size_t size);

    uint64_t mBudget = ~0ull;  // bytes the delegate may still be asked for
    uint64_t mUsed = 0;
    void* mOverflow = nullptr;  // singly linked list of the arena's chunks
    char* mChunkNext = nullptr;
    uint64_t mChunkLeft = 0;
    uint64_t mChunkSize = 0;
    bool mFailed = false;
};

using JsonValue = rapidjson::GenericValue<rapidjson::UTF8<>, JsonAllocator>;
using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonAllocator, rapidjson::CrtAllocator>;

// Tag that selects the lenient colour reader of json_get_member.
struct JsonColorTag {};
inline constexpr JsonColorTag kJsonColor{};

// Member writers: append one member named `name` (copied) to `object`.
void json_add_member(JsonValue& object, const char* name, bool value, JsonAllocator& allocator);
void json_add_member(JsonValue& object, const char* name, float value, JsonAllocator& allocator);
void json_add_member(JsonValue& object, const char* name, uint32_t value, JsonAllocator& allocator);
void json_add_member(JsonValue& object, const char* name, uint64_t value, JsonAllocator& allocator);
// A null text is written as "".
void json_add_member(JsonValue& object, const char* name, const char* text, JsonAllocator& allocator);
void json_add_member(JsonValue& object, const char* name, float2 value, JsonAllocator& allocator);
void json_add_member(JsonValue& object, const char* name, float3 value, JsonAllocator& allocator);
void json_add_member(JsonValue& object, const char* name, float4 value, JsonAllocator& allocator);
void json_add_member(JsonValue& object, const char* name, quaternion value, JsonAllocator& allocator);
void json_add_member(JsonValue& object, const char* name, uint2 value, JsonAllocator& allocator);
// Moves a nested object or array into the member; `value` is left null.
void json_add_member(JsonValue& object, const char* name, JsonValue& value, JsonAllocator& allocator);

// Member readers: true when `object` is an object holding `name` in the accepted
// form and the output was written; otherwise the output is left exactly as it was.
// The first of two members with the same name is the one found.
const JsonValue* json_find_member(const JsonValue& object, const char* name);
bool json_get_member(const JsonValue& object, const char* name, bool& out);
// Any number, converted to a 32-bit float.
bool json_get_member(const JsonValue& object, const char* name, float& out);
// Integers only: negative numbers, reals (1.0 included) and values out of range are refused.
bool json_get_member(const JsonValue& object, const char* name, uint32_t& out);
bool json_get_member(const JsonValue& object, const char* name, uint64_t& out);
// The document's characters (no copy) and their length up to the first NUL.
bool json_get_member(const JsonValue& object, const char* name, const char*& text, uint32_t& length);
// Arrays of exactly 2, 3 or 4 numbers (unsigned integers for uint2).
bool json_get_member(const JsonValue& object, const char* name, float2& out);
bool json_get_member(const JsonValue& object, const char* name, float3& out);
bool json_get_member(const JsonValue& object, const char* name, float4& out);
// Four numbers as (x, y, z, w), normalised unless the length is 0.
bool json_get_member(const JsonValue& object, const char* name, quaternion& out);
bool json_get_member(const JsonValue& object, const char* name, uint2& out);
// The same readers for a member's value found beforehand (null: absent).
bool json_get_value(const JsonValue* value, bool& out);
bool json_get_value(const JsonValue* value, float& out);
bool json_get_value(const JsonValue* value, uint32_t& out);
bool json_get_value(const JsonValue* value, uint64_t& out);
bool json_get_value(const JsonValue* value, const char*& text, uint32_t& length);
bool json_get_value(const JsonValue* value, float2& out);
bool json_get_value(const JsonValue* value, float3& out);
bool json_get_value(const JsonValue* value, float4& out);
bool json_get_value(const JsonValue* value, quaternion& out);
bool json_get_value(const JsonValue* value, uint2& out);
// The first `count` elements of an array of at least `count`.
bool json_get_member(const JsonValue& object, const char* name, float* out, uint32_t count);
bool json_get_member(const JsonValue& object, const char* name, uint32_t* out, uint32_t count);
// Colour: an array of any length; its first three numbers when it has three or
// more elements, else (1, 1, 1).
bool json_get_member(const JsonValue& object, const char* name, float3& out, JsonColorTag);
// Colour with alpha: rgb as above from `name` ((1, 1, 1) when absent), alpha the
// number under `alphaName` (1.0 when absent); false only when neither is usable.
bool json_get_member(const JsonValue& object, const char* name, const char* alphaName, float4& out);

// Parses `length` bytes (no terminating NUL needed; a UTF-8 byte-order mark is
// skipped) into `document`, strict JSON with exactly one value. On failure it
// returns false with a readable reason in `error` and, when given, the byte
// offset of the fault in `errorOffset`; the document is then null.
bool json_parse(JsonDocument& document, const char* text, uint64_t length, const char** error,
                uint64_t* errorOffset = nullptr);

// The reading procedure of the scene and camera-profile files: json_parse, and
// "Error while parsing the json data: %s" logged under `tag` when the text is
// not JSON or its root is not an object.
bool json_parse_object(JsonDocument& document, const char* text, uint64_t length, const char* tag);

// Serialises `root` (compact, or pretty with four-space indentation) into `out`.
// A NaN or infinite number cannot be written as JSON: the write is refused, the
// member is named in an error logged under `tag`, and `out` is left unchanged.
bool json_write(const JsonValue& root, bool pretty, String& out, const char* tag);

// Why the last refused JSON write on the calling thread was refused, for
// callers that pass the reason on ("" when nothing was refused yet), and
// whether it was for want of memory rather than for the record's values.
const char* json_write_failure();
bool json_write_failure_is_memory();
void set_json_write_failure(bool memory, const char* format, ...);

// Puts a serialised text into the file at `path` through a temporary file;
// `written` false (the writer refused the record) logs and leaves the file alone.
bool json_write_text_file(const String& text, bool written, const char* path, const char* tag);

// Serialises `record` with `write` into the file at `path`: a refused or failed
// write leaves the old file as it was.
template <typename Record>
bool json_write_file(const Record& record, bool (*write)(const Record&, String&, bool), const char* path,
                     bool pretty, const char* tag) {
    Allocator* allocator = memory_globals::system_allocator();
    if (!allocator) return false;
    String text(allocator);
    const bool written = write(record, text, pretty);
    return json_write_text_file(text, written, path, tag);
}

// The error text for a document that had no memory to be built in.
inline constexpr const char* kJsonTooLargeText = "There is no memory for the JSON document.";

}  // namespace qel

#pragma once
// JSON text written straight from records, without a document in between:
// the same bytes as the document writer of json.h (compact, or pretty with
// four-space indentation; numbers in the shortest form that reads back to the
// same double), into a buffer that grows on an engine allocator.
#include <cstdint>
#include <cstring>

#include "core/allocator.h"
#include "core/string.h"

namespace qel {

// Writes a finite number as JSON (at most 32 bytes) and returns the end: the
// shortest form for numbers that hold a 32-bit float exactly, and otherwise
// the document writer's form; either reads back to the same double.
char* format_json_number(double d, char* buffer);

// Writes `text` as a JSON string, quotes included, and returns the end; the
// buffer must hold 6 * length + 2 bytes (every byte escaped as \u00XX).
char* format_json_string(const char* text, uint32_t length, char* buffer);

class JsonTextWriter {
public:
    JsonTextWriter(Allocator* allocator, bool pretty);
    ~JsonTextWriter();
    JsonTextWriter(const JsonTextWriter&) = delete;
    JsonTextWriter& operator=(const JsonTextWriter&) = delete;

    void start_object();
    void end_object();
    void start_array();
    void end_array();
    // `name` is written as given: member names are plain ASCII without escapes.
    void key(const char* name, uint32_t length) {
        prefix();
        mLastKey = name;
        mLastKeyLength = length;
        char* p = reserve(length + 2);
        if (!p) return;
        p[0] = '"';
        std::memcpy(p + 1, name, length);
        p[length + 1] = '"';
        mSize += length + 2;
    }
    template <uint32_t N>
    void key(const char (&name)[N]) {
        key(name, N - 1);
    }
    void value(bool b);
    void value(uint32_t u);
    void value(uint64_t u);
    // A NaN or infinite number cannot be written: the writer fails and
    // remembers the member it was for.
    void value(double d);
    void value(float f) { value(static_cast<double>(f)); }
    // A null text is written as "".
    void value(const char* text);
    void value(const char* text, uint32_t length);

    // Members of the common forms.
    template <uint32_t N, typename T>
    void member(const char (&name)[N], T v) {
        key(name, N - 1);
        value(v);
    }
    template <uint32_t N>
    void numbers(const char (&name)[N], const float* values, uint32_t count) {
        key(name, N - 1);
        start_array();
        for (uint32_t i = 0; i < count; ++i) value(values[i]);
        end_array();
    }

    // Sends the text on in pieces instead of holding it whole: `sink` gets the
    // bytes each time about `chunk` of them have gathered, and the rest at
    // finish(). A sink that returns false fails the writer.
    using Sink = bool (*)(void* context, const char* data, uint64_t size);
    void stream_to(Sink sink, void* context, uint64_t chunk);
    // Hands the last bytes to the sink; false when the writer failed.
    bool finish();

    // Text laid out by the caller in this writer's form goes in as it is:
    // begin_value() writes what goes before a value at the current level,
    // raw() gives room for `bytes` more (null once the writer failed) and
    // raw_end() takes the end of what was written there.
    void begin_value() { prefix(); }
    char* raw(uint64_t bytes) { return reserve(bytes); }
    void raw_end(const char* end) { mSize = static_cast<uint64_t>(end - mData); }
    uint32_t depth() const { return mDepth; }
    bool pretty() const { return mPretty; }

    // Makes room for about `bytes` of text up front (a hint; growth still works).
    void expect(uint64_t bytes) { reserve(bytes); }

    bool failed() const { return mFailure != Failure::None; }
    // True when the failure is a NaN or infinite number (see bad_member).
    bool refused_number() const { return mFailure == Failure::NotFinite; }
    // True when the sink refused the text (it reported why itself).
    bool sink_failed() const { return mFailure == Failure::Sink; }
    // Why the text could not be made, for a message.
    const char* failure_text() const;
    // The member that held the first NaN or infinite number ("" at the root).
    const char* bad_member() const { return mBadMember; }
    uint64_t size() const { return mSize; }
    const char* data() const { return mData; }

    // Moves the text into `out` (replacing what it held). False when the
    // writer failed or the text does not fit in a String; `out` is then unchanged.
    bool take(String& out);

private:
    enum class Failure { None, NotFinite, OutOfMemory, TooLong, Sink };
    struct Level {
        uint32_t count;
        bool array;
    };
    static constexpr uint32_t kMaxDepth = 32;
    static constexpr uint32_t kIndent = 4;
    // "\n" and enough spaces for every level.
    static const char kIndentText[1 + kMaxDepth * kIndent];

    // Room for `bytes` more at the end (null once the writer failed).
    char* reserve(uint64_t bytes) {
        if (mCapacity - mSize >= bytes && mFailure == Failure::None) return mData + mSize;
        return grow(bytes);
    }
    char* grow(uint64_t bytes);
    // What goes before a value or a key at the current level.
    void prefix() {
        if (mDepth == 0) return;
        Level& level = mLevels[mDepth - 1];
        if (level.array || level.count % 2 == 0) {
            // An element, or a member's key: a comma after the first, then a new line.
            const uint32_t comma = level.count > 0 ? 1u : 0u;
            const uint32_t indent = mPretty ? 1 + mDepth * kIndent : 0;
            if (comma + indent == 0) {
                // compact, first element: nothing before it
            } else if (char* p = reserve(comma + indent)) {
                p[0] = ',';
                std::memcpy(p + comma, kIndentText, indent);
                mSize += comma + indent;
            }
        } else if (char* p = reserve(2)) {
            // A member's value after its key.
            p[0] = ':';
            p[1] = ' ';
            mSize += mPretty ? 2 : 1;
        }
        ++level.count;
    }
    void close(char bracket);

    Allocator* mAllocator;
    bool mPretty;
    char* mData = nullptr;
    uint64_t mSize = 0;
    uint64_t mCapacity = 0;
    Level mLevels[kMaxDepth] = {};
    uint32_t mDepth = 0;
    Failure mFailure = Failure::None;
    Sink mSink = nullptr;
    void* mSinkContext = nullptr;
    const char* mLastKey = "";
    uint32_t mLastKeyLength = 0;
    char mBadMember[64] = {};
};

}  // namespace qel

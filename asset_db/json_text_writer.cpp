#include "asset_db/json_text_writer.h"

#include <cmath>
#include <cstring>

#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/itoa.h>

#include "core/vector.h"

namespace qel {

namespace {

constexpr uint64_t kFirstCapacity = 64u << 10;

// The escape each byte needs inside a string: 0 none, 'u' \u00XX, else \<c>.
struct EscapeTable {
    char escape[256];
    constexpr EscapeTable() : escape() {
        for (uint32_t c = 0; c < 0x20; ++c) escape[c] = 'u';
        escape['\b'] = 'b';
        escape['\t'] = 't';
        escape['\n'] = 'n';
        escape['\f'] = 'f';
        escape['\r'] = 'r';
        escape['"'] = '"';
        escape['\\'] = '\\';
    }
};
constexpr EscapeTable kEscapes;

constexpr uint64_t kTen16 = 10000000000000000ull;
constexpr uint64_t kTen17 = 100000000000000000ull;

// 5^0 .. 5^23: every power the float path below multiplies by.
constexpr uint64_t power_of_five(int n) { return n == 0 ? 1u : 5u * power_of_five(n - 1); }

constexpr uint64_t kFivesTable[24] = {
    power_of_five(0),  power_of_five(1),  power_of_five(2),  power_of_five(3),  power_of_five(4),  power_of_five(5),
    power_of_five(6),  power_of_five(7),  power_of_five(8),  power_of_five(9),  power_of_five(10), power_of_five(11),
    power_of_five(12), power_of_five(13), power_of_five(14), power_of_five(15), power_of_five(16), power_of_five(17),
    power_of_five(18), power_of_five(19), power_of_five(20), power_of_five(21), power_of_five(22), power_of_five(23)};


// Drops the trailing zeros of n (not 0) and returns how many there were.
int strip_zeros(uint64_t& n) {
    int zeros = 0;
    while (n % 100000000u == 0) {
        n /= 100000000u;
        zeros += 8;
    }
    if (n % 10000u == 0) {
        n /= 10000u;
        zeros += 4;
    }
    if (n % 100u == 0) {
        n /= 100u;
        zeros += 2;
    }
    if (n % 10u == 0) {
        n /= 10u;
        zeros += 1;
    }
    return zeros;
}



// Digits of a positive double that holds a 32-bit float exactly (every number
// the engine's records hold): the exact value when it has at most 17
// significant digits, else its correct rounding to 17, which reads back to the
// same double. False for values the 64-bit arithmetic does not cover.
bool float_digits(double d, char* buffer, int& length, int& exponent) {
    const float f = static_cast<float>(d);
    if (static_cast<double>(f) != d || !(d >= 1e-7) || !(d < 1e16)) return false;
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof(bits));
    const uint32_t biased = (bits >> 23) & 0xFFu;
    uint64_t m = bits & 0x7FFFFFu;
    if (biased == 0) return false;  // subnormal: below the range anyway
    m |= 0x800000u;
    const int e = static_cast<int>(biased) - 150;
    // floor(log10(d)) estimated from the binary exponent, then corrected.
    const int log2 = static_cast<int>(biased) - 127;
    int decimal = (log2 * 1233) >> 12;
    static constexpr double kPowers[] = {1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4,
                                         1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
    if (decimal + 1 >= -7 && decimal + 1 <= 16 && d >= kPowers[decimal + 1 + 7]) ++decimal;

    // d * 10^p = P / 2^k exactly, with p chosen so that its integer part q
    // has 17 digits; r is what the division leaves.
    using u128 = unsigned __int128;
    int p = 0, k = 0, up = 0;
    u128 P = 0, r = 0;
    uint64_t q = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3) return false;
        p = 16 - decimal;
        if (p < 0 || p > 23) return false;
        P = static_cast<u128>(m) * kFivesTable[p];
        const int s = e + p;
        u128 whole;
        if (s >= 0) {
            if (s > 60) return false;
            P <<= s;
            whole = P;
            k = 0;
            up = s;
            r = 0;
        } else {
            k = -s;
            if (k > 60) return false;
            whole = P >> k;
            r = P - (whole << k);
            up = 0;
        }
        if (whole >= kTen17) {
            ++decimal;
        } else if (whole < kTen16) {
            --decimal;
        } else {
            q = static_cast<uint64_t>(whole);
            break;
        }
    }
    const u128 half = k > 0 ? static_cast<u128>(1) << (k - 1) : 0;
    const bool exact = r == 0;

    // Whether c * 10^j (in units of 10^-p) lies strictly inside d's rounding
    // interval, so that it reads back as d. The double's half gap is
    // 2^(e - 30), or 2^(e - 31) below a power of two; the smaller is used on
    // both sides. Scaled by 2^(k + shift): |c 10^j 2^(k + shift) - P 2^shift| < 5^p 2^up.
    const int halfShift = m == (1u << 23) ? 31 : 30;
    const auto reads_back = [&](uint64_t c, uint64_t tens) {
        const u128 a = static_cast<u128>(c) * tens << (k + halfShift);
        const u128 b = P << halfShift;
        return (a > b ? a - b : b - a) < (static_cast<u128>(kFivesTable[p]) << up);
    };

    // The correct rounding to 17 digits always reads back; one to 16 or 15
    // may too, and the exact value may be shorter still.
    uint64_t n = q + ((r > half || (r == half && k > 0 && (q & 1u))) ? 1u : 0u);
    int digits = 17;
    if (n == kTen17) {
        // Rounded up to the next power of ten: "1" there is the shortest form.
        buffer[0] = '1';
        length = 1;
        exponent = decimal + 1;
        return true;
    }
    uint64_t shorter = n;
    const int zeros = strip_zeros(shorter);
    if (!(exact && 17 - zeros <= 15) && k + halfShift <= 60) {
        // The correct rounding to 16 digits is at least as close as any 15-digit
        // decimal: when it does not read back, neither does a shorter one.
        const uint64_t a16 = q / 10, b16 = q % 10;
        const uint64_t n16 = a16 + ((b16 > 5 || (b16 == 5 && (r != 0 || (a16 & 1u)))) ? 1u : 0u);
        if (reads_back(n16, 10)) {
            n = n16;
            digits = 16;
            const uint64_t a15 = q / 100, b15 = q % 100;
            const uint64_t n15 = a15 + ((b15 > 50 || (b15 == 50 && (r != 0 || (a15 & 1u)))) ? 1u : 0u);
            if (reads_back(n15, 100)) {
                n = n15;
                digits = 15;
            }
        }
    }
    // n * 10^(decimal - digits + 1), written without its trailing zeros.
    const int tail = digits == 17 ? zeros : strip_zeros(n);
    if (digits == 17) n = shorter;
    char* end = rapidjson::internal::u64toa(n, buffer);
    length = static_cast<int>(end - buffer);
    exponent = decimal - (digits - 1) + tail;
    return true;
}

}  // namespace

char* format_json_number(double d, char* buffer) {
    if (d == 0.0) {
        if (std::signbit(d)) *buffer++ = '-';
        std::memcpy(buffer, "0.0", 3);
        return buffer + 3;
    }
    char* start = buffer;
    double magnitude = d;
    if (d < 0) {
        *start++ = '-';
        magnitude = -d;
    }
    // Whole numbers below 2^53 (scales of 1, counts): the digits and ".0".
    if (magnitude < 9007199254740992.0) {
        const uint64_t whole = static_cast<uint64_t>(magnitude);
        if (static_cast<double>(whole) == magnitude) {
            char* end = rapidjson::internal::u64toa(whole, start);
            std::memcpy(end, ".0", 2);
            return end + 2;
        }
    }
    int length = 0, exponent = 0;
    if (float_digits(magnitude, start, length, exponent))
        return rapidjson::internal::Prettify(start, length, exponent, 324);
    return rapidjson::internal::dtoa(d, buffer);
}

char* format_json_string(const char* text, uint32_t length, char* buffer) {
    char* out = buffer;
    *out++ = '"';
    // Most texts (names, paths) need no escape: they are copied whole.
    uint32_t plain = 0;
    while (plain < length && !kEscapes.escape[static_cast<unsigned char>(text[plain])]) ++plain;
    if (plain > 0) std::memcpy(out, text, plain);
    out += plain;
    static const char kHex[] = "0123456789ABCDEF";
    for (uint32_t i = plain; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const char escape = kEscapes.escape[c];
        if (!escape) {
            *out++ = static_cast<char>(c);
        } else if (escape == 'u') {
            std::memcpy(out, "\\u00", 4);
            out[4] = kHex[c >> 4];
            out[5] = kHex[c & 15];
            out += 6;
        } else {
            out[0] = '\\';
            out[1] = escape;
            out += 2;
        }
    }
    *out++ = '"';
    return out;
}

const char JsonTextWriter::kIndentText[1 + kMaxDepth * kIndent] = {
#define QEL_SPACES8 ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '
#define QEL_SPACES32 QEL_SPACES8, QEL_SPACES8, QEL_SPACES8, QEL_SPACES8
    '\n', QEL_SPACES32, QEL_SPACES32, QEL_SPACES32, QEL_SPACES32
#undef QEL_SPACES32
#undef QEL_SPACES8
};

JsonTextWriter::JsonTextWriter(Allocator* allocator, bool pretty) : mAllocator(allocator), mPretty(pretty) {}

JsonTextWriter::~JsonTextWriter() {
    if (mData) mAllocator->deallocate(mData);
}

void JsonTextWriter::stream_to(Sink sink, void* context, uint64_t chunk) {
    mSink = sink;
    mSinkContext = context;
    reserve(chunk);
}

bool JsonTextWriter::finish() {
    if (mFailure != Failure::None) return false;
    if (mSink && mSize > 0) {
        if (!mSink(mSinkContext, mData, mSize)) mFailure = Failure::Sink;
        mSize = 0;
    }
    return mFailure == Failure::None;
}

char* JsonTextWriter::grow(uint64_t bytes) {
    if (mFailure != Failure::None) return nullptr;
    if (mCapacity - mSize >= bytes) return mData + mSize;
    if (mSink && mSize > 0) {
        // What has gathered goes on; the buffer is used again.
        if (!mSink(mSinkContext, mData, mSize)) {
            mFailure = Failure::Sink;
            return nullptr;
        }
        mSize = 0;
        if (mCapacity >= bytes) return mData;
    }
    uint64_t capacity = mCapacity ? mCapacity : kFirstCapacity;
    while (capacity - mSize < bytes) capacity += capacity / 2;
    void* block = mAllocator ? (mData ? mAllocator->reallocate(mData, capacity, 8) : mAllocator->allocate(capacity, 8))
                             : nullptr;
    if (!block) {
        mFailure = Failure::OutOfMemory;
        return nullptr;
    }
    mData = static_cast<char*>(block);
    mCapacity = capacity;
    return mData + mSize;
}

void JsonTextWriter::start_object() {
    prefix();
    if (mDepth == kMaxDepth) {
        mFailure = Failure::TooLong;
        return;
    }
    mLevels[mDepth++] = Level{0, false};
    if (char* p = reserve(1)) p[0] = '{', ++mSize;
}

void JsonTextWriter::start_array() {
    prefix();
    if (mDepth == kMaxDepth) {
        mFailure = Failure::TooLong;
        return;
    }
    mLevels[mDepth++] = Level{0, true};
    if (char* p = reserve(1)) p[0] = '[', ++mSize;
}

void JsonTextWriter::close(char bracket) {
    if (mDepth == 0) return;
    const bool empty = mLevels[--mDepth].count == 0;
    if (mPretty && !empty) {
        const uint32_t length = 1 + mDepth * kIndent;
        if (char* p = reserve(length)) {
            std::memcpy(p, kIndentText, length);
            mSize += length;
        }
    }
    if (char* p = reserve(1)) p[0] = bracket, ++mSize;
}

void JsonTextWriter::end_object() { close('}'); }

void JsonTextWriter::end_array() { close(']'); }

void JsonTextWriter::value(bool b) {
    prefix();
    char* p = reserve(5);
    if (!p) return;
    std::memcpy(p, b ? "true" : "false", b ? 4 : 5);
    mSize += b ? 4 : 5;
}

void JsonTextWriter::value(uint32_t u) {
    prefix();
    char* p = reserve(10);
    if (!p) return;
    mSize += static_cast<uint64_t>(rapidjson::internal::u32toa(u, p) - p);
}

void JsonTextWriter::value(uint64_t u) {
    prefix();
    char* p = reserve(20);
    if (!p) return;
    mSize += static_cast<uint64_t>(rapidjson::internal::u64toa(u, p) - p);
}

void JsonTextWriter::value(double d) {
    prefix();
    if (!std::isfinite(d)) {
        if (mFailure == Failure::None) {
            mFailure = Failure::NotFinite;
            const uint32_t n = mLastKeyLength < sizeof(mBadMember) - 1 ? mLastKeyLength : sizeof(mBadMember) - 1;
            std::memcpy(mBadMember, mLastKey, n);
            mBadMember[n] = '\0';
        }
        return;
    }
    char* p = reserve(32);
    if (!p) return;
    mSize += static_cast<uint64_t>(format_json_number(d, p) - p);
}

void JsonTextWriter::value(const char* text) { value(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0u); }

void JsonTextWriter::value(const char* text, uint32_t length) {
    prefix();
    // Worst case every byte becomes \u00XX.
    char* p = reserve(static_cast<uint64_t>(length) * 6 + 2);
    if (!p) return;
    mSize += static_cast<uint64_t>(format_json_string(text, length, p) - p);
}

const char* JsonTextWriter::failure_text() const {
    switch (mFailure) {
        case Failure::None: return "";
        case Failure::NotFinite: return "a NaN or infinite number cannot be written as JSON";
        case Failure::OutOfMemory: return "out of memory for the JSON text";
        case Failure::TooLong: return "the JSON text is larger than 4 GiB or nested too deeply";
        case Failure::Sink: return "the text could not be passed on";
    }
    return "";
}

bool JsonTextWriter::take(String& out) {
    if (mFailure == Failure::None && mSize >= 0xFFFFFFFFull) mFailure = Failure::TooLong;
    if (mSink) return false;  // the text went to the sink
    if (mFailure != Failure::None) return false;
    char* end = reserve(1);
    if (!end) return false;
    *end = '\0';
    const uint32_t total = static_cast<uint32_t>(mSize + 1);
    Vector<char>& chars = out.mChars;
    if (chars.mAllocator == mAllocator && mCapacity <= 0xFFFFFFFFull) {
        // Hand the block over instead of copying it.
        chars.mAllocator->deallocate(chars.mData);
        chars.mData = mData;
        chars.mSize = total;
        chars.mCapacity = static_cast<uint32_t>(mCapacity);
        mData = nullptr;
        mSize = mCapacity = 0;
        return true;
    }
    char* target = out.resize(total - 1) - (total - 1);
    if (!out.mChars.mData) {
        mFailure = Failure::OutOfMemory;
        return false;
    }
    std::memcpy(target, mData, total - 1);
    return true;
}

}  // namespace qel

// Binary crate layers (.usdc). Every count, index and offset read from the
// file is checked against the file's size and the tables already read before
// it is used; compressed sections are LZ4 blocks, integer tables are
// delta-coded with a two-bit code per value.
#include <lz4.h>

#include <cmath>
#include <cstring>
#include <set>

#include "importers/usd/usd_readers.h"

namespace qel::usd {
namespace {

// Decoded tables never grow past this; a file asking for more is refused.
constexpr uint64_t kMaxElements = uint64_t(1) << 28;
// LZ4 expands a block by at most this much, which bounds what a compressed
// size can honestly decode to.
constexpr uint64_t kMaxExpansion = 256;
constexpr int kMaxRecursion = 32;

// One table-of-contents entry. The file supplies 16 name bytes and the 17th byte stays zero, so
// the strcmp in section() always stops inside the array even when a name fills all 16 bytes.
struct Section {
    char name[17] = {};
    uint64_t start = 0;
    uint64_t size = 0;
};

// Decodes one crate file into the Layer. read_all builds the tables in a fixed order (tokens,
// strings, fields, field sets, paths, descs) because each later table is checked against the ones
// before it. The file bytes are referenced through a pointer and not copied, so they must stay
// alive while the Crate is in use.
class Crate {
public:
    Crate(const uint8_t* data, size_t size, Layer& layer) : mData(data), mSize(size), mLayer(layer) {}

    // Falls back to a generic message only if a step failed without recording one through err().
    bool read(std::string& error) {
        if (!read_all()) {
            error = mError.empty() ? "malformed crate file" : mError;
            return false;
        }
        return true;
    }

private:
    // Keeps only the first message, so the innermost failure is reported and later context is
    // added around it rather than replacing it. It always returns false, so `return err(...)` both
    // records and fails.
    bool err(const std::string& what) {
        if (mError.empty()) mError = what;
        return false;
    }

    // ---- a bounded cursor over the file ----
    struct Cursor {
        // Reads are bounded by size. ok is sticky: once one read fails, every later get returns a
        // zero value and bytes returns false. This lets a caller do several reads and check ok
        // once.
        const uint8_t* data;
        uint64_t size;
        uint64_t pos;
        bool ok = true;
        template <typename T>
        T get() {
            T value{};
            // pos may already lie past size because at() does no check, so that case is tested
            // first. Comparing size - pos instead of pos + sizeof(T) avoids overflow when pos is
            // huge.
            if (!ok || pos > size || size - pos < sizeof(T)) {
                ok = false;
                return value;
            }
            std::memcpy(&value, data + pos, sizeof(T));
            pos += sizeof(T);
            return value;
        }
        bool bytes(void* out, uint64_t n) {
            if (!ok || pos > size || size - pos < n) return ok = false;
            std::memcpy(out, data + pos, n);
            pos += n;
            return true;
        }
    };
    // Cursor at an absolute file offset. An offset past the end is not rejected here; the first
    // read from it fails instead.
    Cursor at(uint64_t pos) const { return Cursor{mData, mSize, pos}; }

    bool read_all() {
        // Header layout: the magic at byte 0, then major, minor and patch version bytes at 8 to
        // 10, then the table-of-contents offset at byte 16.
        if (mSize < 88 || std::memcmp(mData, "PXR-USDC", 8) != 0) return err("not a crate file");
        // Packs the version as 0xMMmmpp. For example, the bytes 0, 8, 0 give 0x000800, which is
        // 0.8.0 and is compared against thresholds elsewhere.
        mVersion = (uint32_t(mData[8]) << 16) | (uint32_t(mData[9]) << 8) | mData[10];
        if (mVersion < 0x000400) return err("crate versions before 0.4.0 are not read");
        Cursor c = at(16);
        uint64_t tocOffset = c.get<uint64_t>();
        Cursor toc = at(tocOffset);
        uint64_t count = toc.get<uint64_t>();
        // At most 64 sections. Each one costs 32 bytes of table of contents (16 name bytes plus
        // two 8-byte fields).
        if (!toc.ok || count > 64) return err("bad table of contents");
        for (uint64_t i = 0; i < count; ++i) {
            Section s;
            // The return value is not checked here; the sticky ok flag checked two lines below
            // covers it together with both gets.
            toc.bytes(s.name, 16);
            s.start = toc.get<uint64_t>();
            s.size = toc.get<uint64_t>();
            // The end of the section is tested by subtraction against the remaining size, so start
            // + size cannot overflow.
            if (!toc.ok || s.start > mSize || mSize - s.start < s.size) return err("section outside the file");
            mSections.push_back(s);
        }
        // The order matters: strings index tokens, fields index tokens, field sets index fields,
        // and descs index paths and field sets.
        return read_tokens() && read_strings() && read_fields() && read_fieldsets() && read_paths() && read_descs();
    }

    // Linear search that returns the first section with that name. Later duplicates are ignored,
    // and nullptr means the section is absent.
    const Section* section(const char* name) const {
        for (const Section& s : mSections)
            if (std::strcmp(s.name, name) == 0) return &s;
        return nullptr;
    }

    // LZ4 data split into chunks: a leading chunk count (0: one block).
    bool decompress(Cursor& c, uint64_t compressedSize, uint64_t expectedSize, std::vector<char>& out) {
        // The compressed bytes must lie inside the file from the cursor onward; min() keeps the
        // subtraction from wrapping when pos is past size. The output is capped at kMaxElements *
        // 8 bytes.
        if (compressedSize > c.size - std::min(c.pos, c.size) || expectedSize > kMaxElements * 8)
            return err("compressed data outside the file");
        if (compressedSize < 1) return err("empty compressed data");
        // Bounds the output by what the input can expand to. For example, 10 compressed bytes may
        // claim at most 10 * 256 + 64 = 2624 bytes.
        if (expectedSize > compressedSize * kMaxExpansion + 64) return err("compressed data claims too much");
        const char* src = reinterpret_cast<const char*>(c.data + c.pos);
        // The cursor moves past the whole compressed block before decoding, so whatever follows is
        // read from after it.
        c.pos += compressedSize;
        out.assign(expectedSize, 0);
        // The first byte is the chunk count. Zero means the rest is one LZ4 block with no size
        // prefix.
        uint8_t chunks = static_cast<uint8_t>(src[0]);
        if (chunks == 0) {
            if (compressedSize - 1 > uint64_t(INT32_MAX)) return err("compressed block too large");
            int n = LZ4_decompress_safe(src + 1, out.data(), int(compressedSize - 1), int(expectedSize));
            // LZ4_decompress_safe returns the number of bytes it wrote, or a negative number on
            // corrupt input. The block must fill the expected size exactly.
            if (n < 0 || uint64_t(n) != expectedSize) return err("corrupt compressed data");
            return true;
        }
        // Input position, starting just past the chunk-count byte.
        uint64_t in = 1;
        uint64_t written = 0;
        for (uint8_t i = 0; i < chunks; ++i) {
            // Each chunk starts with a 4-byte signed size that must fit in what remains.
            if (compressedSize - in < 4) return err("corrupt compressed chunk");
            int32_t chunkSize;
            std::memcpy(&chunkSize, src + in, 4);
            in += 4;
            if (chunkSize < 0 || uint64_t(chunkSize) > compressedSize - in) return err("corrupt compressed chunk");
            // The space still free in out is passed as the output limit, so a chunk cannot write
            // past the expected size.
            int n = LZ4_decompress_safe(src + in, out.data() + written, chunkSize, int(expectedSize - written));
            if (n < 0) return err("corrupt compressed chunk");
            written += uint64_t(n);
            in += uint64_t(chunkSize);
        }
        // The chunks together must produce exactly the expected number of bytes.
        if (written != expectedSize) return err("compressed data of the wrong size");
        return true;
    }

    // Delta-coded integers: the common delta, two-bit codes, then the deltas
    // that differ from it as 1, 2 or 4 byte (8-byte ints: 2, 4 or 8) values.
    template <typename Int>
    bool decode_ints(const char* data, uint64_t size, uint64_t count, std::vector<Int>& out) {
        using Small = std::conditional_t<sizeof(Int) == 4, int8_t, int16_t>;
        using Medium = std::conditional_t<sizeof(Int) == 4, int16_t, int32_t>;
        using Large = std::conditional_t<sizeof(Int) == 4, int32_t, int64_t>;
        // An empty table needs no header and no codes, so it succeeds without reading anything.
        out.clear();
        if (count == 0) return true;
        // Two bits per value, rounded up to whole bytes. For example, 5 values need 10 bits, which
        // is 2 bytes.
        uint64_t codeBytes = (count * 2 + 7) / 8;
        // The common delta has the width of Large, which equals sizeof(Int) with the aliases
        // above.
        if (size < sizeof(Large) + codeBytes) return err("integer table too short");
        Large common;
        std::memcpy(&common, data, sizeof(Large));
        const uint8_t* codes = reinterpret_cast<const uint8_t*>(data) + sizeof(Large);
        uint64_t pos = sizeof(Large) + codeBytes;
        out.resize(count);
        Large prev = 0;
        for (uint64_t i = 0; i < count; ++i) {
            // Value i takes its code from byte i/4, starting at bit 2*(i%4), low bits first. For
            // example, i = 5 reads bits 2 and 3 of byte 1.
            int code = (codes[i / 4] >> (2 * (i % 4))) & 3;
            // Code 0 keeps the common delta; codes 1, 2 and 3 read an explicit delta of the Small,
            // Medium or Large width.
            Large delta = common;
            // Reads one explicit delta of the tag's type and sign-extends it into Large. It
            // returns false if the type does not fit in the remaining bytes.
            auto take = [&](auto tag) {
                using T = decltype(tag);
                // pos never exceeds size: it starts within the bound checked above and grows only
                // after this test.
                if (size - pos < sizeof(T)) return false;
                T v;
                std::memcpy(&v, data + pos, sizeof(T));
                pos += sizeof(T);
                delta = Large(v);
                return true;
            };
            bool ok = code == 0 || (code == 1 ? take(Small{}) : code == 2 ? take(Medium{}) : take(Large{}));
            if (!ok) return err("integer table too short");
            // Each value is the running sum of deltas. For example, a common delta of 1 with all
            // codes 0 gives 1, 2, 3. The sum is done unsigned so that wrap-around is defined.
            prev = Large(uint64_t(prev) + uint64_t(delta));
            out[i] = Int(prev);
        }
        return true;
    }

    // Reads a compressed integer table: an 8-byte compressed size, then LZ4 data whose decoded
    // form decode_ints turns into count values. The count is charged to the decoding budget before
    // any work is done.
    template <typename Int>
    bool compressed_ints(Cursor& c, uint64_t count, std::vector<Int>& out) {
        if (count > kMaxElements) return err("integer table too large");
        if (!spend(count)) return false;
        uint64_t compressedSize = c.get<uint64_t>();
        if (!c.ok) return err("integer table outside the file");
        // Largest possible encoded size: a common delta, the two-bit codes, and one full-width
        // delta per value. For example, 16 int32 values need 4 + 4 + 64 = 72 bytes.
        uint64_t workSize = sizeof(Int) + (count * 2 + 7) / 8 + count * sizeof(Int);
        // The encoded size is unknown until decoded: decompress into the bound.
        if (compressedSize > c.size - std::min(c.pos, c.size) || compressedSize < 1)
            return err("integer table outside the file");
        // Each value takes at least two bits once decompressed.
        if (count / 4 > compressedSize * kMaxExpansion + 64) return err("integer table claims too much");
        // No more space is reserved than the compressed size can expand to.
        workSize = std::min<uint64_t>(workSize, compressedSize * kMaxExpansion + 64);
        uint64_t written = 0;
        if (!decompress_bounded(c, compressedSize, workSize, written)) return false;
        // Only the bytes actually written are decoded. decode_ints rejects the table if they are
        // too few for count values.
        return decode_ints(mScratch.data(), written, count, out);
    }

    // Decompresses into mScratch, which only grows, so its bytes are not cleared each time.
    bool decompress_bounded(Cursor& c, uint64_t compressedSize, uint64_t capacity, uint64_t& written) {
        // Callers must already have checked that compressedSize is at least 1 and lies inside the
        // file; this method does not repeat those checks.
        const char* src = reinterpret_cast<const char*>(c.data + c.pos);
        c.pos += compressedSize;
        // Bytes of mScratch beyond written may hold data from an earlier table. Only the first
        // written bytes are ever passed on.
        if (mScratch.size() < capacity) mScratch.resize(capacity);
        char* out = mScratch.data();
        uint8_t chunks = static_cast<uint8_t>(src[0]);
        written = 0;
        if (chunks == 0) {
            if (compressedSize - 1 > uint64_t(INT32_MAX) || capacity > uint64_t(INT32_MAX))
                return err("compressed block too large");
            // Here a shorter output is allowed, unlike in decompress; capacity is only an upper
            // limit.
            int n = LZ4_decompress_safe(src + 1, out, int(compressedSize - 1), int(capacity));
            if (n < 0) return err("corrupt compressed data");
            written = uint64_t(n);
        } else {
            uint64_t in = 1;
            for (uint8_t i = 0; i < chunks; ++i) {
                if (compressedSize - in < 4) return err("corrupt compressed chunk");
                int32_t chunkSize;
                std::memcpy(&chunkSize, src + in, 4);
                in += 4;
                if (chunkSize < 0 || uint64_t(chunkSize) > compressedSize - in) return err("corrupt compressed chunk");
                // Each chunk may fill only what earlier chunks left free, clamped to the int range
                // LZ4 accepts.
                uint64_t room = capacity - written;
                int n = LZ4_decompress_safe(src + in, out + written, chunkSize,
                                            int(std::min<uint64_t>(room, INT32_MAX)));
                if (n < 0) return err("corrupt compressed chunk");
                written += uint64_t(n);
                in += uint64_t(chunkSize);
            }
        }
        return true;
    }

    bool read_tokens() {
        const Section* s = section("TOKENS");
        if (!s) return err("no TOKENS section");
        Cursor c = at(s->start);
        // Layout: token count, decoded byte size, compressed size, then the compressed
        // NUL-separated token text.
        uint64_t count = c.get<uint64_t>();
        uint64_t rawSize = c.get<uint64_t>();
        uint64_t compressedSize = c.get<uint64_t>();
        // Each token needs at least its NUL terminator, so the decoded size can never be smaller
        // than the count.
        if (!c.ok || count > kMaxElements || rawSize > kMaxElements || rawSize < count) return err("bad token table");
        std::vector<char> chars;
        if (!decompress(c, compressedSize, rawSize, chars)) return false;
        mTokens.reserve(count);
        size_t pos = 0;
        for (uint64_t i = 0; i < count; ++i) {
            // Searches only from pos to the end of the buffer. A missing terminator fails instead
            // of reading past the buffer.
            const void* nul = std::memchr(chars.data() + pos, 0, chars.size() - pos);
            if (!nul) return err("token table not terminated");
            size_t end = size_t(static_cast<const char*>(nul) - chars.data());
            // The token excludes its NUL. For example, "a\0bc\0" with a count of 2 gives "a" and
            // "bc". Any bytes after the last counted token are ignored.
            mTokens.emplace_back(chars.data() + pos, end - pos);
            pos = end + 1;
        }
        return true;
    }

    bool read_strings() {
        const Section* s = section("STRINGS");
        if (!s) return err("no STRINGS section");
        Cursor c = at(s->start);
        uint64_t count = c.get<uint64_t>();
        // Each entry is 4 bytes, so the count is capped by the bytes left in the file.
        if (!c.ok || count > (mSize - c.pos) / 4) return err("bad string table");
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t token = c.get<uint32_t>();
            if (token >= mTokens.size()) return err("string names no token");
            // The string table maps a string index to a token index. read_index follows it when
            // given &mStrings.
            mStrings.push_back(token);
        }
        return true;
    }

    bool read_fields() {
        const Section* s = section("FIELDS");
        if (!s) return err("no FIELDS section");
        Cursor c = at(s->start);
        uint64_t count = c.get<uint64_t>();
        if (!c.ok || count > kMaxElements) return err("bad field table");
        std::vector<uint32_t> names;
        // The field names come first as a compressed table of token indexes.
        if (!compressed_ints(c, count, names)) return false;
        uint64_t repsSize = c.get<uint64_t>();
        std::vector<char> reps;
        // Then one 8-byte value descriptor per field, decompressed as a single block. count * 8
        // cannot overflow because count is at most kMaxElements.
        if (!c.ok || !decompress(c, repsSize, count * 8, reps)) return err("bad field values");
        for (uint64_t i = 0; i < count; ++i) {
            if (names[i] >= mTokens.size()) return err("field names no token");
            uint64_t rep;
            // The descriptor is copied in native byte order; unpack splits it into flags, type and
            // payload.
            std::memcpy(&rep, reps.data() + i * 8, 8);
            mFields.push_back({names[i], rep});
        }
        return true;
    }

    bool read_fieldsets() {
        const Section* s = section("FIELDSETS");
        if (!s) return err("no FIELDSETS section");
        Cursor c = at(s->start);
        uint64_t count = c.get<uint64_t>();
        if (!c.ok) return err("bad field sets");
        // A flat list of field indexes. ~0 ends each run, and a desc names the index where its run
        // starts.
        if (!compressed_ints(c, count, mFieldSets)) return false;
        for (uint32_t index : mFieldSets)
            if (index != ~uint32_t(0) && index >= mFields.size()) return err("field set names no field");
        return true;
    }

    bool read_paths() {
        const Section* s = section("PATHS");
        if (!s) return err("no PATHS section");
        Cursor c = at(s->start);
        // total is the number of path slots and encoded is the number of tree entries. Three
        // parallel compressed tables of encoded entries follow.
        uint64_t total = c.get<uint64_t>();
        uint64_t encoded = c.get<uint64_t>();
        if (!c.ok || total > kMaxElements || encoded > kMaxElements || !spend(total)) return err("bad path table");
        std::vector<uint32_t> pathIndexes;
        std::vector<int32_t> tokenIndexes, jumps;
        if (!compressed_ints(c, encoded, pathIndexes) || !compressed_ints(c, encoded, tokenIndexes) ||
            !compressed_ints(c, encoded, jumps))
            return false;
        // Slots the tree never reaches stay empty strings.
        mPaths.assign(total, std::string());
        // Walk the tree iteratively: each entry is a child of the previous
        // one unless it is a sibling jumped to.
        struct Pending {
            // A sibling run still to be walked: the parent path its entries hang under and the
            // index of its first entry.
            std::string parent;
            uint64_t index;
        };
        std::vector<Pending> stack{{std::string(), 0}};
        uint64_t visited = 0;
        while (!stack.empty()) {
            Pending p = std::move(stack.back());
            stack.pop_back();
            std::string parent = p.parent;
            uint64_t index = p.index;
            while (true) {
                // Counting every visit caps the walk at encoded steps, so jumps that form a cycle
                // still end in an error.
                if (index >= encoded || ++visited > encoded) return err("bad path tree");
                uint32_t slot = pathIndexes[index];
                if (slot >= total) return err("path index outside the table");
                std::string path;
                // An entry walked with no parent is the root and is named "/".
                if (parent.empty()) {
                    path = "/";
                } else {
                    int64_t token = tokenIndexes[index];
                    // A negative token index marks a property name, which is joined to its parent
                    // with a dot.
                    bool property = token < 0;
                    uint64_t t = uint64_t(property ? -token : token);
                    if (t >= mTokens.size()) return err("path names no token");
                    const std::string& element = mTokens[t];
                    // Properties get "." + name. Elements beginning with '{' are appended with no
                    // separator. Other names go through append_child_path.
                    if (property)
                        path = parent + "." + element;
                    else if (!element.empty() && element[0] == '{')
                        path = parent + element;
                    else
                        path = append_child_path(parent, element);
                }
                mPaths[slot] = path;
                int32_t jump = jumps[index];
                // Jump codes: -1 means only a child follows; 0 means only a sibling follows; a
                // positive value means a child follows and the sibling is that many entries ahead;
                // -2 and below mean a leaf ending its run.
                bool hasChild = jump > 0 || jump == -1;
                bool hasSibling = jump >= 0;
                if (hasChild) {
                    if (hasSibling) {
                        // The pushed index may still reach encoded or beyond; the test at the top
                        // of the inner loop rejects it when it is popped.
                        if (uint64_t(jump) > encoded) return err("bad path tree");
                        // Example: an entry at index 1 with jump 2 continues with its child at
                        // index 2, and its sibling at index 3 is resumed later under the same
                        // parent.
                        stack.push_back({parent, index + uint64_t(jump)});
                    }
                    // The child case descends: the next entry's parent is this path.
                    parent = path;
                    ++index;
                } else if (hasSibling) {
                    ++index;
                } else {
                    break;
                }
            }
        }
        return true;
    }

    bool read_descs() {
        const Section* s = section("SPECS");
        if (!s) return err("no SPECS section");
        Cursor c = at(s->start);
        // Three parallel tables of count entries: path index, field set start, and desc type.
        uint64_t count = c.get<uint64_t>();
        if (!c.ok) return err("bad desc table");
        std::vector<uint32_t> paths, sets, types;
        if (!compressed_ints(c, count, paths) || !compressed_ints(c, count, sets) || !compressed_ints(c, count, types))
            return false;
        for (uint64_t i = 0; i < count; ++i) {
            // Types above 11 are rejected before the cast to DescType.
            if (paths[i] >= mPaths.size() || sets[i] >= mFieldSets.size() || types[i] > 11)
                return err("desc names nothing");
            // operator[] creates the desc or reuses it. A path named twice keeps the last type,
            // and its fields are merged by name.
            PathDesc& desc = mLayer.descs[mPaths[paths[i]]];
            desc.type = DescType(types[i]);
            // Walks the set from its start until a ~0 terminator or the end of the table.
            for (uint64_t f = sets[i]; f < mFieldSets.size() && mFieldSets[f] != ~uint32_t(0); ++f) {
                // No bounds check is needed here because read_fieldsets already checked every
                // index other than the terminator.
                const FieldEntry& entry = mFields[mFieldSets[f]];
                // Composition reads a specifier as one of its three values.
                if (mTokens[entry.name] == "specifier" && uint8_t(entry.rep >> 48) != SpecifierT)
                    err("specifier of another type");
                Field field;
                // unpack returns false without an error for types it does not read; such a field
                // is simply left out of the desc.
                if (mError.empty() && unpack(entry.rep, field, 0)) desc.fields[mTokens[entry.name]] = std::move(field);
                // Catches both the specifier check above, which records an error without
                // returning, and errors raised inside unpack.
                if (!mError.empty()) {
                    // Prefixes the field name and path to the first recorded message.
                    mError = "field " + mTokens[entry.name] + " of " + mPaths[paths[i]] + ": " + mError;
                    return false;
                }
            }
        }
        return true;
    }

    // ---- values ----

    enum Type : uint8_t {
        // Values count up from 1 in this order, and the numbers must match the type byte stored in
        // bits 48 to 55 of a value descriptor.
        Bool = 1, UChar, Int, UInt, Int64, UInt64, Half, Float, Double, String, Token, AssetPath,
        Matrix2d, Matrix3d, Matrix4d, Quatd, Quatf, Quath, Vec2d, Vec2f, Vec2h, Vec2i, Vec3d, Vec3f, Vec3h, Vec3i,
        Vec4d, Vec4f, Vec4h, Vec4i, Dictionary, TokenListOp, StringListOp, PathListOp, ReferenceListOp,
        IntListOp, Int64ListOp, UIntListOp, UInt64ListOp, PathVector, TokenVector, SpecifierT, Permission,
        Variability, VariantSelectionMap, TimeSamples, Payload, DoubleVector, LayerOffsetVector, StringVector,
        ValueBlock, ValueT, UnregisteredValue, UnregisteredValueListOp, PayloadListOp, TimeCode, PathExpression,
        Relocates,
    };

    static float half_to_float(uint16_t h) {
        // Sign bit, five exponent bits with bias 15, and ten mantissa bits.
        uint32_t sign = uint32_t(h >> 15) << 31;
        int exponent = (h >> 10) & 0x1f;
        uint32_t mantissa = h & 0x3ff;
        float value;
        // Subnormals are mantissa * 2^-24, and exponent 31 is infinity or NaN. Example: 0x3C00 has
        // exponent 15 and gives ldexp(1024, -10) = 1.0.
        if (exponent == 0)
            value = std::ldexp(float(mantissa), -24);
        else if (exponent == 31)
            value = mantissa ? NAN : INFINITY;
        else
            value = std::ldexp(float(mantissa | 0x400), exponent - 25);
        return sign ? -value : value;
    }

    // Element layout of the numeric types: scalar kind, component count, bytes per component.
    struct Layout {
        // ValueType is the kind the decoded numbers are stored as: Double, Int or Bool.
        ValueType type;
        uint32_t components;
        char scalar;  // 'b' bool/uchar, 'i' int32, 'u' uint32, 'l' int64, 'L' uint64, 'h' half, 'f', 'd'
    };
    // Returns false for every non-numeric type, which sends unpack on to its switch over the other
    // kinds.
    static bool layout_of(uint8_t type, Layout& l) {
        switch (type) {
            case Bool: l = {ValueType::Bool, 1, 'b'}; return true;
            // UChar is widened to Int but still read one byte per component.
            case UChar: l = {ValueType::Int, 1, 'b'}; return true;
            case Int: l = {ValueType::Int, 1, 'i'}; return true;
            case UInt: l = {ValueType::Int, 1, 'u'}; return true;
            case Int64: l = {ValueType::Int, 1, 'l'}; return true;
            case UInt64: l = {ValueType::Int, 1, 'L'}; return true;
            case Half: l = {ValueType::Double, 1, 'h'}; return true;
            case Float: l = {ValueType::Double, 1, 'f'}; return true;
            // TimeCode shares the double layout.
            case Double: case TimeCode: l = {ValueType::Double, 1, 'd'}; return true;
            case Matrix2d: l = {ValueType::Double, 4, 'd'}; return true;
            case Matrix3d: l = {ValueType::Double, 9, 'd'}; return true;
            case Matrix4d: l = {ValueType::Double, 16, 'd'}; return true;
            case Quatd: l = {ValueType::Double, 4, 'd'}; return true;
            case Quatf: l = {ValueType::Double, 4, 'f'}; return true;
            case Quath: l = {ValueType::Double, 4, 'h'}; return true;
            case Vec2d: l = {ValueType::Double, 2, 'd'}; return true;
            case Vec2f: l = {ValueType::Double, 2, 'f'}; return true;
            case Vec2h: l = {ValueType::Double, 2, 'h'}; return true;
            case Vec2i: l = {ValueType::Int, 2, 'i'}; return true;
            case Vec3d: l = {ValueType::Double, 3, 'd'}; return true;
            case Vec3f: l = {ValueType::Double, 3, 'f'}; return true;
            case Vec3h: l = {ValueType::Double, 3, 'h'}; return true;
            case Vec3i: l = {ValueType::Int, 3, 'i'}; return true;
            case Vec4d: l = {ValueType::Double, 4, 'd'}; return true;
            case Vec4f: l = {ValueType::Double, 4, 'f'}; return true;
            case Vec4h: l = {ValueType::Double, 4, 'h'}; return true;
            case Vec4i: l = {ValueType::Int, 4, 'i'}; return true;
            default: return false;
        }
    }
    // 'l', 'L' and 'd' fall through to the default of 8 bytes.
    static uint32_t scalar_bytes(char s) {
        switch (s) {
            case 'b': return 1;
            case 'h': return 2;
            case 'i': case 'u': case 'f': return 4;
            default: return 8;
        }
    }
    // Every scalar widens to double. 64-bit integers beyond 2^53 lose precision.
    static double scalar_at(const uint8_t* p, char s) {
        switch (s) {
            case 'b': return *p;
            case 'h': { uint16_t v; std::memcpy(&v, p, 2); return half_to_float(v); }
            case 'i': { int32_t v; std::memcpy(&v, p, 4); return v; }
            case 'u': { uint32_t v; std::memcpy(&v, p, 4); return v; }
            case 'f': { float v; std::memcpy(&v, p, 4); return v; }
            case 'l': { int64_t v; std::memcpy(&v, p, 8); return double(v); }
            case 'L': { uint64_t v; std::memcpy(&v, p, 8); return double(v); }
            default: { double v; std::memcpy(&v, p, 8); return v; }
        }
    }
    // Quaternions are stored imaginary part first; values keep the real part first.
    static void quat_real_first(std::vector<double>& numbers, size_t first) {
        // Rotates the four values at first. For example, stored (1, 2, 3, 4) with real part 4
        // becomes (4, 1, 2, 3). The vector must hold at least first + 4 values.
        double real = numbers[first + 3];
        numbers[first + 3] = numbers[first + 2];
        numbers[first + 2] = numbers[first + 1];
        numbers[first + 1] = numbers[first];
        numbers[first] = real;
    }

    // Values shared by many descs are decoded once per desc: a budget tied to
    // the file's size keeps a small file from decoding into gigabytes.
    bool spend(uint64_t elements) {
        // The count accumulates across the whole file, not per table.
        mDecoded += elements;
        // The limit is the larger of 2^24 and 64 elements per file byte. For example, a 1 MiB file
        // may decode up to 67,108,864 elements.
        if (mDecoded > std::max<uint64_t>(uint64_t(1) << 24, uint64_t(mSize) * 64)) return err("values exceed the decoding budget");
        return true;
    }

    bool read_numbers(Cursor& c, const Layout& l, uint64_t count, std::vector<double>& out) {
        // Cannot overflow: count is capped at 2^28 before use and components are at most 16.
        uint64_t n = count * l.components;
        uint32_t width = scalar_bytes(l.scalar);
        // Every element needs width bytes in the file after the cursor, so a claimed count cannot
        // outrun the data.
        if (count > kMaxElements || n > (c.size - std::min(c.pos, c.size)) / width) return err("array outside the file");
        if (!spend(n)) return false;
        if (n == 0) return true;  // an empty vector has no storage to copy into
        // Appends to out, so a caller can collect several reads into one vector.
        size_t first = out.size();
        out.resize(first + n);
        const uint8_t* src = c.data + c.pos;
        double* dst = out.data() + first;
        if (l.scalar == 'f') {
            for (uint64_t i = 0; i < n; ++i) {
                float f;
                std::memcpy(&f, src + i * 4, 4);
                dst[i] = f;
            }
        } else if (l.scalar == 'd') {
            // Doubles are copied byte for byte in native order.
            std::memcpy(dst, src, n * 8);
        } else {
            for (uint64_t i = 0; i < n; ++i) dst[i] = scalar_at(src + i * width, l.scalar);
        }
        // Moves the cursor past the array so later reads continue after it.
        c.pos += n * width;
        return true;
    }

    // Reads a 4-byte index and resolves it: a path slot if path is set, else a string-table entry
    // through its token if table is given, else a token directly. path takes precedence over
    // table.
    bool read_index(Cursor& c, const std::vector<uint32_t>* table, std::string& out, bool path) {
        uint32_t index = c.get<uint32_t>();
        if (!c.ok) return err("value outside the file");
        if (path) {
            if (index >= mPaths.size()) return err("value names no path");
            out = mPaths[index];
        } else if (table) {
            if (index >= table->size()) return err("value names no string");
            out = mTokens[(*table)[index]];
        } else {
            if (index >= mTokens.size()) return err("value names no token");
            out = mTokens[index];
        }
        return true;
    }

    bool read_index_vector(Cursor& c, std::vector<std::string>& out, const std::vector<uint32_t>* table, bool path) {
        uint64_t count = c.get<uint64_t>();
        // Each index is 4 bytes, which bounds the count by the bytes remaining.
        if (!c.ok || count > (c.size - std::min(c.pos, c.size)) / 4) return err("list outside the file");
        if (!spend(count)) return false;
        out.resize(count);
        for (uint64_t i = 0; i < count; ++i)
            if (!read_index(c, table, out[i], path)) return false;
        return true;
    }

    template <typename T, typename ReadItem>
    bool read_list_op(Cursor& c, ListOp<T>& op, ReadItem readItem) {
        // Bit 1 marks the edit explicit. Each other bit says whether its list is present.
        uint8_t header = c.get<uint8_t>();
        if (!c.ok) return err("list edit outside the file");
        op.isExplicit = header & 1;
        auto list = [&](uint8_t bit, std::vector<T>& items) {
            if (!(header & bit)) return true;
            uint64_t count = c.get<uint64_t>();
            // Every item takes at least one byte, which bounds the count by the bytes remaining.
            if (!c.ok || count > c.size - std::min(c.pos, c.size)) return err("list edit outside the file");
            if (!spend(count)) return false;
            items.resize(count);
            for (uint64_t i = 0; i < count; ++i)
                if (!readItem(c, items[i])) return false;
            return true;
        };
        // Lists are read in the order explicit, added, prepended, appended, deleted, ordered. This
        // differs from bit order and must match the file layout.
        return list(2, op.explicitItems) && list(4, op.addedItems) && list(32, op.prependedItems) &&
               list(64, op.appendedItems) && list(8, op.deletedItems) && list(16, op.orderedItems);
    }

    // Each entry is a 4-byte key index, then an int64 offset, measured from where the offset
    // itself is stored, to the value's 8-byte descriptor. Reading resumes after that descriptor.
    bool skip_dictionary(Cursor& c, int depth) {
        if (depth > kMaxRecursion) return err("dictionary nested too deeply");
        uint64_t count = c.get<uint64_t>();
        if (!c.ok || count > c.size - std::min(c.pos, c.size)) return err("dictionary outside the file");
        for (uint64_t i = 0; i < count; ++i) {
            c.get<uint32_t>();  // key
            uint64_t start = c.pos;
            int64_t offset = c.get<int64_t>();
            // An offset of at least 8 points past the offset field itself. Example: an offset
            // stored at 100 with value 8 puts the descriptor at 108 and the next entry at 116.
            if (!c.ok || offset < 8 || uint64_t(offset) > c.size - start) return err("dictionary outside the file");
            Cursor value = at(start + uint64_t(offset));
            uint64_t rep = value.get<uint64_t>();
            if (!value.ok) return err("dictionary outside the file");
            Field ignored;
            // Values are decoded into a discarded Field so that nesting limits, bounds checks and
            // the budget still apply to them. A false return alone, meaning an unread type, is
            // tolerated.
            unpack(rep, ignored, depth + 1);
            if (!mError.empty()) return false;
            c.pos = value.pos;
        }
        return true;
    }

    bool read_reference(Cursor& c, Reference& ref, bool payload, int depth) {
        // The asset path goes through the string table; the prim path is a path index.
        if (!read_index(c, &mStrings, ref.assetPath, false)) return false;
        std::string path;
        if (!read_index(c, nullptr, path, true)) return false;
        // The root path "/" is stored as an empty prim path.
        ref.primPath = path == "/" ? std::string() : path;
        // Layer offset and scale: two doubles, always present for references, and for payloads
        // only from version 0.8.0.
        if (!payload || mVersion >= 0x000800) {
            c.get<double>();
            c.get<double>();
        }
        // References also carry a custom-data dictionary, which is read past but not kept.
        if (!payload) return skip_dictionary(c, depth + 1);
        return c.ok || err("reference outside the file");
    }

    // Bits in rep: 63 marks an array, 62 an inlined value, 61 compressed array data, 48 to 55 the
    // type; the low 48 bits are either a file offset or the inlined value itself.
    bool unpack(uint64_t rep, Field& field, int depth) {
        if (depth > kMaxRecursion) return err("values nested too deeply");
        bool isArray = rep >> 63;
        bool inlined = (rep >> 62) & 1;
        bool compressed = (rep >> 61) & 1;
        uint8_t type = uint8_t(rep >> 48);
        uint64_t payload = rep & ((uint64_t(1) << 48) - 1);
        Value& v = field.value;
        Layout l;
        if (layout_of(type, l)) {
            v.type = l.type;
            v.components = l.components;
            v.isArray = isArray;
            if (inlined) {
                // Inlined values are single elements.
                if (isArray) return err("inlined array");
                uint32_t low = uint32_t(payload);
                if (l.components == 1) {
                    // Inlined floats and doubles both hold 32-bit float bits.
                    if (l.scalar == 'f' || l.scalar == 'd') {
                        float f;
                        std::memcpy(&f, &low, 4);
                        v.numbers.push_back(f);
                    } else if (l.scalar == 'h') {
                        v.numbers.push_back(half_to_float(uint16_t(low)));
                    } else if (l.scalar == 'i' || l.scalar == 'l') {
                        // Signed kinds are sign-extended from the low 32 bits; others are read
                        // unsigned. For example, an inlined Int with payload 0xFFFFFFFF gives -1.
                        v.numbers.push_back(double(int32_t(low)));
                    } else {
                        v.numbers.push_back(double(low));
                    }
                } else if (type == Matrix2d || type == Matrix3d || type == Matrix4d) {
                    uint32_t n = type == Matrix2d ? 2 : type == Matrix3d ? 3 : 4;
                    v.numbers.assign(n * n, 0);
                    for (uint32_t i = 0; i < n; ++i) v.numbers[i * n + i] = int8_t(payload >> (8 * i));
                } else {
                    // Other inlined vectors have one signed byte per component. For example, Vec3i
                    // with payload 0x00FF01 gives (1, -1, 0).
                    for (uint32_t i = 0; i < l.components; ++i) v.numbers.push_back(int8_t(payload >> (8 * i)));
                    if (type == Quatd || type == Quatf || type == Quath) quat_real_first(v.numbers, 0);
                }
                return true;
            }
            // Empty arrays are written as no data at all.
            if (isArray && payload == 0) return true;
            // The payload is a file offset from here on.
            Cursor c = at(payload);
            if (!isArray) {
                if (!read_numbers(c, l, 1, v.numbers)) return false;
                if (type == Quatd || type == Quatf || type == Quath) quat_real_first(v.numbers, 0);
                return true;
            }
            // The element count is 64-bit from version 0.7.0 and 32-bit before.
            uint64_t count = mVersion >= 0x000700 ? c.get<uint64_t>() : c.get<uint32_t>();
            if (!c.ok || count > kMaxElements) return err("array outside the file");
            // Compression applies only to scalar arrays of at least 16 elements. Shorter or
            // multi-component arrays are read raw even when the flag is set.
            if (compressed && count >= 16 && l.components == 1) {
                // Unsigned 32-bit values pass through int32 and are reinterpreted on the way to
                // double.
                if (l.scalar == 'i' || l.scalar == 'u') {
                    std::vector<int32_t> ints;
                    if (!compressed_ints(c, count, ints)) return false;
                    v.numbers.resize(ints.size());
                    for (size_t i = 0; i < ints.size(); ++i)
                        v.numbers[i] = l.scalar == 'u' ? double(uint32_t(ints[i])) : double(ints[i]);
                    return true;
                }
                if (l.scalar == 'l' || l.scalar == 'L') {
                    std::vector<int64_t> ints;
                    if (!compressed_ints(c, count, ints)) return false;
                    v.numbers.resize(ints.size());
                    for (size_t i = 0; i < ints.size(); ++i)
                        v.numbers[i] = l.scalar == 'L' ? double(uint64_t(ints[i])) : double(ints[i]);
                    return true;
                }
                if (l.scalar == 'f' || l.scalar == 'd' || l.scalar == 'h') {
                    // A code byte chooses how float arrays are stored: 'i' as integers, 't' as a
                    // table of distinct values plus an index per element.
                    char code = c.get<char>();
                    if (code == 'i') {
                        std::vector<int32_t> ints;
                        if (!compressed_ints(c, count, ints)) return false;
                        v.numbers.assign(ints.begin(), ints.end());
                        return true;
                    }
                    if (code == 't') {
                        uint32_t lutSize = c.get<uint32_t>();
                        std::vector<double> lut;
                        // The lookup table is stored raw in the element's own scalar format and is
                        // charged to the budget.
                        if (!c.ok || !read_numbers(c, l, lutSize, lut)) return err("bad value table");
                        std::vector<uint32_t> indexes;
                        // Each element's table index comes from a compressed integer table.
                        if (!compressed_ints(c, count, indexes)) return false;
                        v.numbers.resize(indexes.size());
                        for (size_t i = 0; i < indexes.size(); ++i) {
                            if (indexes[i] >= lut.size()) return err("value table index outside the table");
                            v.numbers[i] = lut[indexes[i]];
                        }
                        return true;
                    }
                    return err("unknown array compression");
                }
            }
            if (!read_numbers(c, l, count, v.numbers)) return false;
            // Stored quaternions are reordered one element of four values at a time.
            if (type == Quatd || type == Quatf || type == Quath)
                for (uint64_t i = 0; i < count; ++i) quat_real_first(v.numbers, i * 4);
            return true;
        }
        // For every case below the payload is a file offset unless the value is inlined.
        Cursor c = at(payload);
        switch (type) {
            case String:
            case Token:
            case AssetPath: {
                v.type = type == String ? ValueType::String : type == Token ? ValueType::Token : ValueType::Asset;
                const std::vector<uint32_t>* table = type == String ? &mStrings : nullptr;
                v.isArray = isArray;
                if (inlined) {
                    if (isArray) return err("inlined array");
                    // An inlined index sits in the payload itself. A cursor over the 8-byte
                    // payload variable reads its first four bytes in memory.
                    Cursor fake{reinterpret_cast<const uint8_t*>(&payload), 8, 0};
                    std::string s;
                    if (!read_index(fake, table, s, false)) return false;
                    v.strings.push_back(s);
                    return true;
                }
                if (isArray && payload == 0) return true;  // an empty array
                if (!isArray) {
                    std::string s;
                    if (!read_index(c, table, s, false)) return false;
                    v.strings.push_back(s);
                    return true;
                }
                uint64_t count = mVersion >= 0x000700 ? c.get<uint64_t>() : c.get<uint32_t>();
                // 4 bytes per index bounds the count.
                if (!c.ok || count > (c.size - std::min(c.pos, c.size)) / 4) return err("array outside the file");
                if (!spend(count)) return false;
                v.strings.resize(count);
                for (uint64_t i = 0; i < count; ++i)
                    if (!read_index(c, table, v.strings[i], false)) return false;
                return true;
            }
            case SpecifierT:
            case Permission:
            case Variability: {
                // Enumerations: def, over, class; public, private; varying, uniform.
                const uint64_t last = type == SpecifierT ? 2 : 1;
                // The payload is the enumeration value itself. Specifier values 0 to 2 and the
                // others 0 to 1 are accepted.
                if (payload > last) return err(type == SpecifierT ? "specifier out of range" : "enumeration out of range");
                v.type = ValueType::Int;
                v.numbers.push_back(double(payload));
                return true;
            }
            case TokenVector:
            case PathVector:
            case StringVector:
                v.type = type == PathVector ? ValueType::Path : type == StringVector ? ValueType::String : ValueType::Token;
                v.isArray = true;
                // An inlined vector yields an empty array.
                if (inlined) return true;
                return read_index_vector(c, v.strings, type == StringVector ? &mStrings : nullptr, type == PathVector);
            case DoubleVector: {
                v.type = ValueType::Double;
                v.isArray = true;
                if (inlined) return true;
                uint64_t count = c.get<uint64_t>();
                Layout d{ValueType::Double, 1, 'd'};
                // read_numbers checks the count against the file.
                return c.ok ? read_numbers(c, d, count, v.numbers) : err("array outside the file");
            }
            case TokenListOp:
            case StringListOp:
            case PathListOp: {
                field.isListOp = true;
                // Only string list edits go through the string table.
                const std::vector<uint32_t>* table = type == StringListOp ? &mStrings : nullptr;
                bool path = type == PathListOp;
                return read_list_op(c, field.names,
                                    [&](Cursor& cc, std::string& s) { return read_index(cc, table, s, path); });
            }
            case ReferenceListOp:
            case PayloadListOp: {
                field.isReferenceListOp = true;
                // Decides whether read_reference skips the layer offset and dictionary for payload
                // entries.
                bool payloadKind = type == PayloadListOp;
                return read_list_op(c, field.references,
                                    [&](Cursor& cc, Reference& r) { return read_reference(cc, r, payloadKind, depth); });
            }
            case Payload: {
                field.isReferenceListOp = true;
                Reference r;
                if (!read_reference(c, r, true, depth)) return false;
                // A single payload is kept as an explicit edit holding one item.
                field.references.isExplicit = true;
                field.references.explicitItems.push_back(r);
                return true;
            }
            case Relocates: {
                // Pairs of path indices, source then target, kept as one list.
                v.type = ValueType::Path;
                // Each pair is two 4-byte path indices, so 8 bytes bound the count.
                v.isArray = true;
                if (inlined) return true;
                uint64_t count = c.get<uint64_t>();
                if (!c.ok || count > (c.size - std::min(c.pos, c.size)) / 8) return err("relocates outside the file");
                if (!spend(count * 2)) return false;
                v.strings.resize(count * 2);
                for (uint64_t i = 0; i < count * 2; ++i)
                    if (!read_index(c, nullptr, v.strings[i], true)) return false;
                return true;
            }
            case VariantSelectionMap: {
                field.isSelectionMap = true;
                if (inlined) return true;
                uint64_t count = c.get<uint64_t>();
                // Each entry is two 4-byte string-table indices, so 8 bytes bound the count.
                if (!c.ok || count > (c.size - std::min(c.pos, c.size)) / 8) return err("selections outside the file");
                for (uint64_t i = 0; i < count; ++i) {
                    std::string key, value;
                    // Later entries with the same key overwrite earlier ones.
                    if (!read_index(c, &mStrings, key, false) || !read_index(c, &mStrings, value, false)) return false;
                    field.selections[key] = value;
                }
                return true;
            }
            case ValueBlock:
                v.type = ValueType::Block;
                return true;
            case TimeSamples:
                // Noted so that composition can say samples were left unread.
                v.type = ValueType::Block;
                // Gives the value a type so the field is still recorded.
                return true;
            case Dictionary:
                // Read past and kept only as present (value clips are noticed by it).
                if (!inlined && !skip_dictionary(c, depth + 1)) return false;
                v.type = ValueType::Block;
                // An inlined dictionary is not read; either way only the Block marker is kept.
                return true;
            // Returning false without an error leaves the field out of its desc; read_descs does
            // not treat this as a failure.
            default:
                // Time samples, layer offsets, other list edits: not needed at the default time.
                return false;
        }
    }

    // One field: the token index of its name and its 8-byte value descriptor.
    struct FieldEntry {
        uint32_t name;
        uint64_t rep;
    };

    // The file bytes, referenced and not copied; they must outlive the Crate.
    const uint8_t* mData;
    size_t mSize;
    Layer& mLayer;
    // Packed as 0xMMmmpp by read_all. It decides count widths, and whether payload references
    // carry a layer offset.
    uint32_t mVersion = 0;
    // Running element count checked by spend() against the file-size budget.
    uint64_t mDecoded = 0;
    // Reused buffer for integer tables; see decompress_bounded.
    std::vector<char> mScratch;
    // The first error only, later prefixed with field context by read_descs.
    std::string mError;
    std::vector<Section> mSections;
    std::vector<std::string> mTokens;
    // Token indexes, one per string-table entry.
    std::vector<uint32_t> mStrings;
    std::vector<FieldEntry> mFields;
    // Field indexes with ~0 terminators between sets.
    std::vector<uint32_t> mFieldSets;
    // Indexed by path slot, not by tree entry.
    std::vector<std::string> mPaths;
};

}  // namespace

// Builds a fresh Crate for each call. Descs decoded before a failure stay in layer even when false
// is returned.
bool read_usdc(const uint8_t* data, size_t size, Layer& layer, std::string& error) {
    Crate crate(data, size, layer);
    return crate.read(error);
}

}  // namespace qel::usd

/*
 * Loads the shader library file into memory, hands out its programs by number, writes the library
 * back and derives variant keys. The file is little-endian: a u32 id count, that many u64 program
 * ids in program-number order, a u32 entry count, then per entry a u64 id, a u32 value and three
 * length-prefixed blocks (entry point, SPIR-V code, debug name). load() reads the whole file into
 * a scratch block and parse() walks it twice: once only to check every length, then to copy the
 * ids into mShaderIds and each program into mShaders under its id. get_shader() maps a program
 * number through mShaderIds to that id, and export_library() writes the same layout back.
 */
#include "gpu/shader_library.h"

#include <cstring>

#include "core/file_utils.h"
#include "core/hash.h"
#include "core/linear_allocator.h"
#include "core/log.h"

namespace qel {

namespace {

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

// Feeds the eight bytes of v, lowest first, to FNV-1a, so the hash does not depend on the host's
// byte order.
uint64_t fnv_u64(uint64_t v) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(v >> (8 * i));
    return fnv1a_64_bytes(bytes, sizeof(bytes));
}

// Reads little-endian fields with a bound check on every length.
struct Reader {
    const uint8_t* data;
    uint64_t size;
    uint64_t at = 0;

    bool u32(uint32_t& out) {
        // The subtraction cannot wrap because at never passes size: every read checks first, so a
        // read near the end fails instead of running past the data.
        if (size - at < 4) return false;
        out = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
              uint32_t(data[at + 3]) << 24;
        at += 4;
        return true;
    }
    bool u64(uint64_t& out) {
        uint32_t lo = 0, hi = 0;
        // Both halves are checked at once, so the two u32 calls below cannot fail and a short
        // field consumes nothing.
        if (size - at < 8) return false;
        u32(lo);
        u32(hi);
        out = uint64_t(lo) | uint64_t(hi) << 32;
        return true;
    }
    // A length-prefixed block; `out` points into the data.
    bool block(const uint8_t*& out, uint32_t& length) {
        // Nothing is copied, so out is valid only while the caller's buffer lives; a length
        // running past the end fails after its prefix has been consumed.
        if (!u32(length) || size - at < length) return false;
        out = data + at;
        at += length;
        return true;
    }
};

struct EntryView {
    uint64_t id = 0;
    uint32_t value = 0;
    const uint8_t* entry = nullptr;
    uint32_t entryLength = 0;
    const uint8_t* code = nullptr;
    uint32_t codeLength = 0;
    const uint8_t* name = nullptr;
    uint32_t nameLength = 0;
};

// The reads short-circuit, so on failure e and r.at hold whatever was read up to the failing
// field.
bool read_entry(Reader& r, EntryView& e) {
    return r.u64(e.id) && r.u32(e.value) && r.block(e.entry, e.entryLength) && r.block(e.code, e.codeLength) &&
           r.block(e.name, e.nameLength);
}

// The writers answer false when the output could not grow.
bool put_u32(Vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        if (!out.push_back(uint8_t(v >> (8 * i)))) return false;
    return true;
}

bool put_u64(Vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        if (!out.push_back(uint8_t(v >> (8 * i)))) return false;
    return true;
}

// A block is its u32 length followed by the bytes; memcpy is skipped for zero length so an empty
// source is never copied from.
bool put_block(Vector<uint8_t>& out, const void* data, uint32_t length) {
    if (!put_u32(out, length)) return false;
    const uint32_t at = out.size();
    if (!out.resize(at + length)) return false;
    if (length) std::memcpy(out.data() + at, data, length);
    return true;
}

// Copies `length` bytes into the text; false when it could not grow.
bool store_text(String& text, const uint8_t* bytes, uint32_t length) {
    text.clear();
    if (!length) return true;
    // The returned pointer is used as the end of the text's characters; since the text was just
    // cleared, end - length is its start.
    char* end = text.resize(length);
    if (!end) return false;
    std::memcpy(end - length, bytes, length);
    return true;
}

// On a failure the program is left partly overwritten; parse erases it.
bool store_program(ShaderCode& code, const EntryView& e) {
    code.value = e.value;
    if (!store_text(code.entryPoint, e.entry, e.entryLength) || !code.code.resize(e.codeLength)) return false;
    if (e.codeLength) std::memcpy(code.code.data(), e.code, e.codeLength);
    return store_text(code.name, e.name, e.nameLength);
}

}  // namespace

uint64_t hash_combine(uint64_t a, uint64_t b) {
    // Both inputs pass through fnv_u64 and the mix uses shifts of s, so order counts:
    // hash_combine(a, b) and hash_combine(b, a) differ in general.
    const uint64_t s = fnv_u64(a) + kGolden;
    return s ^ (fnv_u64(b) + kGolden + (s << 6) + (s >> 2));
}

ShaderLibrary::ShaderLibrary(Allocator* allocator)
    : mAllocator(allocator), mDirectory(allocator), mShaderIds(allocator, kProgramCount), mShaders(allocator) {
    // The library starts with kProgramCount zero ids, so get_shader before a load passes the size
    // check and stops at the zero-id check.
    for (uint64_t& id : mShaderIds) id = 0;
}

ShaderLibrary::~ShaderLibrary() = default;

bool ShaderLibrary::startup() { return true; }

void ShaderLibrary::shutdown() {}

void ShaderLibrary::set_directory(const char* directory) {
    // A null directory is stored as empty; a successful assign also clears an earlier lost mark.
    mDirectoryLost = !mDirectory.assign(directory ? directory : "");
    if (!mDirectoryLost) return;
    // Never load from the directory set before.
    mDirectory.clear();
    QEL_LOG_ERROR("Shader Library", "Out of memory: no room for the directory %s.", directory);
}

bool ShaderLibrary::load() {
    if (mDirectoryLost) {
        QEL_LOG_ERROR("Shader Library", "No directory to load the library from: it could not be kept.");
        return false;
    }
    // The path lives apart from the scratch block, which holds the largest
    // file the packer writes (kScratchBytes - 1 bytes).
    String path(mAllocator, mDirectory.c_str());
    // A length different from the directory's means the copy could not get its memory.
    if (path.length() != mDirectory.length() || !path.append(kFileName)) {
        QEL_LOG_ERROR("Shader Library", "Out of memory: no room for the path of the library in %s.",
                      mDirectory.c_str());
        return false;
    }
    LinearAllocator scratch(mAllocator, kScratchBytes);
    // A capacity short of kScratchBytes means the block could not be reserved.
    if (scratch.capacity() != kScratchBytes) {
        QEL_LOG_ERROR("Shader Library", "Out of memory while reading %s: no room for %u bytes of scratch.",
                      path.c_str(), kScratchBytes);
        return false;
    }

    if (!is_regular_file(path.c_str())) QEL_ASSERT_MSG("Shader Library: Shader library is missing");
    // The file is read and parsed inside the scratch block: a file that does not
    // fit there is refused rather than read in part.
    FileBlock file;
    const EFileResult result = read_file(path.c_str(), file, &scratch);
    // OutOfMemory here means the file did not fit the scratch block; an empty file fails below
    // without an assertion.
    if (result == EFileResult::OutOfMemory) {
        QEL_ASSERT_MSG("Shader Library: Library is too large.");
        return false;
    }
    if (result == EFileResult::EmptyFile) return false;
    if (result != EFileResult::Success) {
        QEL_ASSERT_MSG("Shader library was missing.");
        return false;
    }
    // file.data lives in the scratch block, which parse only reads from; every copy it keeps goes
    // to mAllocator.
    return parse(static_cast<const uint8_t*>(file.data), file.size);
}

bool ShaderLibrary::parse(const uint8_t* data, uint64_t size) {
    // Walk the whole file first: nothing changes unless every length fits.
    Reader check{data, size};
    uint32_t idCount = 0;
    uint32_t entryCount = 0;
    // The id count is widened to 64 bits before multiplying by 8, so a huge count cannot wrap and
    // pass the check. Example: a count of 113 needs 904 bytes after the count.
    bool whole = check.u32(idCount) && size - check.at >= uint64_t(idCount) * 8;
    if (whole) {
        check.at += uint64_t(idCount) * 8;
        whole = check.u32(entryCount);
        EntryView e;
        for (uint32_t i = 0; whole && i < entryCount; ++i) whole = read_entry(check, e);
    }
    if (!whole) {
        QEL_ASSERT_MSG("Shader Library: Library is truncated.");
        return false;
    }
    // check.at equals size only when the file ends exactly after the last entry.
    if (check.at != size) {
        QEL_ASSERT_MSG("Shader Library: Library has trailing data.");
        return false;
    }

    Reader r{data, size};
    // The results of this second walk are ignored because the first walk proved every read of the
    // same data succeeds.
    r.u32(idCount);
    if (!mShaderIds.resize(idCount)) {
        QEL_LOG_ERROR("Shader Library", "Out of memory while reading %s%s: no room for %u program ids.",
                      mDirectory.c_str(), kFileName, idCount);
        return false;
    }
    for (uint32_t i = 0; i < idCount; ++i) r.u64(mShaderIds[i]);
    // A count other than kProgramCount is asserted but kept; get_shader asserts again on it.
    if (mShaderIds.size() != kProgramCount) QEL_ASSERT_MSG("Shader Library: Library is stale.");

    r.u32(entryCount);
    for (uint32_t i = 0; i < entryCount; ++i) {
        EntryView e;
        read_entry(r, e);
        // Entries are keyed by id: a repeated id overwrites the earlier program, since
        // store_program replaces every field.
        ShaderCode* code = mShaders.find_or_insert(e.id);
        if (!code || !store_program(*code, e)) {
            // A program half copied is not handed out.
            if (code) mShaders.erase(e.id);
            QEL_LOG_ERROR("Shader Library", "Out of memory while reading %s%s: no room for a program of %u bytes.",
                          mDirectory.c_str(), kFileName, e.codeLength);
            return false;
        }
    }
    return true;
}

const ShaderCode* ShaderLibrary::get_shader(uint32_t index) const {
    if (mShaderIds.size() != kProgramCount) QEL_ASSERT_MSG("Shader Library: Library not initialized.");
    if (index >= mShaderIds.size()) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return nullptr;
    }
    const uint64_t id = mShaderIds[index];
    // An id of 0 marks a program number with no program.
    if (id == 0) {
        QEL_ASSERT_MSG("Shader Library: Invalid shader uuid.");
        return nullptr;
    }
    auto it = mShaders.find(id);
    if (it == mShaders.end()) {
        QEL_ASSERT_MSG("Shader code requested on an unexisting shader source, invalid operation.");
        return nullptr;
    }
    return &it->value;
}

bool ShaderLibrary::export_library() const {
    LinearAllocator scratch(mAllocator, kScratchBytes);
    // Here the path is made in the scratch block, which the output buffer does not use.
    String path(&scratch, mDirectory.c_str());
    if (path.length() != mDirectory.length() || !path.append(kFileName)) {
        QEL_LOG_ERROR("Shader Library", "Out of memory: no room for the path of the library in %s.",
                      mDirectory.c_str());
        return false;
    }

    // The exact output size, reserved once: two counts, the ids, and per program 24 bytes of id,
    // value and three length prefixes plus its three blocks. Example: 113 ids and one program with
    // a 4-byte entry point, 1000 bytes of code and a 3-byte name give 912 + 24 + 1007 = 1943
    // bytes.
    uint64_t size = 4 + 8ull * mShaderIds.size() + 4;
    for (const auto& e : mShaders)
        size += 8 + 4 + (4 + e.value.entryPoint.length()) + (4 + e.value.code.size()) + (4 + e.value.name.length());
    Vector<uint8_t> out(mAllocator);
    // Sizes past 32 bits are refused since reserve takes a uint32_t; the chain short-circuits, so
    // one failed write skips all the rest.
    bool written = size <= 0xFFFFFFFFull && out.reserve(uint32_t(size));
    written = written && put_u32(out, mShaderIds.size());
    for (uint32_t i = 0; written && i < mShaderIds.size(); ++i) written = put_u64(out, mShaderIds[i]);
    written = written && put_u32(out, mShaders.size());
    for (const auto& e : mShaders) {
        written = written && put_u64(out, e.key) && put_u32(out, e.value.value) &&
                  put_block(out, e.value.entryPoint.c_str(), e.value.entryPoint.length()) &&
                  put_block(out, e.value.code.data(), e.value.code.size()) &&
                  put_block(out, e.value.name.c_str(), e.value.name.length());
    }
    if (!written) {
        QEL_LOG_ERROR("Shader Library", "Out of memory while writing %s: no room for %llu bytes.", path.c_str(),
                      static_cast<unsigned long long>(size));
        return false;
    }
    if (write_vector_to_file(path.c_str(), out) != EFileResult::Success) {
        QEL_ASSERT_MSG("Failed to export shader library.");
        return false;
    }
    return true;
}

uint64_t ShaderLibrary::compute_variant_key(const ShaderVariantDesc& desc) const {
    // Keys must not depend on where the sources lie: drop the library directory.
    const char* source = desc.sourcePath.c_str();
    const uint32_t dirLength = mDirectory.length();
    // The prefix is dropped only when a '/' follows it: with directory "shaders",
    // "shaders/pbr.hlsl" hashes as "pbr.hlsl" while "shadersX/pbr.hlsl" hashes whole.
    if (dirLength && std::strncmp(source, mDirectory.c_str(), dirLength) == 0 && source[dirLength] == '/')
        source += dirLength + 1;

    const uint64_t s0 = 0x46ff71eba764b5daull;
    const uint64_t m = murmur_hash64a(source, int32_t(std::strlen(source)), 0);
    // The same mix as hash_combine, except that the fixed seed enters as it is rather than through
    // fnv_u64.
    uint64_t s = s0 ^ (fnv_u64(m) + kGolden + (s0 << 6) + (s0 >> 2));
    const uint64_t entry = murmur_hash64a(desc.entryPoint.c_str(), int32_t(desc.entryPoint.length()), 0);
    const uint32_t defineCount = desc.defines.size();
    // The count of defines is folded in before the defines, each in its given order, so reordering
    // them changes the key.
    s = hash_combine(hash_combine(s, entry), fnv1a_64_bytes(&defineCount, sizeof(defineCount)));
    for (const String& define : desc.defines) s = hash_combine(s, fnv1a_64_bytes(define.c_str(), define.length()));
    return hash_combine(s, fnv1a_64_bytes(&desc.flags, 1));
}

}  // namespace qel

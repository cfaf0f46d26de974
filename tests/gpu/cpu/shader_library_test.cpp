// The shader library file: round trip, stale and damaged files, and the
// libraries the build packs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "gpu/shader_library.h"
#include "gpu_test_fixture.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

using test::LoggedEngineScope;

// Writes library files by hand, field by field.
struct FileBuilder {
    // Each multi-byte field is written least significant byte first, whatever the host's byte
    // order.
    std::vector<uint8_t> bytes;
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    }
    // A string is a 32-bit length followed by its bytes, with no terminator, so an empty string is
    // just the four bytes of a zero length.
    void text(const std::string& s) {
        u32(uint32_t(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    // The slot table is a 32-bit count followed by one 8-byte id per slot, so 113 slots take 4 +
    // 113 × 8 = 908 bytes.
    void ids(const std::vector<uint64_t>& list) {
        u32(uint32_t(list.size()));
        for (uint64_t id : list) u64(id);
    }
    // One entry record holds the id, a 32-bit value, then the entry point, code and name as
    // length-prefixed strings. For example entry(1000, 7, "main", 8 bytes, "first") takes 8 + 4 +
    // 8 + 12 + 9 = 41 bytes.
    void entry(uint64_t id, uint32_t value, const std::string& entry, const std::string& code, const std::string& name) {
        u64(id);
        u32(value);
        text(entry);
        text(code);
        text(name);
    }
};

// Slot i gets id 1000 + i and no slot gets zero, so an entry with id 1000 serves slot 0 and one
// with id 1006 serves slot 6.
std::vector<uint64_t> program_ids(uint32_t count) {
    std::vector<uint64_t> ids(count);
    for (uint32_t i = 0; i < count; ++i) ids[i] = 1000 + i;
    return ids;
}

class ShaderLibraryTest : public ::testing::Test {
protected:
    // The test stops at once if the temporary directory could not be made, since every test writes
    // or reads there.
    void SetUp() override {
        ASSERT_TRUE(mTemp.made());
        mDir = mTemp.path;
    }

    // Writes under the file name the library loads from the directory given to set_directory, and
    // an empty vector leaves an empty file. An ASSERT here leaves only this helper, not the
    // calling test.
    void write(const std::vector<uint8_t>& bytes) {
        FILE* f = std::fopen((mDir + "/qel_sl.slbin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    // A library with every one of the 113 slots pointing at two programs.
    static std::vector<uint8_t> valid_file() {
        // The file is 908 bytes of ids, a 4-byte entry count, 41 bytes for the first entry and 24
        // for the second, 977 bytes in all, which the truncation test cuts at every length from 1
        // to 976.
        FileBuilder b;
        std::vector<uint64_t> ids = program_ids(ShaderLibrary::kProgramCount);
        b.ids(ids);
        b.u32(2);
        b.entry(1000, 7, "main", std::string("\x03\x02\x23\x07\x00\x00\x01\x00", 8), "first");
        b.entry(1001, 9, "", "", "");
        return b.bytes;
    }

    // A library that was never loaded has kProgramCount zero ids and no shaders, and a failed load
    // must leave it exactly so, which shows nothing of a partial parse was kept.
    static void expect_untouched(const ShaderLibrary& library) {
        EXPECT_EQ(library.mShaderIds.size(), ShaderLibrary::kProgramCount);
        for (uint64_t id : library.mShaderIds) EXPECT_EQ(id, 0u);
        EXPECT_EQ(library.mShaders.size(), 0u);
    }

    // Members are built in declaration order, so the logging engine is up before the directory is
    // made and is torn down after it.
    LoggedEngineScope mEngine;
    test::TempDir mTemp{"qel_shader_library"};
    std::string mDir;
};

TEST_F(ShaderLibraryTest, ExportThenLoadGivesTheSameLibrary) {
    ShaderLibrary out(memory_globals::system_allocator());
    out.set_directory(mDir.c_str());
    // Slots divisible by 3 stay 0 and the rest cycle through ids 50 to 53 by i % 4, so many slots
    // share each id; slot 4 gets 50 and slot 5 gets 51.
    for (uint32_t i = 0; i < ShaderLibrary::kProgramCount; ++i) out.mShaderIds[i] = i % 3 == 0 ? 0 : 50 + i % 4;
    // Id 50 gets no code, 51 gets 4 bytes, 52 gets 8 and 53 gets 12. Id 53 also gets an empty
    // entry point and name, so the round trip covers zero-length strings.
    for (uint64_t id = 50; id < 54; ++id) {
        ShaderCode& code = out.mShaders[id];
        code.value = uint32_t(id * 3);
        ASSERT_TRUE(code.entryPoint.assign(id == 53 ? "" : "main"));
        ASSERT_TRUE(code.code.resize(uint32_t(id - 50) * 4));
        for (uint32_t b = 0; b < code.code.size(); ++b) code.code[b] = uint8_t(id + b);
        ASSERT_TRUE(code.name.assign(id == 53 ? "" : "program"));
    }
    ASSERT_TRUE(out.export_library());

    // A second instance reads the file back, so every value it holds came through the file.
    ShaderLibrary in(memory_globals::system_allocator());
    in.set_directory(mDir.c_str());
    ASSERT_TRUE(in.load());
    ASSERT_EQ(in.mShaderIds.size(), out.mShaderIds.size());
    for (uint32_t i = 0; i < in.mShaderIds.size(); ++i) EXPECT_EQ(in.mShaderIds[i], out.mShaderIds[i]) << i;
    ASSERT_EQ(in.mShaders.size(), 4u);
    for (const auto& e : out.mShaders) {
        auto it = in.mShaders.find(e.key);
        ASSERT_NE(it, in.mShaders.end());
        EXPECT_EQ(it->value.value, e.value.value);
        EXPECT_STREQ(it->value.entryPoint.c_str(), e.value.entryPoint.c_str());
        EXPECT_STREQ(it->value.name.c_str(), e.value.name.c_str());
        ASSERT_EQ(it->value.code.size(), e.value.code.size());
        if (e.value.code.size()) {
            EXPECT_EQ(0, std::memcmp(it->value.code.data(), e.value.code.data(), e.value.code.size()));
        }
    }
    const ShaderCode* empty = in.get_shader(2);  // slot 2 holds id 52, slot 1 id 51
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->code.size(), 8u);
    // The whole round trip logs nothing whose text contains "Shader".
    EXPECT_FALSE(mEngine.logger.contains("Shader"));
}

TEST_F(ShaderLibraryTest, StaleLibraryLoadsItsEntriesButRefusesLookups) {
    FileBuilder b;
    // 112 ids is one fewer than kProgramCount, which makes the library stale.
    b.ids(program_ids(112));
    b.u32(1);
    b.entry(1000, 0, "main", "abcd", "stale");
    write(b.bytes);

    ShaderLibrary library(memory_globals::system_allocator());
    library.set_directory(mDir.c_str());
    // A stale file still loads and returns true, keeping its 112 ids and its entry.
    EXPECT_TRUE(library.load());
    EXPECT_TRUE(mEngine.logger.contains("Shader Library: Library is stale."));
    EXPECT_EQ(library.mShaderIds.size(), 112u);
    EXPECT_EQ(library.mShaders.size(), 1u);
    // Clearing the log first ties the next message to this lookup rather than to load.
    mEngine.logger.clear();
    library.get_shader(0);
    EXPECT_TRUE(mEngine.logger.contains("Shader Library: Library not initialized."));
}

TEST_F(ShaderLibraryTest, ZeroIdIsAnInvalidProgram) {
    FileBuilder b;
    std::vector<uint64_t> ids = program_ids(ShaderLibrary::kProgramCount);
    // Slot 5 gets id 0, the id that marks no program, and slot 6 keeps 1006, which the single
    // entry provides.
    ids[5] = 0;
    b.ids(ids);
    b.u32(1);
    b.entry(1006, 0, "main", "abcd", "six");
    write(b.bytes);

    ShaderLibrary library(memory_globals::system_allocator());
    library.set_directory(mDir.c_str());
    ASSERT_TRUE(library.load());
    EXPECT_EQ(library.get_shader(5), nullptr);
    EXPECT_TRUE(mEngine.logger.contains("Shader Library: Invalid shader uuid."));
    const ShaderCode* six = library.get_shader(6);
    ASSERT_NE(six, nullptr);
    EXPECT_STREQ(six->name.c_str(), "six");
    mEngine.logger.clear();
    EXPECT_EQ(library.get_shader(7), nullptr);  // id without an entry
    EXPECT_TRUE(mEngine.logger.contains("Shader code requested on an unexisting shader source, invalid operation."));
    mEngine.logger.clear();
    // An index one past the last slot fails a bounds check, whose condition text appears in the
    // log.
    EXPECT_EQ(library.get_shader(ShaderLibrary::kProgramCount), nullptr);
    EXPECT_TRUE(mEngine.logger.contains("i < mSize"));
}

TEST_F(ShaderLibraryTest, LaterEntryWithTheSameIdReplacesTheEarlier) {
    FileBuilder b;
    b.ids(program_ids(ShaderLibrary::kProgramCount));
    b.u32(2);
    // Both entries carry id 1000 and so serve slot 0. The second, with 4 bytes of code, must
    // replace the first as a whole, not field by field.
    b.entry(1000, 1, "first_entry", "aaaaaaaa", "first");
    b.entry(1000, 2, "main", "bbbb", "second");
    write(b.bytes);

    ShaderLibrary library(memory_globals::system_allocator());
    library.set_directory(mDir.c_str());
    ASSERT_TRUE(library.load());
    EXPECT_EQ(library.mShaders.size(), 1u);
    const ShaderCode* code = library.get_shader(0);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->value, 2u);
    EXPECT_STREQ(code->entryPoint.c_str(), "main");
    EXPECT_STREQ(code->name.c_str(), "second");
    EXPECT_EQ(code->code.size(), 4u);
}

TEST_F(ShaderLibraryTest, EveryTruncationIsRejectedAndChangesNothing) {
    const std::vector<uint8_t> whole = valid_file();
    // Every prefix from one byte up to one byte short must fail, 976 cases for the 977-byte file.
    // An empty file is not among them.
    for (size_t size = 1; size < whole.size(); ++size) {
        write(std::vector<uint8_t>(whole.begin(), whole.begin() + long(size)));
        ShaderLibrary library(memory_globals::system_allocator());
        library.set_directory(mDir.c_str());
        mEngine.logger.clear();
        // The size is streamed into each failure so it points at the cut that broke.
        EXPECT_FALSE(library.load()) << size;
        EXPECT_TRUE(mEngine.logger.contains("Shader Library: Library is truncated.")) << size;
        expect_untouched(library);
    }
}

TEST_F(ShaderLibraryTest, DamagedFilesAreRejected) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    std::vector<Case> cases;
    {
        FileBuilder b;  // an id count far beyond the file
        // An id count of 0xFFFFFFFF needs over 34 GB of ids, but only one 8-byte id follows.
        b.u32(0xFFFFFFFFu);
        b.u64(1);
        cases.push_back({"id count", b.bytes, "Shader Library: Library is truncated."});
    }
    {
        // The code length field ends at offset 908 + 4 + 8 + 4 + 8 + 4 = 936. In 32 bits, 936 +
        // 0xFFFFFFF0 wraps to 920, which lies inside the 968-byte file, so the end must be checked
        // without wrapping to see the truncation.
        FileBuilder b;  // a code length that would wrap a 32-bit sum
        b.ids(program_ids(ShaderLibrary::kProgramCount));
        b.u32(1);
        b.u64(1000);
        b.u32(0);
        b.text("main");
        b.u32(0xFFFFFFF0u);
        b.bytes.insert(b.bytes.end(), 32, 0);
        cases.push_back({"code length", b.bytes, "Shader Library: Library is truncated."});
    }
    {
        FileBuilder b;  // more entries announced than present
        b.ids(program_ids(ShaderLibrary::kProgramCount));
        // Three entries are announced but only one follows, so the file runs out while the second
        // is read.
        b.u32(3);
        b.entry(1000, 0, "main", "abcd", "one");
        cases.push_back({"entry count", b.bytes, "Shader Library: Library is truncated."});
    }
    {
        std::vector<uint8_t> bytes = valid_file();
        // One extra zero byte after a complete file is enough to reject it.
        bytes.push_back(0);
        cases.push_back({"trailing byte", bytes, "Shader Library: Library has trailing data."});
    }
    {
        FileBuilder b;  // larger than the scratch block the file is read into
        b.ids(program_ids(ShaderLibrary::kProgramCount));
        b.u32(1);
        // The code string alone is kScratchBytes long, so the whole file exceeds the scratch block
        // by its other fields and is refused by size.
        b.entry(1000, 0, "main", std::string(ShaderLibrary::kScratchBytes, 'x'), "huge");
        cases.push_back({"oversized", b.bytes, "Shader Library: Library is too large."});
    }
    // Each case gets a fresh library and a cleared log, so the message and state checks concern
    // that file only.
    for (const Case& c : cases) {
        write(c.bytes);
        ShaderLibrary library(memory_globals::system_allocator());
        library.set_directory(mDir.c_str());
        mEngine.logger.clear();
        EXPECT_FALSE(library.load()) << c.what;
        EXPECT_TRUE(mEngine.logger.contains(c.message)) << c.what;
        expect_untouched(library);
        // After a failed load, slot 0 still holds id 0, so the lookup returns null.
        EXPECT_EQ(library.get_shader(0), nullptr) << c.what;
    }
}

TEST_F(ShaderLibraryTest, MissingFileKeepsEmptySlots) {
    ShaderLibrary library(memory_globals::system_allocator());
    // A directory that does not exist leaves no file to open.
    library.set_directory((mDir + "/absent").c_str());
    EXPECT_FALSE(library.load());
    EXPECT_TRUE(mEngine.logger.contains("Shader Library: Shader library is missing"));
    // One missing file must produce two distinct messages.
    EXPECT_TRUE(mEngine.logger.contains("Shader library was missing."));
    expect_untouched(library);
}

TEST_F(ShaderLibraryTest, SingletonRunsTheLibraryThroughItsLife) {
    // create builds the library with the allocator and get returns that instance. The second
    // destroy finds nothing and only logs.
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(memory_globals::system_allocator()));
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->mShaderIds.size(), ShaderLibrary::kProgramCount);
    Singleton<ShaderLibrary>::destroy();
    Singleton<ShaderLibrary>::destroy();
    EXPECT_TRUE(mEngine.logger.contains("Singleton not initialized."));
}

TEST_F(ShaderLibraryTest, VariantKeyIgnoresWhereTheSourcesLie) {
    ShaderLibrary library(memory_globals::system_allocator());
    library.set_directory("/a/shaders");
    ShaderVariantDesc inside(memory_globals::system_allocator());
    // One path lies under the library's directory and the other is relative to it. With the same
    // entry point and define, they must give equal keys.
    ASSERT_TRUE(inside.sourcePath.assign("/a/shaders/post/tonemap.comp"));
    ASSERT_TRUE(inside.entryPoint.assign("main"));
    String* insideDefine = inside.defines.emplace_back();
    ASSERT_NE(insideDefine, nullptr);
    ASSERT_TRUE(insideDefine->assign("HDR=1"));
    ShaderVariantDesc relative(memory_globals::system_allocator());
    ASSERT_TRUE(relative.sourcePath.assign("post/tonemap.comp"));
    ASSERT_TRUE(relative.entryPoint.assign("main"));
    String* relativeDefine = relative.defines.emplace_back();
    ASSERT_NE(relativeDefine, nullptr);
    ASSERT_TRUE(relativeDefine->assign("HDR=1"));
    EXPECT_EQ(library.compute_variant_key(inside), library.compute_variant_key(relative));
    // A different flags value alone changes the key.
    relative.flags = 1;
    EXPECT_NE(library.compute_variant_key(inside), library.compute_variant_key(relative));
    // hash_combine depends on the order of its arguments.
    EXPECT_NE(hash_combine(1, 2), hash_combine(2, 1));
}

// The build's own libraries: the module's (no program written yet) and the
// tests' (programs packed from GLSL by the shader packer).
TEST_F(ShaderLibraryTest, BuiltLibrariesLoad) {
    ShaderLibrary module(memory_globals::system_allocator());
    // The module's library has no programs yet but must still load with a full table of
    // kProgramCount slots.
    module.set_directory(QEL_ASSETS_DIR);
    EXPECT_TRUE(module.load());
    EXPECT_EQ(module.mShaderIds.size(), ShaderLibrary::kProgramCount);

    ShaderLibrary tests(memory_globals::system_allocator());
    tests.set_directory(QEL_TEST_SHADER_DIR);
    ASSERT_TRUE(tests.load());
    // Slot 0 of the tests' library holds the packed write_buffer.comp program.
    const ShaderCode* code = tests.get_shader(0);
    ASSERT_NE(code, nullptr);
    EXPECT_STREQ(code->entryPoint.c_str(), "main");
    EXPECT_STREQ(code->name.c_str(), "write_buffer.comp");
    // A SPIR-V module begins with a five-word header and is a whole number of 32-bit words, hence
    // at least 20 bytes and a size divisible by 4.
    ASSERT_GE(code->code.size(), 20u);
    EXPECT_EQ(code->code.size() % 4, 0u);
    uint32_t magic = 0;
    // memcpy reads the first word without assuming alignment, and it is compared in host byte
    // order.
    std::memcpy(&magic, code->code.data(), 4);
    EXPECT_EQ(magic, 0x07230203u);
    // This is checked before the next lookup, which logs on purpose.
    EXPECT_FALSE(mEngine.logger.contains("Shader"));
    // The last slot holds no program in the tests' library, so it is refused as an invalid id.
    EXPECT_EQ(tests.get_shader(ShaderLibrary::kProgramCount - 1), nullptr);
    EXPECT_TRUE(mEngine.logger.contains("Shader Library: Invalid shader uuid."));
}

}  // namespace
}  // namespace qel

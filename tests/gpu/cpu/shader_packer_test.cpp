// The shader packer turns a pack list into a library the engine loads, and
// refuses lists that would make a wrong one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "gpu/shader_library.h"
#include "gpu_test_fixture.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

class ShaderPackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mTemp.made());
        mDir = mTemp.path;
        // A minimal SPIR-V header: magic, version, generator, bound, schema.
        const uint32_t words[5] = {0x07230203u, 0x00010500u, 0, 1, 0};
        std::ofstream spv(mDir + "/a.spv", std::ios::binary);
        spv.write(reinterpret_cast<const char*>(words), sizeof(words));
        std::ofstream text(mDir + "/bad.spv", std::ios::binary);
        text << "not a module";
    }
    int pack(const std::string& list) {
        std::ofstream(mDir + "/list.txt") << list;
        const std::string command = std::string(QEL_SHADER_PACKER) + " '" + mDir + "/list.txt' '" + mDir +
                                    "/out/qel_sl.slbin' 2>/dev/null";
        return std::system(command.c_str());
    }

    std::string line(uint32_t index, const char* source, const char* spv, const char* stage = "comp") {
        return std::to_string(index) + " " + stage + " main " + source + " " + source + " " + mDir + "/" + spv + "\n";
    }

    test::LoggedEngineScope mEngine;
    test::TempDir mTemp{"qel_shader_packer"};
    std::string mDir;
};

TEST_F(ShaderPackerTest, PacksSlotsAndSharesRepeatedPrograms) {
    ASSERT_EQ(pack(line(0, "a.comp", "a.spv") + line(112, "b.comp", "a.spv") + line(7, "a.comp", "a.spv")), 0);
    ShaderLibrary library(memory_globals::system_allocator());
    library.set_directory((mDir + "/out").c_str());
    ASSERT_TRUE(library.load());
    EXPECT_EQ(library.mShaderIds.size(), ShaderLibrary::kProgramCount);
    EXPECT_EQ(library.mShaders.size(), 2u);
    EXPECT_EQ(library.mShaderIds[0], library.mShaderIds[7]);
    EXPECT_NE(library.mShaderIds[0], library.mShaderIds[112]);
    EXPECT_EQ(library.mShaderIds[1], 0u);
    const ShaderCode* code = library.get_shader(112);
    ASSERT_NE(code, nullptr);
    EXPECT_STREQ(code->name.c_str(), "b.comp");
    EXPECT_STREQ(code->entryPoint.c_str(), "main");
    EXPECT_EQ(code->code.size(), 20u);
}

// The largest library the packer writes (one byte under the 4 MiB scratch
// block) loads; one SPIR-V word more and the packer refuses it.
TEST_F(ShaderPackerTest, TheLargestLibraryThePackerWritesLoads) {
    const std::string library = mDir + "/out/qel_sl.slbin";
    // Ids, entry count, and the entry's id, value, "main" and the name "abc"
    // with their lengths take 943 bytes; the module the rest.
    const uint64_t largest = ShaderLibrary::kScratchBytes - 1;
    for (uint64_t extra : {0u, 4u}) {
        SCOPED_TRACE(extra);
        std::vector<uint32_t> words((largest - 943 + extra) / 4, 0u);
        words[0] = 0x07230203u;
        std::ofstream(mDir + "/big.spv", std::ios::binary)
            .write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
        std::remove(library.c_str());
        if (extra) {
            EXPECT_NE(pack(line(0, "abc", "big.spv")), 0);
            continue;
        }
        ASSERT_EQ(pack(line(0, "abc", "big.spv")), 0);
        std::ifstream written(library, std::ios::binary | std::ios::ate);
        ASSERT_EQ(uint64_t(written.tellg()), largest);
        ShaderLibrary loaded(memory_globals::system_allocator());
        loaded.set_directory((mDir + "/out").c_str());
        ASSERT_TRUE(loaded.load());
        const ShaderCode* code = loaded.get_shader(0);
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(code->code.size(), words.size() * 4);
    }
}

TEST_F(ShaderPackerTest, RefusesListsThatWouldMakeAWrongLibrary) {
    const std::string cases[] = {
        line(113, "a.comp", "a.spv"),                               // no such slot
        line(3, "a.comp", "a.spv") + line(3, "b.comp", "a.spv"),    // one slot twice
        line(0, "a.comp", "bad.spv"),                               // not SPIR-V
        line(0, "a.comp", "missing.spv"),                           // no file
        line(0, "a.comp", "a.spv", "tess"),                         // unknown stage
        "0 comp main\n",                                            // malformed
    };
    for (const std::string& list : cases) EXPECT_NE(pack(list), 0) << list;
}

}  // namespace
}  // namespace qel

/*
 * Exercises the file helpers against a per-test scratch directory. The tests cover whole-file
 * reads into an allocator-owned FileBlock or a Vector, writes of blocks and vectors, path
 * predicates and directory listing, path normalisation, base-prefix lengths, and length-prefixed
 * string serialisation. A TrackAllocator counts live blocks so each failing read can be checked
 * for leaks. RefusingAllocator forces the out-of-memory path while recording the size that was
 * asked for. read_text_file and read_binary_file return true on failure, the opposite sense of the
 * EFileResult Success code, hence the ASSERT_FALSE calls on success.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/file_utils.h"
#include "core/track_allocator.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

// A scratch directory, removed with its files at the end.
class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The TempDir member is built before SetUp runs, so its directory must already exist here.
        ASSERT_TRUE(mTemp.made());
        mDir = mTemp.path;
    }
    void TearDown() override { EXPECT_TRUE(mTemp.remove()); }
    // Joins with '/', since the scratch path is used without a trailing separator.
    std::string path(const char* name) const { return mDir + "/" + name; }
    // ASSERT_NE in this void helper returns only from write, so a failed open marks the test
    // failed but the caller continues.
    void write(const char* name, const std::string& bytes) const {
        FILE* f = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    test::TempDir mTemp{"qel_file_utils"};
    std::string mDir;
    TrackAllocator mAllocator;
};

// Refuses every block and remembers what was asked for.
class RefusingAllocator : public Allocator {
public:
    // Keeps the last size requested, so a test can check that a full 64-bit size reached the
    // allocator.
    void* allocate(uint64_t size, uint32_t) override {
        requested = size;
        return nullptr;
    }
    void* reallocate(void*, uint64_t, uint32_t) override { return nullptr; }
    void deallocate(void*) override {}
    uint64_t allocation_size(void*) override { return 0; }
    uint64_t requested = 0;
};

// A file whose reported size is larger than what a read delivers.
const char* short_read_file() {
    const char* candidates[] = {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                                "/sys/power/state"};
    for (const char* c : candidates) {
        struct stat st {};
        if (::stat(c, &st) != 0 || st.st_size <= 0) continue;
        FILE* f = std::fopen(c, "rb");
        if (!f) continue;
        char buffer[8192];
        const size_t got = std::fread(buffer, 1, sizeof(buffer), f);
        std::fclose(f);
        if (got > 0 && static_cast<off_t>(got) < st.st_size) return c;
    }
    return nullptr;
}

// An empty file gives EmptyFile, not Success, and a directory fails to open. Only Success hands a
// block to the caller, who frees it with the same allocator, so live allocations must be 0 after
// every case.
TEST_F(FileUtilsTest, ReadFileResults) {
    write("abc.bin", "abc");
    write("empty.bin", "");
    struct Case {
        std::string path;
        EFileResult result;
    } cases[] = {
        {path("abc.bin"), EFileResult::Success},
        {path("empty.bin"), EFileResult::EmptyFile},
        {path("missing.bin"), EFileResult::OpenFailed},
        {mDir, EFileResult::OpenFailed},  // a directory is not a file
    };
    for (const Case& c : cases) {
        FileBlock block;
        EXPECT_EQ(read_file(c.path.c_str(), block, &mAllocator), c.result) << c.path;
        if (c.result == EFileResult::Success) {
            ASSERT_EQ(block.size, 3u);
            EXPECT_EQ(std::memcmp(block.data, "abc", 3), 0);
            mAllocator.deallocate(block.data);
        } else {
            EXPECT_EQ(block.data, nullptr);
        }
        EXPECT_EQ(mAllocator.live_allocations(), 0u) << c.path;
    }
    RefusingAllocator refusing;
    FileBlock block;
    // When the allocator returns null, the result is OutOfMemory.
    EXPECT_EQ(read_file(path("abc.bin").c_str(), block, &refusing), EFileResult::OutOfMemory);
}

TEST_F(FileUtilsTest, SizesAboveFourGiBAreNotTruncated) {
    // Sparse: no disk space is used.
    const std::string big = path("big.bin");
    // Extending with ftruncate leaves a hole, so the large size costs no disk blocks.
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // (1 << 32) + 16 = 4294967312. Cut to 32 bits it would become 16, so requested must equal the
    // full value.
    const uint64_t size = (1ull << 32) + 16;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);

    RefusingAllocator refusing;
    FileBlock block;
    EXPECT_EQ(read_file(big.c_str(), block, &refusing), EFileResult::OutOfMemory);
    EXPECT_EQ(refusing.requested, size);

    // A Vector cannot hold it: reported as a failure, the vector untouched.
    Vector<uint8_t> bytes(&mAllocator);
    ASSERT_TRUE(bytes.push_back(7));
    // True means failure here. The vector keeps its single element 7 instead of being cleared or
    // resized.
    EXPECT_TRUE(read_binary_file(big.c_str(), bytes));
    ASSERT_EQ(bytes.mSize, 1u);
    EXPECT_EQ(bytes[0], 7);
}

TEST_F(FileUtilsTest, ShortReadIsAFailure) {
    const char* file = short_read_file();
    if (!file) GTEST_SKIP() << "no file with a short read on this machine";
    FileBlock block;
    // A read that delivers fewer bytes than the reported size is ReadWriteFailed, and the partly
    // filled block is freed rather than returned.
    EXPECT_EQ(read_file(file, block, &mAllocator), EFileResult::ReadWriteFailed);
    EXPECT_EQ(block.data, nullptr);
    EXPECT_EQ(mAllocator.live_allocations(), 0u);

    Vector<uint8_t> bytes(&mAllocator);
    EXPECT_TRUE(read_text_file(file, bytes));
    EXPECT_EQ(bytes.mSize, 0u);
}

TEST_F(FileUtilsTest, ReadToVector) {
    write("abc.txt", "abc");
    write("empty.txt", "");
    Vector<uint8_t> text(&mAllocator);
    // The text read appends a NUL: 3 file bytes give a size of 4, and the memcmp of 4 bytes
    // includes the literal's terminator.
    ASSERT_FALSE(read_text_file(path("abc.txt").c_str(), text));
    ASSERT_EQ(text.mSize, 4u);
    EXPECT_EQ(std::memcmp(text.mData, "abc", 4), 0);  // NUL included

    Vector<uint8_t> binary(&mAllocator);
    ASSERT_TRUE(binary.push_back(1));
    ASSERT_TRUE(binary.push_back(2));
    ASSERT_FALSE(read_binary_file(path("abc.txt").c_str(), binary));
    // The vector held 2 bytes before the read and holds exactly the 3 file bytes after it.
    ASSERT_EQ(binary.mSize, 3u);  // replaced, not appended
    EXPECT_EQ(binary[2], 'c');

    Vector<uint8_t> empty(&mAllocator);
    // Unlike read_file's EmptyFile result, an empty text file succeeds and yields a vector holding
    // only the NUL.
    ASSERT_FALSE(read_text_file(path("empty.txt").c_str(), empty));
    ASSERT_EQ(empty.mSize, 1u);
    EXPECT_EQ(empty[0], 0);

    // A missing file reports failure and leaves the vector's previous 4 bytes in place.
    EXPECT_TRUE(read_text_file(path("missing.txt").c_str(), text));
    EXPECT_EQ(text.mSize, 4u);  // unchanged
}

TEST_F(FileUtilsTest, WriteAndReadBack) {
    const std::string f = path("out.bin");
    const char payload[] = "hello\0world";
    FileBlock block;
    // The payload has an embedded NUL, and sizeof gives 12 (5 + 1 + 5 + 1). The write therefore
    // uses size, not strlen, and the read must return all 12 bytes.
    block.size = sizeof(payload);
    block.data = const_cast<char*>(payload);
    ASSERT_EQ(write_file(f.c_str(), block), EFileResult::Success);
    Vector<uint8_t> bytes(&mAllocator);
    ASSERT_FALSE(read_binary_file(f.c_str(), bytes));
    ASSERT_EQ(bytes.mSize, sizeof(payload));
    EXPECT_EQ(std::memcmp(bytes.mData, payload, sizeof(payload)), 0);

    // Truncates: a shorter second write leaves only its bytes.
    Vector<uint8_t> shorter(&mAllocator);
    ASSERT_TRUE(append_bytes(shorter, 2, "xy"));
    ASSERT_EQ(write_vector_to_file(f.c_str(), shorter), EFileResult::Success);
    ASSERT_FALSE(read_binary_file(f.c_str(), bytes));
    EXPECT_EQ(bytes.mSize, 2u);

    // A missing parent directory makes the open itself fail.
    EXPECT_EQ(write_vector_to_file(path("no/such/dir.bin").c_str(), shorter), EFileResult::OpenFailed);
    // A device that accepts no bytes: the failure must not be reported as success.
    if (path_exists("/dev/full")) {
        EXPECT_EQ(write_file("/dev/full", block), EFileResult::ReadWriteFailed);
        EXPECT_EQ(write_vector_to_file("/dev/full", shorter), EFileResult::ReadWriteFailed);
    }
}

// An empty path is neither present, a directory nor a regular file, and a null path does not
// exist.
TEST_F(FileUtilsTest, FileSystemTests) {
    write("f.txt", "x");
    struct Case {
        std::string path;
        bool exists, directory, regular;
    } cases[] = {
        {path("f.txt"), true, false, true},
        {mDir, true, true, false},
        {path("missing"), false, false, false},
        {"", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_exists(c.path.c_str()), c.exists) << c.path;
        EXPECT_EQ(is_directory(c.path.c_str()), c.directory) << c.path;
        EXPECT_EQ(is_regular_file(c.path.c_str()), c.regular) << c.path;
    }
    EXPECT_FALSE(path_exists(nullptr));
}

TEST_F(FileUtilsTest, ListFilesWithExtension) {
    write("a.json", "1");
    write("b.json", "2");
    write("c.JSON", "3");
    write("d.txt", "4");
    write("noext", "5");
    // A directory whose name ends in .json and a symlink to a regular file show that only regular
    // files, followed through links, are listed.
    ASSERT_EQ(::mkdir(path("sub.json").c_str(), 0755), 0);  // a directory, never listed
    ASSERT_EQ(::symlink(path("a.json").c_str(), path("link.json").c_str()), 0);

    // Results are sorted because the test does not depend on the order of directory entries.
    auto listed = [&](const char* directory, const char* extension, bool& ok) {
        Vector<String> out(&mAllocator);
        ok = list_files_with_extension(directory, out, extension);
        std::vector<std::string> names;
        for (const String& s : out) names.push_back(s.c_str());
        std::sort(names.begin(), names.end());
        return names;
    };
    bool ok = false;
    // Matching is case-sensitive, so c.JSON is absent. Each name comes back as a full path joined
    // to the directory.
    EXPECT_EQ(listed(mDir.c_str(), ".json", ok),
              (std::vector<std::string>{path("a.json"), path("b.json"), path("link.json")}));
    EXPECT_TRUE(ok);
    // A trailing separator on the directory still yields single-slash paths.
    EXPECT_EQ(listed((mDir + "/").c_str(), ".txt", ok), (std::vector<std::string>{path("d.txt")}));
    // A null extension lists all six regular entries: a, b, c, d, noext and link. sub.json is
    // excluded.
    EXPECT_EQ(listed(mDir.c_str(), nullptr, ok).size(), 6u);
    EXPECT_TRUE(listed(path("missing").c_str(), nullptr, ok).empty());
    EXPECT_FALSE(ok);
    // A regular file given as the directory fails like a missing one, with an empty list.
    EXPECT_TRUE(listed(path("a.json").c_str(), nullptr, ok).empty());
    EXPECT_FALSE(ok);
    // Every String and Vector made inside the lambda has been released by this point.
    EXPECT_EQ(mAllocator.live_allocations(), 0u);
}

// Only a leading '/' makes a path absolute here. Drive-letter and backslash forms count as
// relative, and so do empty and null paths.
TEST(FilePaths, IsRelativePath) {
    struct Case {
        const char* path;
        bool relative;
    } cases[] = {
        {"/x", false},  {"//x", false},   {"/", false},       {"x/y", true}, {"./x", true},
        {"../x", true}, {"C:/x", true},   {"\\\\server\\share", true},      {"", true},
        {nullptr, true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_relative_path(c.path), c.relative) << (c.path ? c.path : "null");
    EXPECT_TRUE(is_path_separator('/'));
    EXPECT_TRUE(is_path_separator('\\'));
    EXPECT_FALSE(is_path_separator(':'));
    EXPECT_TRUE(is_ascii_letter('z'));
    EXPECT_FALSE(is_ascii_letter('1'));
}

// "." and empty elements are removed, and ".." cancels the element before it. A trailing separator
// stays when the input ended in "/", "/." or "/..". A fully cancelled relative path becomes "."
// and leading ".." elements are kept, but ".." at the root is dropped. Trace of "../a/../..": ".."
// stays, "a" is cancelled by the next "..", and the last ".." gives "../..".
TEST(FilePaths, NormalizePath) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {".", "."},
        {"./", "."},
        {"a/./b/../c", "a/c"},
        {"a//b///c", "a/b/c"},
        {"a/b/", "a/b/"},
        {"a/b/.", "a/b/"},
        {"a/b/..", "a/"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../", ".."},
        {"../a/../..", "../.."},
        {"../.", ".."},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"/a/b/../../..", "/"},
        {"/./a/", "/a/"},
        {"a\\b", "a\\b"},  // a backslash is an ordinary character here
        {"..a/b", "..a/b"},
        {".a/./b", ".a/b"},
    };
    TrackAllocator allocator;
    for (const Case& c : cases) {
        String s(&allocator, c.in);
        normalize_path(s);
        EXPECT_STREQ(s.c_str(), c.out) << "input " << c.in;
    }
}

// The result is the byte length of the normalised base, and 0xFFFFFFFF means the path does not lie
// strictly below it. "/data" against "/data/sub/f.bin" gives 5 and "/data/" gives 6, while equal
// paths and "/database" do not match.
TEST(FilePaths, RelativePathPrefix) {
    struct Case {
        const char* base;
        const char* path;
        uint32_t result;
    } cases[] = {
        {"/data", "/data/sub/f.bin", 5},
        {"/data/", "/data/sub/f.bin", 6},
        {"/data/./x/..", "/data//sub", 6},  // both normalised first: "/data/" and "/data/sub"
        {"/data", "/other", 0xFFFFFFFFu},
        {"/data", "/data", 0xFFFFFFFFu},
        {"/data", "/database/f", 0xFFFFFFFFu},  // shares bytes, not elements
        {"/", "/a", 1},
        {"", "a/b", 0},  // an empty base stays empty: everything lies below it
    };
    for (const Case& c : cases)
        EXPECT_EQ(relative_path_prefix(c.base, c.path), c.result) << c.base << " | " << c.path;
}

TEST(FileSerialize, StoredStrings) {
    TrackAllocator allocator;
    {
        Vector<uint8_t> bytes(&allocator);
        String abc(&allocator, "abc"), empty(&allocator);
        ASSERT_TRUE(serialize_string(bytes, abc));
        ASSERT_TRUE(serialize_string(bytes, empty));
        // Each string is a 4-byte length (3, 0, 0, 0 for "abc") followed by its bytes with no NUL.
        // "abc" therefore takes 7 bytes and an empty string takes 4, which is what
        // serialized_string_size reports.
        const uint8_t expected[] = {3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0};
        ASSERT_EQ(bytes.mSize, sizeof(expected));
        EXPECT_EQ(std::memcmp(bytes.mData, expected, sizeof(expected)), 0);
        EXPECT_EQ(serialized_string_size(abc), 7u);
        EXPECT_EQ(serialized_string_size(empty), 4u);

        const uint8_t* cursor = bytes.mData;
        const uint8_t* end = bytes.mData + bytes.mSize;
        String a(&allocator), b(&allocator, "old");
        // Each call advances the cursor past one string and replaces the target's old text, so b
        // loses "old".
        ASSERT_TRUE(deserialize_string(cursor, end, a));
        ASSERT_TRUE(deserialize_string(cursor, end, b));
        EXPECT_STREQ(a.c_str(), "abc");
        EXPECT_STREQ(b.c_str(), "");
        EXPECT_EQ(cursor, end);

        // A length that runs past the data is refused; nothing moves.
        const uint8_t truncated[] = {9, 0, 0, 0, 'x', 'y'};
        cursor = truncated;
        String c(&allocator, "keep");
        // A length of 9 with only 2 bytes after it is refused before anything is consumed.
        EXPECT_FALSE(deserialize_string(cursor, truncated + sizeof(truncated), c));
        EXPECT_EQ(cursor, truncated);
        EXPECT_STREQ(c.c_str(), "keep");
        // With the end 3 bytes in, the 4-byte length itself does not fit, so the call is refused.
        EXPECT_FALSE(deserialize_string(cursor, truncated + 3, c));
    }
    // Checked after the inner scope, once every String and Vector has been destroyed.
    EXPECT_EQ(allocator.live_allocations(), 0u);
}

}  // namespace
}  // namespace qel

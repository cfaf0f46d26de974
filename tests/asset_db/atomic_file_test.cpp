// Whole-file writes go through what the path names: a link keeps being a
// link, a FIFO gets the bytes, and a file whose directory takes no new names
// is still written.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "asset_db/atomic_file.h"
#include "asset_test_env.h"

namespace qel {
namespace {

using asset_test::read_all;
using asset_test::write_all;

bool is_link(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Names in `dir` other than those expected: leftover temporary files.
int entries(const std::string& dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
        ::closedir(d);
    }
    return n;
}

class AtomicFileTest : public asset_test::AssetTest {
protected:
    void SetUp() override {
        AssetTest::SetUp();
        ASSERT_TRUE(mTemp.made());
    }
    bool write(const std::string& path, const std::string& text) {
        return write_file_atomically(path.c_str(), text.data(), text.size(), "AtomicFileTest");
    }

    asset_test::TempDir mTemp;
};

TEST_F(AtomicFileTest, LinksKeepBeingLinksAndTheirTargetsGetTheBytes) {
    ASSERT_EQ(::mkdir(mTemp.file("real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(mTemp.file("links").c_str(), 0755), 0);
    write_all(mTemp.file("real/scene.json"), "old");
    ASSERT_EQ(::chmod(mTemp.file("real/scene.json").c_str(), 0640), 0);
    struct Case {
        const char* link;
        std::string target;  // as stored in the link
        const char* file;    // what gets the bytes
    };
    const Case cases[] = {
        {"links/relative.json", "../real/scene.json", "real/scene.json"},
        {"links/absolute.json", mTemp.file("real/scene.json"), "real/scene.json"},
        {"links/chain.json", "relative.json", "real/scene.json"},
        {"links/dangling.json", "../real/new.json", "real/new.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_EQ(::symlink(c.target.c_str(), mTemp.file(c.link).c_str()), 0);
        const std::string text = std::string("through ") + c.link;
        ASSERT_TRUE(write(mTemp.file(c.link), text));
        EXPECT_TRUE(is_link(mTemp.file(c.link)));
        EXPECT_EQ(read_all(mTemp.file(c.file)), text);
    }
    struct stat st;
    ASSERT_EQ(::stat(mTemp.file("real/scene.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing was left beside the links or the targets.
    EXPECT_EQ(entries(mTemp.file("links")), 4);
    EXPECT_EQ(entries(mTemp.file("real")), 2);

    // A loop of links is refused with its error.
    ASSERT_EQ(::symlink("loop_b", mTemp.file("loop_a").c_str()), 0);
    ASSERT_EQ(::symlink("loop_a", mTemp.file("loop_b").c_str()), 0);
    EXPECT_FALSE(write(mTemp.file("loop_a"), "x"));
    EXPECT_TRUE(log.contains("Too many levels of symbolic links"));
}

TEST_F(AtomicFileTest, AFifoReceivesTheBytes) {
    const std::string fifo = mTemp.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader is there first; the text fits in the pipe, so nothing waits.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string text(20000, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(write(fifo, text));
    std::string received;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(reader, chunk, sizeof(chunk))) > 0) received.append(chunk, static_cast<size_t>(n));
    ::close(reader);
    EXPECT_EQ(received, text);
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(entries(mTemp.path), 1);

    // A pipe reached through a link as /dev/stdout is: the link stays.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string link = mTemp.file("stdout");
    ASSERT_EQ(::symlink(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), link.c_str()), 0);
    EXPECT_TRUE(write(link, "to the pipe"));
    ::close(ends[1]);
    received.clear();
    while ((n = ::read(ends[0], chunk, sizeof(chunk))) > 0) received.append(chunk, static_cast<size_t>(n));
    ::close(ends[0]);
    EXPECT_EQ(received, "to the pipe");
    EXPECT_TRUE(is_link(link));
}

// A text written in parts reaches the target only at commit, whatever the
// target is; an abandoned one leaves it as it was and nothing beside it.
TEST_F(AtomicFileTest, PartsReachTheTargetOnlyOnCommit) {
    const std::string file = mTemp.file("scene.json");
    const std::string fifo = mTemp.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto drain = [&] {
        std::string got;
        char chunk[256];
        ssize_t n = 0;
        while ((n = ::read(reader, chunk, sizeof(chunk))) > 0) got.append(chunk, static_cast<size_t>(n));
        return got;
    };
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        write_all(file, "old");
        for (const std::string& target : {file, fifo}) {
            AtomicFileWriter writer(target.c_str(), "AtomicFileTest");
            ASSERT_TRUE(writer.begin());
            ASSERT_TRUE(writer.write("ab", 2));
            ASSERT_TRUE(writer.write("cd", 2));
            if (target == file) {
                EXPECT_EQ(read_all(file), "old");
            }
            EXPECT_EQ(drain(), "");
            if (commit) {
                EXPECT_TRUE(writer.commit("ef", 2));
            } else {
                writer.abandon();
            }
        }
        EXPECT_EQ(read_all(file), commit ? "abcdef" : "old");
        EXPECT_EQ(drain(), commit ? "abcdef" : "");
        EXPECT_EQ(entries(mTemp.path), 2);
    }
    ::close(reader);
}

// The directory takes no new names but the file is writable: the file is
// truncated and written. Root passes every permission check, so as root the
// write runs in a program of its own that becomes an unprivileged user.
TEST_F(AtomicFileTest, AWritableFileInAReadOnlyDirectoryIsWritten) {
    const std::string dir = mTemp.file("locked");
    const std::string file = dir + "/profile.json";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    write_all(file, "an older and longer text");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(mTemp.path.c_str(), 0755), 0);

    const std::string text = "new";
    if (::geteuid() == 0) {
        char program[] = QEL_UNPRIVILEGED_WRITE;
        char* const argv[] = {program, const_cast<char*>(dir.c_str()), const_cast<char*>(file.c_str()),
                              const_cast<char*>(text.c_str()), nullptr};
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2) << "could not become an unprivileged user";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        EXPECT_TRUE(write(file, text));
    }
    EXPECT_EQ(read_all(file), text);
    EXPECT_EQ(entries(dir), 1);
    // A missing file in that directory cannot be made either way.
    if (::geteuid() != 0) {
        EXPECT_FALSE(write(dir + "/missing.json", text));
    }
    ::chmod(dir.c_str(), 0755);
}

// A name one character short of the limit leaves no room for the temporary
// file's suffix: the file itself is written.
TEST_F(AtomicFileTest, ALongNameWithoutRoomForATemporaryFileIsWritten) {
    const std::string file = mTemp.file(std::string(NAME_MAX - 1, 'n'));
    write_all(file, "old");
    ASSERT_TRUE(write(file, "new text"));
    EXPECT_EQ(read_all(file), "new text");
    EXPECT_EQ(entries(mTemp.path), 1);
}

}  // namespace
}  // namespace qel

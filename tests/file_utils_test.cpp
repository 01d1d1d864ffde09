/*
 * Checks the FileUtils helpers against the real file system, mostly inside a temporary directory
 * made for the test, and reads results back through plain system calls or the support helpers.
 * Besides the successful path, the tests pin down what a failed call leaves behind: a cleared
 * output string, no half-made destination, the old content intact. Blocking reads are tried on a
 * second thread with a time limit. One test changes the process-wide file size limit and has to
 * put it back before it goes on.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileUtils.h"
#include "TestSupport.h"

using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

TEST(FileUtils, MakeDirectoryAcceptsOnlyDirectories)
{
    TempDir dir;
    const std::string sub = dir.file("sub");
    EXPECT_TRUE(FileUtils::MakeDirectory(sub));
    struct stat st{};
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: owner only. The usual umasks,
    // such as 022 or 077, clear none of these bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(FileUtils::MakeDirectory(sub)); // exists already
    writeFile(dir.file("plain"), "x");
    EXPECT_FALSE(FileUtils::MakeDirectory(dir.file("plain")));
    // Only the last level is made, so a missing parent is a failure; CreateDirectories is the call
    // that fills in the levels between.
    EXPECT_FALSE(FileUtils::MakeDirectory(dir.file("missing/deeper")));
}

TEST(FileUtils, CreateDirectoriesMakesEveryLevel)
{
    TempDir dir;
    EXPECT_TRUE(FileUtils::CreateDirectories(dir.file("a/b/c")));
    EXPECT_TRUE(FileUtils::GetInfo(dir.file("a/b/c")).isDirectory);
    writeFile(dir.file("f"), "x");
    EXPECT_FALSE(FileUtils::CreateDirectories(dir.file("f/g")));
}

TEST(FileUtils, CopyKeepsContentAndFailsCleanly)
{
    TempDir dir;
    std::string big(200000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values, zero included, before
    // repeating: i = 37 gives 259, stored as 3. A copy that stops at a zero byte or shifts a few
    // bytes shows up.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    writeFile(dir.file("src"), big);
    ASSERT_TRUE(FileUtils::Copy(dir.file("src"), dir.file("dst")));
    EXPECT_EQ(readFile(dir.file("dst")), big);

    EXPECT_FALSE(FileUtils::Copy(dir.file("src"), dir.file("missing/dst")));
    EXPECT_EQ(readFile(dir.file("src")), big);
    EXPECT_FALSE(FileUtils::Copy(dir.file("nope"), dir.file("dst2")));
    // A missing source must be noticed without leaving an empty destination behind.
    EXPECT_FALSE(FileUtils::Exists(dir.file("dst2")));
}

TEST(FileUtils, CopyThatFailsPartWayLeavesNoDestination)
{
    // /dev/full accepts the open and fails every write.
    TempDir dir;
    writeFile(dir.file("src"), std::string(100000, 'q'));
    if (!FileUtils::Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Copy into a path that is a link to /dev/full: the write fails, the link is removed.
    ASSERT_EQ(symlink("/dev/full", dir.file("dst").c_str()), 0);
    EXPECT_FALSE(FileUtils::Copy(dir.file("src"), dir.file("dst")));
    struct stat st{};
    // lstat looks at the link itself; stat would follow a remaining link to /dev/full.
    EXPECT_NE(lstat(dir.file("dst").c_str(), &st), 0);
}

TEST(FileUtils, WholeFileReadAndWrite)
{
    TempDir dir;
    std::string out = "junk";
    EXPECT_FALSE(FileUtils::ReadWholeFile(dir.file("missing"), out));
    // The junk put in beforehand shows that a failed read clears the string rather than leaving it
    // untouched.
    EXPECT_TRUE(out.empty());
    writeFile(dir.file("empty"), "");
    out = "junk";
    EXPECT_TRUE(FileUtils::ReadWholeFile(dir.file("empty"), out));
    EXPECT_TRUE(out.empty());

    // The length is given because the text holds a zero byte: 6 + 1 + 4 + 1 = 12. Without it the
    // string would end after "binary".
    const std::string data("binary\0data\n", 12);
    ASSERT_TRUE(FileUtils::WriteWholeFile(dir.file("f"), data));
    EXPECT_TRUE(FileUtils::ReadWholeFile(dir.file("f"), out));
    EXPECT_EQ(out, data);
    // Writing nothing over 12 bytes must leave an empty file, not the old content.
    ASSERT_TRUE(FileUtils::WriteWholeFile(dir.file("f"), ""));
    EXPECT_TRUE(FileUtils::ReadWholeFile(dir.file("f"), out));
    EXPECT_TRUE(out.empty());
}

// Only regular files are read; anything else fails at once, and a FIFO
// without a writer never holds the caller.
struct NotAFile
{
    const char* name;
    // Runs inside the test body, because the directory it fills exists only there; returns the
    // path to read.
    std::string (*make)(const TempDir& dir);
};

class FileUtilsNotAFile : public ::testing::TestWithParam<NotAFile>
{
};

TEST_P(FileUtilsNotAFile, WholeFileReadFailsWithoutBlocking)
{
    TempDir dir;
    const std::string path = GetParam().make(dir);
    // A separate thread lets the test limit its wait. The path is captured by value and the text
    // comes back in the result, so the two threads share no locals.
    auto read = std::async(std::launch::async, [path] {
        std::string out = "junk";
        const bool ok = FileUtils::ReadWholeFile(path, out);
        return std::make_pair(ok, out);
    });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    {
        // Let the stuck open go before failing.
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
        read.wait();
        FAIL() << "the read blocked on " << path;
    }
    const auto [ok, out] = read.get();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FileUtilsNotAFile,
    ::testing::Values(NotAFile{"Directory",
                               [](const TempDir& dir) {
                                   // The ASSERT macros return void, so a lambda that returns a
                                   // string has to use EXPECT.
                                   EXPECT_TRUE(FileUtils::MakeDirectory(dir.file("d")));
                                   return dir.file("d");
                               }},
                      NotAFile{"FifoWithoutWriter",
                               [](const TempDir& dir) {
                                   EXPECT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
                                   return dir.file("fifo");
                               }},
                      NotAFile{"CharacterDevice", [](const TempDir&) { return std::string("/dev/zero"); }}),
    [](const ::testing::TestParamInfo<NotAFile>& info) { return std::string(info.param.name); });

TEST(FileUtils, FailedWholeFileWriteKeepsTheOldContent)
{
    TempDir dir;
    ASSERT_TRUE(FileUtils::WriteWholeFile(dir.file("f"), "old"));
    // A directory in the way of the rename makes the write fail.
    ASSERT_TRUE(FileUtils::MakeDirectory(dir.file("d")));
    EXPECT_FALSE(FileUtils::WriteWholeFile(dir.file("d"), "new"));
    EXPECT_TRUE(FileUtils::GetInfo(dir.file("d")).isDirectory);
    // A write cut short by the file size limit: the old file stays whole.
    signal(SIGXFSZ, SIG_IGN);
    // With the signal ignored, a write over the limit fails with an error instead of ending the
    // process.
    struct rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit tight = old;
    // Only the soft limit drops, so it can be raised again without privileges. Four bytes are far
    // too few for the 100000 written below.
    tight.rlim_cur = 4;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const bool written = FileUtils::WriteWholeFile(dir.file("f"), std::string(100000, 'n'));
    // Restored before the checks, as the limit would also hit test output redirected to a file.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(written);
    EXPECT_EQ(readFile(dir.file("f")), "old");
    // The two entries are "f" and "d".
    EXPECT_EQ(FileUtils::ListDirectory(dir.path()).size(), 2u); // no temporary left
}

TEST(FileUtils, ListDirectoryNamesEntriesAndKinds)
{
    TempDir dir;
    writeFile(dir.file("a"), "1");
    FileUtils::MakeDirectory(dir.file("b"));
    auto entries = FileUtils::ListDirectory(dir.path());
    ASSERT_EQ(entries.size(), 2u);
    // Directory order is unspecified, so the entries are sorted before being checked by index.
    std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.name < y.name; });
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_FALSE(entries[0].isDirectory);
    EXPECT_EQ(entries[1].name, "b");
    EXPECT_TRUE(entries[1].isDirectory);
    EXPECT_TRUE(FileUtils::ListDirectory(dir.file("missing")).empty());
}

TEST(FileUtils, DescriptorsLinksAndInfo)
{
    TempDir dir;
    EXPECT_FALSE(FileUtils::TouchDescriptor(-1));
    const int fd = FileUtils::OpenDescriptor(dir.file("f"), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "12345", 5), 5);
    EXPECT_TRUE(FileUtils::TouchDescriptor(fd));
    close(fd);
    const auto info = FileUtils::GetInfo(dir.file("f"));
    EXPECT_TRUE(info.exists);
    EXPECT_FALSE(info.isDirectory);
    EXPECT_EQ(info.size, 5u);
    EXPECT_GT(info.accessTime, 0);

    EXPECT_TRUE(FileUtils::HardLink(dir.file("f"), dir.file("g")));
    // The name "g" is taken by now, and a hard link doesn't replace an existing name.
    EXPECT_FALSE(FileUtils::HardLink(dir.file("f"), dir.file("g")));
    EXPECT_TRUE(FileUtils::Move(dir.file("g"), dir.file("h")));
    EXPECT_TRUE(FileUtils::Remove(dir.file("h")));
    EXPECT_FALSE(FileUtils::Remove(dir.file("h")));
    EXPECT_FALSE(FileUtils::Remove(dir.path())); // not a directory remover
    EXPECT_FALSE(FileUtils::GetInfo(dir.file("h")).exists);
}

TEST(FileUtils, SafeOpenClosesOnExec)
{
    TempDir dir;
    FILE* f = FileUtils::SafeOpen(dir.file("f"), "wb");
    ASSERT_NE(f, nullptr);
    // F_GETFD reads the descriptor's own flags, where close-on-exec is kept; F_GETFL would give
    // the open mode instead.
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
}

TEST(FileUtils, FreeSpaceAndEnvironment)
{
    EXPECT_GT(FileUtils::FreeSpaceInMB("/tmp"), 0u);
    // A path that can't be looked up counts as no space.
    EXPECT_EQ(FileUtils::FreeSpaceInMB("/no/such/place"), 0u);
    setenv("VANTIC_TEST_VAR", "value", 1);
    EXPECT_EQ(FileUtils::GetEnvironment("VANTIC_TEST_VAR"), "value");
    // An unset variable reads as an empty string, so callers can't tell it from one set to
    // nothing.
    EXPECT_EQ(FileUtils::GetEnvironment("VANTIC_TEST_UNSET_VAR"), "");
}

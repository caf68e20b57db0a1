// The file storage on Linux: a directory it may not write to, a file size limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileStorage.h"
#include "StreamDecoder.h"
#include "TestSeams.h"
#include "TestSupport.h"

using testing_support::readWholeFile;
using testing_support::ScopedWorkingDirectory;

namespace {

std::atomic<std::uint32_t> fakeTicks{987};
std::uint32_t readFakeTicks() { return fakeTicks.load(); }

class FileStoragePosixTest : public ::testing::Test {
protected:
    void SetUp() override { Quindral::seams::tickCount = &readFakeTicks; }
    void TearDown() override { Quindral::seams::tickCount = nullptr; }
    ScopedWorkingDirectory directory;
};

}  // namespace

TEST_F(FileStoragePosixTest, UnwritableDirectoryDiscardsSilentlyAndNeverRetries) {
    // Root writes anywhere: for root, a folder that does not exist yet.
    const bool root = geteuid() == 0;
    if (!root) {
        std::filesystem::permissions(directory.path(), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
    }
    fakeTicks = 9;
    FileStorage storage(root ? "later/Quindral.out" : "Quindral.out");
    EXPECT_NO_THROW({
        storage.open();
        storage.write("lost", 4);
        storage.flush();
    });
    std::filesystem::permissions(directory.path(), std::filesystem::perms::owner_all);
    std::filesystem::create_directory("later");
    fakeTicks = 10;
    storage.write("still lost", 10);
    storage.close();
    EXPECT_EQ(directory.files().size(), 0u) << "the open is never tried again";
    EXPECT_TRUE(std::filesystem::is_empty("later"));
}

TEST_F(FileStoragePosixTest, ALinkAtTheNameIsNeverFollowed) {
    // Another user's private file, and a name that does not exist yet, each
    // behind a link planted at the name the storage will use.
    testing_support::ScopedWorkingDirectory elsewhere;
    const std::string victim = (elsewhere.path() / "private").string();
    const std::string unborn = (elsewhere.path() / "unborn").string();
    { std::ofstream(victim, std::ios::binary) << "secret"; }
    std::filesystem::current_path(directory.path());
    struct Case {
        std::uint32_t ticks;
        std::string target;
    };
    for (const Case& c : {Case{20, victim}, Case{21, unborn}}) {
        fakeTicks = c.ticks;
        const std::string name = "Quindral.out." + std::to_string(c.ticks) + ".trace";
        std::filesystem::create_symlink(c.target, name);
        {
            FileStorage storage("Quindral.out");
            storage.write("trace", 5);
        }
        EXPECT_TRUE(std::filesystem::is_symlink(name));
        EXPECT_EQ(readWholeFile("Quindral.out." + std::to_string(c.ticks) + ".1.trace"), "trace");
    }
    EXPECT_EQ(readWholeFile(victim), "secret");
    EXPECT_FALSE(std::filesystem::exists(unborn)) << "nothing created through a dangling link";
}

namespace {

// The descriptor this process holds on `path`, or -1.
int descriptorOf(const std::string& path) {
    const auto wanted = std::filesystem::canonical(path);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == wanted) return std::stoi(entry.path().filename().string());
    }
    return -1;
}

}  // namespace

TEST_F(FileStoragePosixTest, TheFileIsNeitherInheritedByProgramsNorKeptByAForkedChild) {
    fakeTicks = 30;
    FileStorage storage("Quindral.out");
    storage.write("parent-", 7);  // stays in the storage's buffer across the fork
    const int fd = descriptorOf("Quindral.out.30.trace");
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a program started with exec must not inherit it";

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Exit codes: 0 the child holds no descriptor of the file.
        _exit(descriptorOf("Quindral.out.30.trace") == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    storage.write("only", 4);
    storage.close();
    EXPECT_EQ(readWholeFile("Quindral.out.30.trace"), "parent-only") << "the child wrote nothing";
}

TEST_F(FileStoragePosixTest, TheFileSizeLimitRaisesNoSignalAndEndsTheFile) {
    // SIGXFSZ keeps its default action, which ends the process with a core
    // dump: a write that crossed the limit, now or at close, would end this
    // test. Later writes stay discarded even once the limit is lifted.
    ASSERT_EQ(std::signal(SIGXFSZ, SIG_DFL), SIG_DFL);
    rlimit previous;
    getrlimit(RLIMIT_FSIZE, &previous);
    struct Case {
        std::uint32_t ticks;
        std::size_t limit;
        std::vector<std::size_t> writes;
        bool gathered = false;  // all the writes as the pieces of one writePieces
    };
    const Case cases[] = {
        {77, 100000, {300000}},           // one large write crosses the limit
        {78, 100000, {60000, 60000}},     // the second write crosses it
        {79, 20000, {100, 100, 100}},     // under the limit nothing fails
        {80, 10000, {6000, 6000, 100}},   // buffered bytes that cross it, at close
        {81, 0, {10}},                     // no byte may be written at all
        {82, 100000, {60000, 60000}, true},  // a gathered write crosses the limit
        {83, 20000, {100, 7000, 100}, true}, // under the limit nothing fails
        {84, 0, {10, 10}, true},
    };
    for (const Case& c : cases) {
        fakeTicks = c.ticks;
        std::size_t total = 0;
        {
            FileStorage storage("Quindral.out");
            storage.open();
            rlimit limit = previous;
            limit.rlim_cur = c.limit;
            setrlimit(RLIMIT_FSIZE, &limit);
            std::vector<std::string> texts;
            for (std::size_t size : c.writes) texts.emplace_back(size, 'x');
            std::vector<StreamPiece> pieces;
            for (const std::string& text : texts) {
                if (c.gathered) {
                    pieces.push_back(StreamPiece{text.data(), text.size()});
                } else {
                    storage.write(text.data(), static_cast<int>(text.size()));
                }
                total += text.size();
            }
            if (c.gathered) storage.writePieces(pieces.data(), pieces.size());
            storage.flush();
            setrlimit(RLIMIT_FSIZE, &previous);
            storage.write("after", 5);
            storage.flush();
            storage.close();
        }
        const std::string contents = readWholeFile("Quindral.out." + std::to_string(c.ticks) + ".trace");
        if (total < c.limit) {
            EXPECT_EQ(contents, std::string(total, 'x') + "after") << c.ticks << ": nothing failed";
        } else {
            EXPECT_EQ(contents, std::string(c.limit, 'x')) << c.ticks << ": the file is cut at the limit";
        }
    }
    setrlimit(RLIMIT_FSIZE, &previous);
}

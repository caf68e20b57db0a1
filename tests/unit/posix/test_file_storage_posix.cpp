// The file storage on Linux: a directory it may not write to, a file size limit.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <thread>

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
    if (geteuid() == 0) {
        // Root writes anywhere: make the name impossible instead, with a
        // directory where the file should be.
        fakeTicks = 9;
        std::filesystem::create_directory("Quindral.out.9.trace");
    } else {
        std::filesystem::permissions(directory.path(), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
    }
    FileStorage storage("Quindral.out");
    EXPECT_NO_THROW({
        storage.open();
        storage.write("lost", 4);
        storage.flush();
    });
    std::filesystem::permissions(directory.path(), std::filesystem::perms::owner_all);
    std::filesystem::remove("Quindral.out.9.trace");
    fakeTicks = 10;
    storage.write("still lost", 10);
    EXPECT_TRUE(directory.files().empty()) << "the open is never tried again";
}

TEST_F(FileStoragePosixTest, AFailedWriteDiscardsEverythingAfter) {
    // The file size limit cuts a write short; later writes stay discarded even
    // though the limit is lifted. SIGXFSZ is ignored, as a program that sets
    // such a limit does.
    fakeTicks = 77;
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous;
    getrlimit(RLIMIT_FSIZE, &previous);
    {
        FileStorage storage("Quindral.out");
        storage.open();
        rlimit limit = previous;
        limit.rlim_cur = 100000;
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string big(300000, 'x');
        EXPECT_NO_THROW(storage.write(big.data(), static_cast<int>(big.size())));
        storage.flush();
        setrlimit(RLIMIT_FSIZE, &previous);
        storage.write("after", 5);
        storage.flush();
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    const std::string contents = readWholeFile("Quindral.out.77.trace");
    EXPECT_LE(contents.size(), 100000u);
    EXPECT_EQ(contents.find("after"), std::string::npos);
}

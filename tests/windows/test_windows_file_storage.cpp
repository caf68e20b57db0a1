// The file storage on Windows: other processes may read and write the trace
// file while the storage holds it open.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "FileStorage.h"
#include "StreamDecoder.h"
#include "TestSeams.h"
#include "TestSupport.h"

#include "WindowsSupport.h"

using testing_support::ScopedWorkingDirectory;

namespace {

std::uint32_t fixedTicks() { return 4242; }

class WindowsFileStorageTest : public ::testing::Test {
protected:
    void SetUp() override { Quindral::seams::tickCount = &fixedTicks; }
    void TearDown() override { Quindral::seams::tickCount = nullptr; }
    ScopedWorkingDirectory directory;
};

}  // namespace

TEST_F(WindowsFileStorageTest, OthersMayReadAndWriteTheOpenFile) {
    FileStorage storage("Quindral.out");
    storage.write("first", 5);
    storage.flush();
    // What another process asks for: read and write access, sharing both with
    // the storage. It fails if the storage's open denied either.
    HANDLE other = CreateFileA("Quindral.out.4242.trace", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    char bytes[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(other, bytes, sizeof bytes, &got, nullptr));
    EXPECT_EQ(std::string(bytes, got), "first");
    CloseHandle(other);
    storage.write("second", 6);
    storage.close();
    EXPECT_EQ(testing_support::readWholeFile("Quindral.out.4242.trace"), "firstsecond");
}

TEST_F(WindowsFileStorageTest, AnImpossibleNameDiscardsSilently) {
    // A directory where the file should be.
    CreateDirectoryA("Quindral.out.4242.trace", nullptr);
    FileStorage storage("Quindral.out");
    EXPECT_NO_THROW({
        storage.open();
        storage.write("lost", 4);
        storage.flush();
        storage.close();
    });
}

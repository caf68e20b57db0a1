// How `record` words a launched program's exit status.
#include <gtest/gtest.h>

#include <csignal>

#include "cli/Platform.h"

namespace {

#ifdef _WIN32
// A program that could not start (a DLL missing beside it) ends with an
// NTSTATUS code: shown by its name and hex value, not as a negative number.
TEST(ExitStatus, WindowsStatusCodesByNameAndHex) {
    EXPECT_EQ(describeExitStatus(int(0xC0000135u)),
              "STATUS_DLL_NOT_FOUND, 0xC0000135: a DLL it needs was not found (a runtime DLL missing beside it?)");
    EXPECT_EQ(describeExitStatus(int(0xC0000005u)).rfind("STATUS_ACCESS_VIOLATION, 0xC0000005", 0), 0u);
    EXPECT_EQ(describeExitStatus(int(0xC0001234u)), "status 0xC0001234");
    EXPECT_EQ(describeExitStatus(3), "exit status 3");
}
#else
TEST(ExitStatus, DeathBySignalByName) {
    EXPECT_EQ(describeExitStatus(128 + SIGKILL), "killed by SIGKILL (status 137)");
    EXPECT_EQ(describeExitStatus(128 + SIGSEGV), "killed by SIGSEGV (status 139)");
    EXPECT_EQ(describeExitStatus(3), "exit status 3");
    EXPECT_EQ(describeExitStatus(0), "exit status 0");
}
#endif

}  // namespace

// The named pipe on Windows: one instance, one reader, the end of the stream,
// the security descriptor. Known differences of Wine (which ignores
// FILE_FLAG_FIRST_PIPE_INSTANCE and reports a busy pipe with another error
// code) are why these tests look at behaviour, never at error codes.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "NPStorage.h"
#include "PipeEndpoint.h"
#include "TestSupport.h"

#include "WindowsSupport.h"
#include <aclapi.h>

using Quindral::PipeEndpoint;
using testing_support::finishesWithin;
using windows_support::PipeReader;

namespace {

// A name of this test process's own, so that a traced program elsewhere on
// the machine cannot interfere.
std::string testPipeName(const char* suffix) {
    // With process id 1234 and the suffix "stream" this gives \\.\pipe\quindral.test.1234.stream.
    // Each test passes a suffix of its own, so a pipe left over from one test cannot meet the
    // next.
    return "\\\\.\\pipe\\quindral.test." + std::to_string(GetCurrentProcessId()) + "." + suffix;
}

// Creates `endpoint` under `name` with `reader` connected to it.
::testing::AssertionResult createWithReader(PipeEndpoint& endpoint, const std::string& name,
                                            PipeReader& reader) {
    std::atomic<bool> connected{false};
    // Both sides have to be under way at once, so the client connects on its own thread while
    // create runs under a time limit.
    std::thread client([&] { connected = reader.connect(name.c_str()); });
    const bool returned = finishesWithin([&] { endpoint.create(name.c_str()); });
    // The join comes before the result is read and before the early return: the thread writes to a
    // local by reference, and destroying a std::thread that is still joinable ends the process.
    client.join();
    // Success is put together from three signs: create came back in time, the client reports a
    // connection, and the endpoint still holds its pipe.
    if (!returned || !connected || !endpoint.exists()) {
        return ::testing::AssertionFailure() << "no reader connected to " << name;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(WindowsPipe, TheLibrarysPipeNameIsTheLocalOne) {
    // With the escapes undone this is \\.\pipe\vmq.trace.pipe.1, where the dot stands for the
    // local machine. Programs that open the pipe by this text depend on every character of it.
    EXPECT_STREQ(Quindral::kTracePipeName, "\\\\.\\pipe\\vmq.trace.pipe.1");
}

TEST(WindowsPipe, AReaderReceivesTheBytesAndThenTheEndOfTheStream) {
    const std::string name = testPipeName("stream");
    PipeEndpoint endpoint;
    PipeReader reader;
    ASSERT_TRUE(createWithReader(endpoint, name, reader));
    const std::string big(300000, 'q');  // more than the pipe's buffer
    std::string received;
    // The reader has to drain while the writes go on. The big block does not fit the pipe's
    // buffer, so writing it with nobody reading could wait for ever.
    std::thread drain([&] { received = reader.readToEnd(); });
    EXPECT_TRUE(endpoint.writeAll("head", 4));
    EXPECT_TRUE(endpoint.writeAll(big.data(), big.size()));
    EXPECT_TRUE(endpoint.writeAll("tail", 4));
    // Closing does not throw away what the reader has not taken yet.
    endpoint.close();
    EXPECT_FALSE(endpoint.exists());
    // readToEnd returns only at the end of the stream, so this join under a time limit is what
    // shows that close delivered that end.
    ASSERT_TRUE(finishesWithin([&] { drain.join(); }));
    // 4 + 300000 + 4 = 300008 bytes. The contents are compared with EXPECT_TRUE below, so a
    // mismatch does not print both long strings.
    EXPECT_EQ(received.size(), big.size() + 8);
    EXPECT_TRUE(received == "head" + big + "tail") << "the bytes in order";
}

TEST(WindowsPipe, AReaderThatConnectedBeforeTheWaitCounts) {
    const std::string name = testPipeName("early");
    PipeEndpoint endpoint;
    // listen makes the pipe without waiting for a reader, which lets one thread play both sides
    // here.
    ASSERT_TRUE(endpoint.listen(name.c_str()));
    PipeReader reader;
    ASSERT_TRUE(reader.tryConnect(name.c_str()));
    // Windows lets a client connect between the creation of a pipe and the server's wait.
    // acceptReader must count that client and return, not wait for another one.
    ASSERT_TRUE(finishesWithin([&] { endpoint.acceptReader(); }));
    EXPECT_TRUE(endpoint.writeAll("abc", 3));
    EXPECT_EQ(reader.read(3), "abc");
}

TEST(WindowsPipe, TheNameIsHeldUntilClose) {
    const std::string name = testPipeName("held");
    PipeEndpoint first;
    ASSERT_TRUE(first.listen(name.c_str()));
    PipeEndpoint second;
    EXPECT_FALSE(second.listen(name.c_str())) << "a second instance of the name";
    // create on a name that is taken must give up: no reader could ever reach this endpoint, so
    // waiting for one would hang the program.
    EXPECT_TRUE(finishesWithin([&] { second.create(name.c_str()); })) << "returns at once";
    EXPECT_FALSE(second.exists());
    first.close();
    // The two failed attempts leave the second endpoint usable, and the name is free as soon as
    // close has returned.
    EXPECT_TRUE(second.listen(name.c_str()));
}

TEST(WindowsPipe, OneReaderAtATime) {
    const std::string name = testPipeName("one");
    PipeEndpoint endpoint;
    PipeReader first;
    ASSERT_TRUE(createWithReader(endpoint, name, first));
    PipeReader second;
    EXPECT_FALSE(second.tryConnect(name.c_str())) << "the pipe is busy";
    // The refused client must not disturb the connection that exists, so a byte still has to pass
    // to the first reader.
    EXPECT_TRUE(endpoint.writeAll("x", 1));
    EXPECT_EQ(first.read(1), "x");
}

TEST(WindowsPipe, AReaderThatLeftMakesWritesFailWithoutBlocking) {
    const std::string name = testPipeName("gone");
    PipeEndpoint endpoint;
    PipeReader reader;
    ASSERT_TRUE(createWithReader(endpoint, name, reader));
    reader.close();
    const std::string big(300000, 'z');
    // The block is larger than the pipe's buffer, so a write that waited for space would never
    // end. The inner check looks at the result, the outer one catches a hang.
    EXPECT_TRUE(finishesWithin([&] { EXPECT_FALSE(endpoint.writeAll(big.data(), big.size())); }));
    // writeSome reports how many bytes were taken, so 0 means failure, and it stays that way after
    // the write that first noticed the loss.
    EXPECT_EQ(endpoint.writeSome("a", 1), 0u);
}

TEST(WindowsPipe, WritesFailWhileNoReaderIsConnected) {
    const std::string name = testPipeName("none");
    PipeEndpoint endpoint;
    ASSERT_TRUE(endpoint.listen(name.c_str()));
    // The pipe exists, but acceptReader has not run and no client has opened it, so nothing may be
    // taken.
    EXPECT_EQ(endpoint.writeSome("a", 1), 0u);
}

TEST(WindowsPipe, OnlyTheUserSystemAndAdministratorsAreAdmitted) {
    const std::string name = testPipeName("acl");
    PipeEndpoint endpoint;
    ASSERT_TRUE(endpoint.listen(name.c_str()));
    // Opening as a client needs only the listening pipe, not acceptReader. READ_CONTROL is the
    // right under which the DACL is read below.
    HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                                0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << "the current user is admitted";
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The returned dacl points into descriptor, so only descriptor is freed, and not before the
    // last use of dacl.
    ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "a DACL, not the default of everyone";
    // The descriptor Windows gives a named pipe by default lets Everyone and the anonymous account
    // read, so these are the two SIDs that must not turn up.
    SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID anonymous = nullptr;
    AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_ANONYMOUS_LOGON_RID, 0, 0, 0, 0, 0, 0, 0,
                             &anonymous);
    EXPECT_EQ(dacl->AceCount, 3);
    for (WORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        // The SID is stored inside the entry itself and SidStart is its first part, so the address
        // of that field is the SID.
        PSID sid = &allowed->SidStart;
        EXPECT_FALSE(EqualSid(sid, everyone));
        EXPECT_FALSE(EqualSid(sid, anonymous));
    }
    // Each allocation has its own release: FreeSid for the SIDs from AllocateAndInitializeSid,
    // LocalFree for the descriptor from GetSecurityInfo.
    FreeSid(everyone);
    FreeSid(anonymous);
    LocalFree(descriptor);
    CloseHandle(client);
}

TEST(WindowsPipe, TheStorageClosesItsGateWhenTheReaderLeaves) {
    const std::string name = testPipeName("storage");
    NPStorage storage(name.c_str());
    PipeReader reader;
    // storage.open waits for a reader, so the client has to connect from another thread.
    std::thread client([&] { ASSERT_TRUE(reader.connect(name.c_str())); });
    ASSERT_TRUE(finishesWithin([&] { storage.open(); }));
    client.join();
    storage.write("abc", 3);
    EXPECT_EQ(reader.read(3), "abc");
    reader.close();
    const std::string big(300000, 'y');
    EXPECT_TRUE(finishesWithin([&] {
        // This write meets the closed pipe and must come back instead of waiting for space. It
        // also shuts the gate that the next write runs into.
        storage.write(big.data(), static_cast<int>(big.size()));
        storage.write("later", 5);  // dropped at once
    }));
    storage.close();
}

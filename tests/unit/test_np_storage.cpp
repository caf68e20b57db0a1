// The live endpoint and the storage on it, against real readers in threads and
// child processes. Each test uses an endpoint name of its own.
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "EndpointReader.h"
#include "NPStorage.h"
#include "OtherUser.h"
#include "PipeEndpoint.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using Quindral::PipeEndpoint;
using testing_support::EndpointReader;
using testing_support::eventually;
using testing_support::finishesWithin;
using testing_support::uniqueEndpointName;

namespace {

// A byte pattern whose every position is recognisable, so that a lost, doubled
// or reordered piece shows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
    return bytes;
}

// Runs `body` on its own thread; joined at the latest by the destructor.
class InBackground {
public:
    explicit InBackground(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              body();
              done_ = true;
          }) {}
    ~InBackground() { join(); }
    bool done() const { return done_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    pthread_t nativeHandle() { return thread_.native_handle(); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Runs storage.open() on its own thread. If the test ends while open() still
// waits, a throwaway reader releases it so that the thread can be joined.
class OpenInBackground {
public:
    OpenInBackground(NPStorage& storage, std::string name)
        : name_(std::move(name)), opening_([&storage] { storage.open(); }) {}
    ~OpenInBackground() {
        if (!opening_.done()) {
            EndpointReader release;
            release.connect(name_, 5s);
        }
    }
    bool returned() const { return opening_.done(); }

private:
    std::string name_;
    InBackground opening_;
};

// Opens `storage` and connects `reader` to it; true once open() has returned.
bool openWithReader(NPStorage& storage, const std::string& name, EndpointReader& reader) {
    OpenInBackground opening(storage, name);
    return reader.connect(name) && eventually([&] { return opening.returned(); });
}

// The child's wait status, or -1 if it did not end within `bound` (it is then
// killed).
int waitForExit(pid_t child, std::chrono::milliseconds bound = testing_support::kHangBound) {
    int status = 0;
    if (eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, bound)) return status;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

bool exitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace

// --- The endpoint -----------------------------------------------------------

TEST(PipeEndpoint, ReaderQueuedBeforeTheWaitIsServedAndLaterQueuedOnesAreClosed) {
    const std::string name = uniqueEndpointName();
    PipeEndpoint endpoint;
    ASSERT_TRUE(endpoint.listen(name.c_str()));
    EndpointReader first;
    EndpointReader queued;
    ASSERT_TRUE(first.connectOnce(name));
    ASSERT_TRUE(queued.connectOnce(name));

    ASSERT_TRUE(finishesWithin([&] { endpoint.acceptReader(); })) << "the queued reader counts";
    EXPECT_TRUE(endpoint.writeAll("served", 6));

    EXPECT_EQ(queued.readAll(), "");
    EXPECT_TRUE(queued.ended()) << "a reader left in the queue is closed, not left hanging";
    endpoint.close();
    EXPECT_EQ(first.readAll(), "served");
    EXPECT_TRUE(first.ended());
}

TEST(PipeEndpoint, InterruptedWritesArePartialAndWriteAllCompletesThem) {
    // A handler without SA_RESTART, so that the signal really interrupts send().
    struct sigaction interrupt {};
    struct sigaction previous {};
    interrupt.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);

    const std::string name = uniqueEndpointName();
    const std::string data = pattern(8u << 20);
    PipeEndpoint endpoint;
    EndpointReader reader;
    ASSERT_TRUE(endpoint.listen(name.c_str()));
    ASSERT_TRUE(reader.connectOnce(name));
    endpoint.acceptReader();

    // Interrupts `writer` until it has finished.
    auto interruptUntilDone = [](InBackground& writer) {
        return eventually([&] {
            if (!writer.done()) ::pthread_kill(writer.nativeHandle(), SIGUSR1);
            std::this_thread::sleep_for(2ms);
            return writer.done();
        });
    };

    // Nobody reads: the write fills the socket, blocks, and a signal ends it
    // with what went out so far.
    std::size_t first = 0;
    InBackground partial([&] { first = endpoint.writeSome(data.data(), data.size()); });
    EXPECT_TRUE(interruptUntilDone(partial));
    partial.join();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, data.size());

    // The rest goes through writeAll while being interrupted again and again.
    bool completed = false;
    InBackground rest([&] { completed = endpoint.writeAll(data.data() + first, data.size() - first); });
    std::string received;
    InBackground reading([&] { received = reader.readAll(testing_support::kHangBound, 1ms); });
    EXPECT_TRUE(interruptUntilDone(rest));
    rest.join();
    endpoint.close();
    reading.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(completed);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "pieces lost, doubled or out of order";
}

TEST(PipeEndpoint, RefusesAReaderOfAnotherUserAndKeepsWaiting) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a reader as another user";
    const std::string name = uniqueEndpointName();
    PipeEndpoint endpoint;
    ASSERT_TRUE(endpoint.listen(name.c_str()));

    int connected[2];
    ASSERT_EQ(::pipe(connected), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Exit codes: 0 connected and closed without data, 1 got data, 2 could
        // not become the other user, 3 could not connect.
        ::alarm(20);
        ::close(connected[0]);
        if (!testing_support::becomeOtherUserPastFilePermissions()) ::_exit(2);
        socklen_t length = 0;
        const sockaddr_un address = testing_support::endpointAddress(name, length);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) ::_exit(3);
        (void)!::write(connected[1], "c", 1);
        char byte;
        ssize_t got;
        while ((got = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
        }
        ::_exit(got > 0 ? 1 : 0);
    }
    ::close(connected[1]);
    char signalled = 0;
    ASSERT_TRUE(finishesWithin([&] { (void)!::read(connected[0], &signalled, 1); }));
    ::close(connected[0]);
    ASSERT_EQ(signalled, 'c') << "the other user's reader did not connect";

    // The other user's reader is first in the queue.
    std::atomic<bool> accepted{false};
    std::thread accepting([&] {
        endpoint.acceptReader();
        accepted = true;
    });
    const int status = waitForExit(child);
    EXPECT_TRUE(exitedWith(status, 0)) << "status " << status << ": the other user's reader was not refused";
    EXPECT_FALSE(accepted) << "refusing a reader must not end the wait";

    EndpointReader sameUser;
    EXPECT_TRUE(sameUser.connectOnce(name));
    ASSERT_TRUE(eventually([&] { return accepted.load(); }));
    accepting.join();
    EXPECT_TRUE(endpoint.writeAll("for-me", 6));
    endpoint.close();
    EXPECT_EQ(sameUser.readAll(), "for-me");
}

TEST(PipeEndpoint, ServesInTheRuntimeFolderOnlyWhenItIsPrivateToTheUser) {
    const std::string fallback = "/tmp/quindral-" + std::to_string(::geteuid());
    // The fallback folder is the user's real one: removed again only if this
    // test made it (and it is still empty).
    struct RemoveIfMadeHere {
        std::string path;
        bool existed;
        ~RemoveIfMadeHere() {
            if (!existed) ::rmdir(path.c_str());
        }
    } fallbackCleanup{fallback, std::filesystem::exists(fallback)};
    testing_support::PrivateFolder scratch;
    const std::string privateFolder = scratch.path() + "/private";
    const std::string openFolder = scratch.path() + "/open";
    const std::string link = scratch.path() + "/link";
    ASSERT_EQ(::mkdir(privateFolder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(openFolder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(openFolder.c_str(), 0770), 0);
    ASSERT_EQ(::symlink(privateFolder.c_str(), link.c_str()), 0);
    struct Case {
        const char* what;
        const char* value;  // null: unset
        bool used;
    };
    const std::string relative = "relative/folder";
    const std::string file = scratch.path() + "/file";
    { std::ofstream(file) << ""; }
    const Case cases[] = {
        {"a private folder", privateFolder.c_str(), true},
        {"unset", nullptr, false},
        {"empty", "", false},
        {"relative", relative.c_str(), false},
        {"group may enter", openFolder.c_str(), false},
        {"a link to a private folder", link.c_str(), false},
        {"a file", file.c_str(), false},
    };
    testing_support::ScopedRuntimeFolder restoresTheVariable;
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            ::setenv("XDG_RUNTIME_DIR", c.value, 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        const std::string name = Quindral::liveEndpointName();
        if (c.used) {
            EXPECT_EQ(name, privateFolder + "/vmq.trace.pipe.1") << c.what;
            continue;
        }
        // The fallback folder is made if missing and used only if private.
        struct stat status {};
        ASSERT_EQ(::lstat(fallback.c_str(), &status), 0) << c.what;
        const bool fallbackPrivate = S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
                                     (status.st_mode & 077) == 0;
        EXPECT_EQ(name, fallbackPrivate ? fallback + "/vmq.trace.pipe.1" : "") << c.what;
    }
}

TEST(PipeEndpoint, TheLockDecidesTheNameAndAStaleSocketFileIsReplaced) {
    const std::string name = uniqueEndpointName();
    {
        // Left by a holder that died: a socket file nobody listens on.
        socklen_t length = 0;
        const sockaddr_un address = testing_support::endpointAddress(name, length);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
        ::close(fd);
    }
    PipeEndpoint endpoint;
    ASSERT_TRUE(endpoint.listen(name.c_str()));
    PipeEndpoint rival;
    EXPECT_FALSE(rival.listen(name.c_str())) << "the lock is held";
    EXPECT_TRUE(std::filesystem::is_socket(name)) << "and the rival did not touch the socket file";
    EndpointReader reader;
    ASSERT_TRUE(reader.connectOnce(name));
    endpoint.acceptReader();
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_FALSE(rival.listen(name.c_str())) << "the lock stays held while the reader is served";
    EXPECT_TRUE(endpoint.writeAll("ok", 2));
    endpoint.close();
    EXPECT_EQ(reader.readAll(), "ok");
    EXPECT_TRUE(rival.listen(name.c_str())) << "free once the endpoint is closed";
    rival.close();
    EXPECT_FALSE(std::filesystem::exists(name)) << "an endpoint that served nobody removes its socket file";
}

TEST(PipeEndpoint, AForkedChildHoldsNoneOfTheEndpointsDescriptors) {
    const std::string name = uniqueEndpointName();
    PipeEndpoint endpoint;
    ASSERT_TRUE(endpoint.listen(name.c_str()));
    EndpointReader reader;
    ASSERT_TRUE(reader.connectOnce(name));
    endpoint.acceptReader();
    // A child that lives on while the parent writes and closes. The child has
    // dropped the descriptors by the time fork() returns in it.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t lingering = ::fork();
    ASSERT_NE(lingering, -1);
    if (lingering == 0) {
        ::close(release[1]);
        (void)!::write(ready[1], "r", 1);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_TRUE(finishesWithin([&] { (void)!::read(ready[0], &byte, 1); }));
    ::close(ready[0]);
    EXPECT_TRUE(endpoint.writeAll("after-fork", 10)) << "the child disconnected nothing";
    ::close(release[0]);
    endpoint.close();
    EXPECT_EQ(reader.readAll(5s), "after-fork");
    EXPECT_TRUE(reader.ended()) << "the lingering child keeps no copy of the connection";
    PipeEndpoint next;
    EXPECT_TRUE(next.listen(name.c_str())) << "nor of the lock";
    ::close(release[1]);
    EXPECT_TRUE(exitedWith(waitForExit(lingering), 0));
}

// --- The storage ------------------------------------------------------------

TEST(NPStorage, OpenBlocksUntilAReaderConnectsAndDropsWhatCameBefore) {
    const std::string name = uniqueEndpointName();
    NPStorage storage(name.c_str());
    storage.write("before-open", 11);
    {
        OpenInBackground opening(storage, name);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(opening.returned()) << "open returned with no reader";
        storage.write("while-waiting", 13);

        EndpointReader reader;
        ASSERT_TRUE(reader.connect(name));
        ASSERT_TRUE(eventually([&] { return opening.returned(); }));
        storage.write("streaming", 9);
        storage.close();
        EXPECT_EQ(reader.readAll(), "streaming");
        EXPECT_TRUE(reader.ended());
    }
}

TEST(NPStorage, SecondReaderAndSecondEndpointAreRefusedAtOnceWhileTheFirstStreams) {
    const std::string name = uniqueEndpointName();
    const std::string data = pattern(4u << 20);
    NPStorage storage(name.c_str());
    EndpointReader first;
    ASSERT_TRUE(openWithReader(storage, name, first));

    InBackground writer([&] {
        for (std::size_t at = 0; at < data.size(); at += 64u << 10) storage.write(data.data() + at, 64 << 10);
    });
    std::string received;
    InBackground reading([&] { received = first.readAll(testing_support::kHangBound, 1ms); });

    EndpointReader second;
    bool secondConnected = true;
    EXPECT_TRUE(finishesWithin([&] { secondConnected = second.connectOnce(name); }));
    EXPECT_FALSE(secondConnected);
    EXPECT_EQ(second.lastError(), ENOENT) << "the socket file is gone once a reader is served";

    NPStorage rival(name.c_str());
    EXPECT_TRUE(finishesWithin([&] {
        rival.open();
        rival.write("rival", 5);
    })) << "a second endpoint of a taken name must not wait";

    writer.join();
    storage.close();
    reading.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "the first reader was disturbed";
}

TEST(NPStorage, SecondProcessOpeningTheNameReturnsAtOnceAndSendsNothing) {
    const std::string name = uniqueEndpointName();
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // Forked before any thread exists; the child waits until the name is held.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::alarm(20);  // an open() that waits is killed and shows as a signal
        ::close(go[1]);
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        NPStorage other(name.c_str());
        other.open();
        other.write("intruder", 8);
        other.close();
        ::_exit(0);
    }
    ::close(go[0]);

    NPStorage storage(name.c_str());
    EndpointReader reader;
    ASSERT_TRUE(openWithReader(storage, name, reader));
    storage.write("mine-1 ", 7);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    const int status = waitForExit(child);
    EXPECT_TRUE(exitedWith(status, 0)) << "status " << status;
    storage.write("mine-2", 6);
    storage.close();
    EXPECT_EQ(reader.readAll(), "mine-1 mine-2");
}

TEST(NPStorage, ReaderLeavingMidStreamClosesTheGateWithoutASignal) {
    // SIGPIPE at its default action would end this process if a write raised it.
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL);
    sigset_t blocked;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    ASSERT_FALSE(::sigismember(&blocked, SIGPIPE));

    const std::string name = uniqueEndpointName();
    const std::string chunk = pattern(256u << 10);
    NPStorage storage(name.c_str());
    EndpointReader reader;
    ASSERT_TRUE(openWithReader(storage, name, reader));

    InBackground writer([&] {
        for (int i = 0; i < 64; ++i) storage.write(chunk.data(), static_cast<int>(chunk.size()));
    });
    EXPECT_EQ(reader.read(1u << 20).size(), 1u << 20);
    reader.disconnect();
    EXPECT_TRUE(eventually([&] { return writer.done(); })) << "writes after the failure must not block";
    writer.join();

    EXPECT_TRUE(finishesWithin([&] { storage.write(chunk.data(), static_cast<int>(chunk.size())); }));
    EndpointReader late;
    EXPECT_FALSE(late.connectOnce(name)) << "the storage does not reconnect by itself";
    storage.close();
}

TEST(NPStorage, EmptyWriteSendsNothingAndKeepsTheGateOpen) {
    const std::string name = uniqueEndpointName();
    NPStorage storage(name.c_str());
    EndpointReader reader;
    ASSERT_TRUE(openWithReader(storage, name, reader));
    storage.write("a", 1);
    storage.write("ignored", 0);
    storage.write("b", 1);
    storage.close();
    EXPECT_EQ(reader.readAll(), "ab");
}

TEST(NPStorage, LargeWriteArrivesWholeAndInOrderAtASlowReader) {
    const std::string name = uniqueEndpointName();
    const std::string data = pattern(8u << 20);
    NPStorage storage(name.c_str());
    EndpointReader reader;
    ASSERT_TRUE(openWithReader(storage, name, reader));

    InBackground writer([&] { storage.write(data.data(), static_cast<int>(data.size())); });
    std::string received = reader.read(64u << 10);
    EXPECT_FALSE(writer.done()) << "8 MB cannot have fitted into the socket";
    received += reader.read(data.size() - received.size(), testing_support::kHangBound, 1ms);
    writer.join();
    storage.close();
    received += reader.readAll(1s);

    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "pieces lost, doubled or out of order";
    EXPECT_TRUE(reader.ended());
}

TEST(NPStorage, CloseEndsTheStreamAndOpenAgainWaitsForANewReader) {
    const std::string name = uniqueEndpointName();
    NPStorage storage(name.c_str());
    EndpointReader first;
    ASSERT_TRUE(openWithReader(storage, name, first));
    storage.write("first", 5);
    storage.close();
    EXPECT_TRUE(finishesWithin([&] { storage.write("after-close", 11); }));
    EXPECT_EQ(first.readAll(), "first");
    EXPECT_TRUE(first.ended());

    OpenInBackground opening(storage, name);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(opening.returned()) << "open after close must wait for a new reader";
    EndpointReader second;
    ASSERT_TRUE(second.connect(name));
    ASSERT_TRUE(eventually([&] { return opening.returned(); }));
    storage.write("second", 6);
    storage.close();
    EXPECT_EQ(second.readAll(), "second");
}

TEST(NPStorage, OpenWhileHoldingTheEndpointKeepsItsReader) {
    const std::string name = uniqueEndpointName();
    NPStorage storage(name.c_str());
    EndpointReader reader;
    ASSERT_TRUE(openWithReader(storage, name, reader));
    storage.write("one ", 4);
    ASSERT_TRUE(finishesWithin([&] { storage.open(); }));
    storage.write("two", 3);
    storage.close();
    EXPECT_EQ(reader.readAll(), "one two");
}

TEST(NPStorage, CloseWithoutAnEndpointAndFlushNeverBlock) {
    const std::string name = uniqueEndpointName();
    NPStorage storage(name.c_str());
    EXPECT_TRUE(finishesWithin([&] {
        storage.close();
        storage.flush();
        storage.close();
    }));

    // Flush while a write is stuck on a reader that does not read.
    EndpointReader reader;
    ASSERT_TRUE(openWithReader(storage, name, reader));
    const std::string data = pattern(4u << 20);
    InBackground writer([&] { storage.write(data.data(), static_cast<int>(data.size())); });
    EXPECT_TRUE(finishesWithin([&] { storage.flush(); }));
    EXPECT_FALSE(writer.done());
    EXPECT_EQ(reader.read(data.size()).size(), data.size());
    writer.join();
    storage.close();
    EXPECT_EQ(reader.readAll(), "") << "flush sends nothing";
}

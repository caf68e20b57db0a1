// The platform layer's Linux backend: nice values and the kernel's reads.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Clock.h"
#include "SignalEvent.h"
#include "Thread.h"

using namespace std::chrono_literals;
using Quindral::INFINITE;

namespace {

class ProbeThread : public Quindral::Thread {
public:
    std::function<std::uint32_t()> body = [] { return 0u; };

protected:
    std::uint32_t run() override { return body(); }
};

int niceOfCallingThread() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

}  // namespace

TEST(Thread, RunsAtThePriorityOfTheConstructingThread) {
    // Construct on a thread whose nice value differs from the starting thread's;
    // the body must see the constructor's value from its first instruction.
    // Lowering priority (raising nice) needs no privilege.
    const int startingNice = niceOfCallingThread();
    std::unique_ptr<ProbeThread> thread;
    int constructingNice = 0;
    std::thread constructor([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), startingNice + 5);
        constructingNice = niceOfCallingThread();
        thread = std::make_unique<ProbeThread>();
    });
    constructor.join();
    ASSERT_NE(constructingNice, startingNice);
    std::atomic<int> bodyNice{-100};
    thread->body = [&] {
        bodyNice = niceOfCallingThread();
        return 0u;
    };
    thread->start();
    ASSERT_TRUE(thread->wait(INFINITE));
    EXPECT_EQ(bodyNice, constructingNice);
    EXPECT_EQ(niceOfCallingThread(), startingNice) << "the starting thread keeps its own";
}

TEST(Thread, IsNamedSoThatToolsCanTellItFromTheProgramsThreads) {
    ProbeThread thread;
    std::string name;
    thread.body = [&] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        name = buffer;
        return 0u;
    };
    thread.start();
    ASSERT_TRUE(thread.wait(INFINITE));
    EXPECT_EQ(name, "quindral-flush");
}

TEST(Clock, TickCountAndThreadReads) {
    namespace platform = Quindral::platform;
    EXPECT_EQ(platform::currentThreadId(), static_cast<std::uint32_t>(syscall(SYS_gettid)));
    std::uint32_t otherId = 0;
    std::thread([&] { otherId = platform::currentThreadId(); }).join();
    EXPECT_NE(otherId, platform::currentThreadId());

    const std::uint32_t before = platform::tickCount();
    std::this_thread::sleep_for(30ms);
    const std::uint32_t elapsed = platform::tickCount() - before;
    EXPECT_GE(elapsed, 20u);  // the coarse clock may lag by a tick

    // Burn some user time: the thread's user time must grow, in 100 ns units.
    const auto first = platform::currentThreadTimes();
    volatile double sink = 0;
    const auto spinUntil = std::chrono::steady_clock::now() + 50ms;
    while (std::chrono::steady_clock::now() < spinUntil) sink = sink + 1.0;
    const auto second = platform::currentThreadTimes();
    EXPECT_GT(second.user + second.kernel, first.user + first.kernel);
    EXPECT_GE(second.user + second.kernel - first.user - first.kernel, 100000u)
        << "50 ms of spinning is at least 10 ms of CPU time (100,000 units of 100 ns)";
}

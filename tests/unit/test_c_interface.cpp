// The C interface's storage callbacks, fed by the real flusher.
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CallbackStorage.h"
#include "Fakes.h"
#include "StreamDecoder.h"
#include "TraceBufferFlusher.h"
#include "TraceFlushProcessor.h"
#include "quindral/CInterface.h"

using testing_support::RecordingStorage;

namespace {

// What the callbacks received: the bytes, and every call in order.
struct CallbackLog {
    // Held by write and note while they change the fields below. The tests read the fields without
    // it, after the block that holds the flusher and its thread has ended.
    std::mutex mutex;
    std::string bytes;
    std::vector<std::string> calls;
    int throwOnWrite = -1;  // the write with this index throws
    int writes = 0;

    static CallbackLog& of(void* context) { return *static_cast<CallbackLog*>(context); }
    static void write(void* context, const void* data, size_t size) {
        CallbackLog& log = of(context);
        std::lock_guard<std::mutex> lock(log.mutex);
        // The index is compared first and counted even when the write fails: with throwOnWrite at
        // 0 the first call throws and leaves writes at 1, so the next write goes through. The
        // throw comes before the appends, so a failed write leaves nothing in bytes or calls. The
        // default of -1 matches no index.
        if (log.writes++ == log.throwOnWrite) throw std::runtime_error("storage gave up");
        log.bytes.append(static_cast<const char*>(data), size);
        log.calls.push_back("write " + std::to_string(size));
    }
    static void note(void* context, const char* call) {
        CallbackLog& log = of(context);
        std::lock_guard<std::mutex> lock(log.mutex);
        log.calls.push_back(call);
    }
    static void flush(void* context) { note(context, "flush"); }
    static void open(void* context) { note(context, "open"); }
    static void close(void* context) { note(context, "close"); }

    // The context is this object's address, so the log must outlive the adapter made from it; the
    // tests declare the log first.
    quindral_storage callbacks() { return {this, write, flush, open, close}; }
};

// Passes every call to a C++ storage and to the callbacks' adapter alike.
class TeeStorage final : public IFlushStorage {
public:
    TeeStorage(IFlushStorage& one, IFlushStorage& two) : one_(one), two_(two) {}
    virtual ~TeeStorage() = default;
    void write(const char* data, int size) override { one_.write(data, size); two_.write(data, size); }
    void flush() override { one_.flush(); two_.flush(); }
    void open() override { one_.open(); two_.open(); }
    void close() override { one_.close(); two_.close(); }

private:
    // Borrowed, not owned: both storages must outlive the tee. one_ is called first, and if it
    // throws, two_ misses that call.
    IFlushStorage& one_;
    IFlushStorage& two_;
};

// Records `pairs` nested scopes on each of two threads through `manager`.
void recordOnTwoThreads(TraceManager& manager, int pairs) {
    // Static, so both threads and later calls pass the same two variables, one for each name.
    static bool outerFirst = true, innerFirst = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            // Each turn records four events, with the inner scope closed before the outer one.
            for (int i = 0; i < pairs; ++i) {
                bool notFirst = false;
                manager.registerTrace("outer", TraceEnter, outerFirst);
                manager.registerTrace("inner", TraceEnter, innerFirst);
                manager.registerTrace("inner", TraceExit, notFirst);
                manager.registerTrace("outer", TraceExit, notFirst);
            }
        });
    }
    // Joining first means neither thread is still recording when the manager is closed.
    for (auto& thread : threads) thread.join();
    manager.close();
}

}  // namespace

TEST(CInterfaceStorage, CallbacksReceiveTheBytesACppStorageReceives) {
    RecordingStorage direct;
    CallbackLog log;
    Quindral::CallbackStorage adapter(log.callbacks());
    TeeStorage tee(direct, adapter);
    {
        TraceFlushProcessor flushThread;
        TraceBufferFlusher flusher(&tee, flushThread);
        TraceManager manager(&flusher);
        // 6000 pairs on two threads make 48,000 events, against 10,240 slots in a TraceDataBuffer.
        recordOnTwoThreads(manager, 6000);  // several full buffers
        flusher.setFlushStorage(nullptr);   // closes the tee
    }
    const auto stream = testing_support::decodeStream(direct.bytes());
    // Without a decoded stream of known length, two equally empty recordings would pass the byte
    // comparison below.
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    ASSERT_EQ(stream.allEvents().size(), 2u * 6000 * 4);
    EXPECT_EQ(log.bytes, direct.bytes()) << "the same bytes in the same order";
    // Also keeps front and back off an empty vector.
    ASSERT_GE(log.calls.size(), 3u);
    EXPECT_EQ(log.calls.front(), "open");
    EXPECT_EQ(log.calls.back(), "close");
    EXPECT_EQ(static_cast<int>(std::count(log.calls.begin(), log.calls.end(), "flush")), direct.flushes());
    EXPECT_EQ(log.writes, direct.writes()) << "one callback per write, none merged or split";
}

TEST(CInterfaceStorage, ACallbackThatThrowsLosesThatWriteOnly) {
    CallbackLog log;
    log.throwOnWrite = 0;
    Quindral::CallbackStorage adapter(log.callbacks());
    {
        TraceFlushProcessor flushThread;
        TraceBufferFlusher flusher(&adapter, flushThread);
        TraceManager manager(&flusher);
        recordOnTwoThreads(manager, 10);
        // This round records through a manager that the first call has already closed.
        recordOnTwoThreads(manager, 10);  // goes on after the throw
        flusher.setFlushStorage(nullptr);
    }
    // A count above 1 means that calls kept coming after write 0 threw.
    EXPECT_GT(log.writes, 1);
    EXPECT_EQ(log.calls.back(), "close");
    EXPECT_FALSE(log.bytes.empty());
}

TEST(CInterface, ArgumentErrorsAreStatusCodesWithText) {
    EXPECT_EQ(quindral_scope_enter("x", nullptr), QUINDRAL_ERROR_ARGUMENT);
    EXPECT_EQ(quindral_set_storage(nullptr), QUINDRAL_ERROR_ARGUMENT);
    for (int status : {QUINDRAL_OK, QUINDRAL_ERROR_ARGUMENT, QUINDRAL_ERROR_NO_MEMORY, QUINDRAL_ERROR_THREAD,
                       QUINDRAL_ERROR_FAILED, QUINDRAL_ERROR_IN_CALLBACK, 99}) {
        // Checked before the string is built, because a std::string must not be made from a null
        // pointer. The bare 99 has to give a text just as the named codes do.
        ASSERT_NE(quindral_status_text(status), nullptr);
        EXPECT_GT(std::string(quindral_status_text(status)).size(), 3u);
    }
    EXPECT_NE(std::string(quindral_status_text(QUINDRAL_ERROR_IN_CALLBACK)), quindral_status_text(99));
}

// The trace manager: the library's front end, which records scope events and
// hands full or aged buffers to a flusher; and the small interfaces around it.
#ifndef QUINDRAL_TRACEMANAGER_H
#define QUINDRAL_TRACEMANAGER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quindral/Export.h"
#include "quindral/IFlushStorage.h"
#include "quindral/Mutex.h"

class TraceDataBuffer;
struct TraceEvent;
namespace Quindral {
struct QUINDRAL_CAPABILITY("lane") RecordingLane;
struct ManagerLimits;
struct CrashLaneWalk;
// The library's own last hand-over, at the end of a Windows process (see
// src/library/windows/DllMain.cpp). Not part of the interface.
void keepTailAtProcessEnd();
}

/// The kind of a recorded event. Any other value passed to registerTrace() is
/// stored unchanged.
enum TraceEventTypes : std::int32_t {
    TraceEnter = 0,  ///< the scope was entered
    TraceExit = 1,   ///< the scope was left
    /// The thread's name, in its own buffer record: the event's name id is
    /// that of a name record holding the name's text. Recorded by the library
    /// (setThreadName(), or the system's name at the thread's first event).
    TraceThreadName = 2,
};

/// Whoever takes a written buffer back after the flush thread has written it.
class IBufferOwner {
public:
    /// Called on the flush thread with a buffer that has been written and
    /// cleared; it must not block for long.
    virtual void returnBuffer(TraceDataBuffer* buffer) = 0;

protected:
    ~IBufferOwner() = default;
};

/// Whoever serves commands sent back by a trace consumer.
class QUINDRAL_API IServerCommandProcessor {
public:
    virtual ~IServerCommandProcessor();
    /// Serves one command; the first byte says which. Any thread.
    virtual void processCommand(const char* command) = 0;
};

/// Where a trace manager hands its buffers. The library's own flusher writes
/// them on its flush thread; a caller may give a manager any other one.
class ITraceBufferFlusher {
public:
    /// Opens the storage and starts the flush thread.
    virtual void start() = 0;
    /// Queues `buffer` for writing and returns at once; once written, the buffer
    /// is cleared and given back through `owner->returnBuffer`.
    virtual void flush(IBufferOwner* owner, TraceDataBuffer* buffer) = 0;
    /// Returns once every buffer handed over before the call has been written
    /// and given back (at once if the flusher was never started).
    virtual void waitUntilIdle() = 0;
    /// Passes the command processor on to the current storage.
    virtual void setCommandProcessor(IServerCommandProcessor* processor) = 0;
    /// Closes the current storage, then opens `storage` and writes to it.
    virtual void setFlushStorage(IFlushStorage* storage) = 0;

protected:
    ~ITraceBufferFlusher() = default;
};

/// Records scope events into buffers and hands them to a flusher.
///
/// Normally used through the process-wide instance from getInstance(), by way
/// of TraceManagerGuard and TraceManagerFinalizer. Every operation may be
/// called from any thread at any time; from a signal handler, only as below.
///
/// Each thread records into a buffer of its own, one per manager it records on,
/// so threads do not wait for each other. A buffer goes to the flusher when it
/// is full, when its thread records more than 1000 ms after the buffer was
/// taken up, when another thread of the manager finds it that old (so a thread
/// that goes idle has its events written within about a second while others
/// record), when its thread exits, or at close(). The stream therefore holds
/// each thread's events in that thread's order, one thread per buffer record;
/// the records of different threads interleave in time.
///
/// Signal handlers: a handler may record events (a guard, or registerTrace) on
/// a manager that is already open, and call setActiveTo(). An event recorded while the handler's own thread was
/// interrupted inside the library's recording path (or inside close() or
/// processCommand()) is dropped, since that thread's state is half updated; any
/// other is recorded as usual. The first event of a thread on a manager and the
/// first event of a call site allocate, and a hand-over may allocate a buffer,
/// so a handler that may interrupt the heap should only record on threads and
/// at call sites that have recorded before. With QUINDRAL_WHEN_FULL=wait, a
/// handler's event that fills a buffer at the cap waits for room like any
/// other (on the flush thread it drops instead). A handler must not call open(),
/// close(), setFlushStorage() or processCommand(), nor make the process-wide
/// manager.
class QUINDRAL_API TraceManager : public IBufferOwner, public IServerCommandProcessor {
public:
    /// The process-wide manager, made on first call (which takes a lock and
    /// allocates); afterwards one atomic load. Any thread. Never destroyed.
    static TraceManager& getInstance();

    /// A manager on the library's process-wide flusher, registered with it as
    /// command processor. Most programs use getInstance() instead. Allocates
    /// nothing until a thread records: each recording thread then holds one
    /// buffer, 16 KiB at first and 320 KiB once it has filled one.
    TraceManager();
    /// A manager on a flusher of the caller's, which must outlive it. Its events
    /// are timed against the process-wide manager all the same.
    explicit TraceManager(ITraceBufferFlusher* flusher);
    /// Frees the buffers in the pool and the threads' current ones; waits for
    /// nothing. Must not run while the flusher still holds one of this
    /// manager's buffers, nor while a thread records on it.
    ~TraceManager() override;

    TraceManager(const TraceManager&) = delete;
    TraceManager& operator=(const TraceManager&) = delete;

    /// Records one event, timed against the process-wide manager's begin tick.
    ///
    /// Does nothing while inactive. Otherwise opens the manager if needed (which
    /// may block: see open()), records the event in the calling thread's buffer
    /// and, if `first` is set, queues the name for its name record (ahead of
    /// every buffer that uses it, whichever thread's) and clears `first`.
    /// Hands the buffer over when it is full or more than 1000 ms after it was
    /// taken up. `name` must keep its address and contents until tracing ends;
    /// null is recorded as name id 0. In steady state this costs one counter
    /// read, one thread CPU-times read, plain stores into the thread's own
    /// buffer (no lock, no atomic read-modify-write) and no allocation; a
    /// thread's first event on a manager allocates. When the buffers waiting
    /// to be written have reached their cap (QUINDRAL_BUFFER_MB), a full
    /// buffer's events are dropped and counted, and a loss marker (event
    /// type 3) goes out with the thread's next buffer; with
    /// QUINDRAL_WHEN_FULL=wait the call waits for room instead.
    void registerTrace(const char* name, TraceEventTypes type, bool& first);

    /// Starts the flusher once, if active: opens its storage and starts the
    /// flush thread. With the live endpoint this blocks until a viewer
    /// connects (QUINDRAL_WAIT bounds the wait or removes it); concurrent
    /// callers wait for the first. On the library's own output, the first
    /// open reads the run-time settings (QUINDRAL_OUTPUT and the others); with
    /// QUINDRAL_OUTPUT=off it starts nothing and the manager records nothing
    /// from then on. Once opened, one atomic
    /// load. Any thread. Throws std::runtime_error("could not create a thread")
    /// if the flush thread cannot be started; a later call tries again. Does
    /// nothing from inside a storage's operation (see IFlushStorage).
    void open();
    /// Hands every thread's buffer that holds events over (an empty one if no
    /// thread has any, so the stream still gets a buffer record) and waits
    /// until everything handed over has been written to the storage: what any
    /// thread recorded before the call is then written. Blocks for as long as
    /// the storage takes (a viewer that does not read holds it). Recording may
    /// go on meanwhile and afterwards. Any thread, several at once. Before the
    /// manager has opened there is no stream, and close hands nothing over.
    /// Does nothing from inside a storage's operation (see IFlushStorage).
    void close();
    /// Enables or disables recording; one atomic store. Any thread.
    void setActiveTo(bool active);
    /// Names the calling thread in the trace (QUINDRAL_THREAD_NAME). The text
    /// is copied (at most 255 bytes); a thread that is never named is named by
    /// the system's name for it at its first event. The name reaches the
    /// stream as a TraceThreadName event in the thread's buffer, at once if the
    /// thread has recorded before, else with its first event; a later call
    /// renames it. Null or empty does nothing. Allocates and locks; not from a
    /// signal handler.
    static void setThreadName(const char* name);
    /// Performance-counter value taken when the process-wide manager was made,
    /// in the counter's own ticks: nanoseconds of the monotonic clock on Linux,
    /// QueryPerformanceCounter ticks on Windows. 0 for a manager made by a
    /// constructor directly.
    std::int64_t getBeginTick() const;
    /// Closes the current storage (if it was opened) and opens `storage`
    /// (which the caller keeps owning and must keep alive while it is in use);
    /// later hand-overs go to it whole, and opening tracing later does not
    /// open it again. Waits for a hand-over being written. Any thread; does
    /// nothing from inside a storage's operation (see IFlushStorage).
    void setFlushStorage(IFlushStorage* storage);

    /// Takes a written buffer back into the pool. Called by the flusher, on its
    /// thread; one short lock.
    void returnBuffer(TraceDataBuffer* buffer) QUINDRAL_EXCLUDES(poolMutex_) override;
    /// Serves a command: "r" followed by a 4-byte little-endian name id queues
    /// that name's record again, ahead of the next buffer handed over, if the
    /// id belongs to a name seen before. Anything else is ignored, as is a
    /// command that ends (a zero byte) inside the id. Any thread; one lock.
    void processCommand(const char* command) override;

private:
    friend struct Quindral::ManagerLimits;
    // The guard records through tryRecordQuickly, the event's common path
    // without a call, and the full path where that declines.
    friend class TraceManagerGuard;
    enum class Collector { Close, Sweep };
    // Reads the lanes of the process-wide manager from a crash handler.
    friend struct Quindral::CrashLaneWalk;
    friend void Quindral::keepTailAtProcessEnd();

    // registerTrace's work; `first` null for an exit that queues no name.
    // The common path first, then, where it declines, the full one (the
    // exit's catches what it throws).
    void recordEvent(const char* name, TraceEventTypes type, bool* first);
    // What the common path did: recorded the event, or left it to the full
    // path, with the thread marked inside the recording path or not.
    enum class QuickEvent : unsigned char { Recorded, Declined, DeclinedMarkedInside };
    QuickEvent tryRecordQuickly(const char* name, TraceEventTypes type, const bool* first);
    void recordEventFully(const char* name, TraceEventTypes type, bool* first, bool markedInside);
    void recordExitFully(const char* name, bool markedInside) noexcept;
    bool readyToRecord();
    Quindral::RecordingLane* laneOfCallingThread() QUINDRAL_EXCLUDES(lanesMutex_);
    Quindral::RecordingLane* takeUpLane() QUINDRAL_EXCLUDES(lanesMutex_);
    Quindral::RecordingLane* firstLane() QUINDRAL_EXCLUDES(lanesMutex_);
    void makeRoom(Quindral::RecordingLane& lane, std::int64_t counter) QUINDRAL_EXCLUDES(lane);
    void handOverFromOwner(Quindral::RecordingLane& lane, std::int64_t counter) QUINDRAL_EXCLUDES(lane);
    bool reserveRoom(std::uint64_t bytes);
    void releaseRoom(std::uint64_t bytes);
    bool waitForRoom(std::uint64_t bytes);
    void queueFirstUse(const char* name, bool& first) QUINDRAL_EXCLUDES(handOverMutex_);
    void recordThreadName(Quindral::RecordingLane& lane, const char* text, bool& first) QUINDRAL_EXCLUDES(lane);
    struct NewName {
        TraceManager* manager;
        bool* first;
    };
    // Called by the name registry under its lock; takes the manager's handOverMutex_.
    static void queueNewName(void* context, const char* name);
    void handOver(Quindral::RecordingLane& lane) QUINDRAL_REQUIRES(lane) QUINDRAL_EXCLUDES(handOverMutex_);
    void flushWithPendingNames(TraceDataBuffer* buffer) QUINDRAL_EXCLUDES(handOverMutex_);
    bool collectFrom(Quindral::RecordingLane& lane, Collector collector, std::int64_t counter)
        QUINDRAL_EXCLUDES(lane, handOverMutex_);
    void handOverEmptyBuffer() QUINDRAL_EXCLUDES(handOverMutex_);
    bool handOverEveryLane() QUINDRAL_EXCLUDES(lanesMutex_);
    void handOverIdleLanes(std::int64_t counter) QUINDRAL_EXCLUDES(lanesMutex_);
    void retire(Quindral::RecordingLane& lane) QUINDRAL_REQUIRES(lane);
    TraceDataBuffer* takeFreeBuffer(bool fullSized) QUINDRAL_EXCLUDES(poolMutex_);
    void putInPool(TraceDataBuffer* buffer) QUINDRAL_EXCLUDES(poolMutex_);
    static void retireLanesOfExitingThread(void* lanes);

    // Each thread records into a lane of its own (see RecordingLane); this
    // manager holds only what the lanes share.
    //
    // Lock order, as the annotations below state where the analysis can check
    // it: lanesMutex_, then one lane's lock, then handOverMutex_, then the
    // flusher's own locks (its storage lock never: a hand-over only queues).
    // A lane's lock may also nest poolMutex_. The open mutex is never taken
    // while any of them is held; it nests the flusher's storage lock (start),
    // as the instance mutex nests nothing of the flusher's. The name registry's
    // lock nests handOverMutex_ only (a name new to the registry is queued
    // before its id is published). A storage's operations run under the flusher's
    // storage lock and may record, which takes a lane and the locks after it:
    // so neither a lane's lock nor lanesMutex_, handOverMutex_ or poolMutex_
    // is ever held while the storage lock is waited for, and open, close and
    // setFlushStorage do nothing there. An event takes none of them; no
    // buffer is made under any of them. In a
    // forked child no lock is taken at all: any of them may have been held by
    // a thread that the child does not have.

    // Read on every event without a lock; written rarely. activity_ has
    // kRecordingWanted while the program wants recording (setActiveTo),
    // kOutputOff for good once the run-time settings turned the output off,
    // and kOpened for good once opened_ is set: an event tests one byte for
    // all three.
    static constexpr unsigned char kRecordingWanted = 1;
    static constexpr unsigned char kOutputOff = 2;
    static constexpr unsigned char kOpened = 4;
    std::atomic<bool> opened_{false};
    std::atomic<unsigned char> activity_{kRecordingWanted};
    // Counter reading from which the next event looks for idle lanes whose
    // buffers have aged.
    std::atomic<std::int64_t> nextIdleSweep_{0};
    std::int64_t beginTick_ = 0;
    // Bytes of buffer slots handed to the flusher and not yet given back, and
    // their cap (QUINDRAL_BUFFER_MB); at the cap a full buffer's events are
    // dropped and counted, or with QUINDRAL_WHEN_FULL=wait its thread waits.
    std::atomic<std::uint64_t> queuedBytes_{0};
    std::uint64_t capBytes_;
    bool waitWhenFull_;
    ITraceBufferFlusher* flusher_ = nullptr;

    // Guards the list of lanes (linked through nextOfManager, never shrinking
    // while the manager lives) and the taking up of idle lanes.
    Quindral::Mutex lanesMutex_;
    Quindral::RecordingLane* lanes_ QUINDRAL_GUARDED_BY(lanesMutex_) = nullptr;

    // Makes each hand-over's names and its place in the flusher's queue one
    // step.
    Quindral::Mutex handOverMutex_ QUINDRAL_ACQUIRED_AFTER(lanesMutex_);
    // Names to announce with the next buffer handed over, from any lane: a
    // name's record so precedes every buffer record that uses it.
    std::vector<const char*> pendingNames_ QUINDRAL_GUARDED_BY(handOverMutex_);

    // The pool, written by the flush thread as it gives buffers back: full-sized
    // buffers and the smaller ones that lanes start with, each first in, first
    // out; the live entries are [front, size()).
    alignas(64) Quindral::Mutex poolMutex_ QUINDRAL_ACQUIRED_AFTER(lanesMutex_);
    std::vector<TraceDataBuffer*> freeBuffers_ QUINDRAL_GUARDED_BY(poolMutex_);
    std::size_t freeFront_ QUINDRAL_GUARDED_BY(poolMutex_) = 0;
    std::vector<TraceDataBuffer*> freeStartBuffers_ QUINDRAL_GUARDED_BY(poolMutex_);
    std::size_t freeStartFront_ QUINDRAL_GUARDED_BY(poolMutex_) = 0;

    static std::atomic<TraceManager*> theInstance_;
};

#endif

// The trace manager: recording lanes, hand-over, the buffer pool and name
// requests.
#include "quindral/TraceManager.h"
#include "quindral/TraceScope.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include "BufferLimits.h"

#include "Clock.h"
#include "FifoQueue.h"
#include "NameRegistry.h"
#include "PerformanceCounter.h"
#include "Process.h"
#include "ProcessObjects.h"
#include "RecordingLane.h"
#include "ScopedLock.h"
#include "StorageCall.h"
#include "Thread.h"
#include "ThreadExit.h"
#include "ThreadName.h"
#include "ThreadNames.h"
#include "ThreadWords.h"
#include "TraceDataBuffer.h"
#include "TraceFlushProcessor.h"

using Quindral::kFirstEventSlot;
using Quindral::LaneLock;
using Quindral::RecordingLane;
using Quindral::ScopedLock;

namespace {

// Milliseconds a buffer may wait for hand-over, counted from the moment its
// lane took it up.
constexpr std::int64_t kFlushIntervalMs = 1000;
// Milliseconds between two looks for idle lanes whose buffers have aged.
constexpr std::int64_t kIdleSweepIntervalMs = 250;

// Counter ticks in `milliseconds`. Throws when the frequency cannot be read.
std::int64_t counterTicks(std::int64_t milliseconds) {
    return getPerformanceFrequency() / 1000 * milliseconds;
}

// The calling thread's recording state, shared by every manager it records on,
// in the platform's two words of thread state, which keep their values through
// every stage of the thread's life, its exit notifications included.
struct ThreadRecording {
    static constexpr auto kInsideWord = Quindral::platform::ThreadWord::First;
    static constexpr auto kLanesWord = Quindral::platform::ThreadWord::Second;
    // The lanes word's lowest bit (lanes are 64-byte aligned): the thread's exit
    // watch has run. Events that later exit work of the thread records (on
    // Windows, thread_local destructors run after it) are handed over as they
    // are recorded, since no watch would hand them over afterwards.
    static constexpr std::uintptr_t kPastExitWatch = 1;

    // Set while the thread is inside the library's recording path (or closing,
    // or giving its lanes up at exit). An event that a signal handler records
    // while its thread is in there would re-enter a half-done update: it is
    // dropped. Plain memory, ordered against the handler by signal fences.
    static bool inside() { return Quindral::platform::threadWord(kInsideWord) != 0; }
    static void setInside(bool inside) { Quindral::platform::setThreadWord(kInsideWord, inside ? 1 : 0); }
    // The thread's lanes, one per manager, the one taken up last first.
    static RecordingLane* lanes() {
        return reinterpret_cast<RecordingLane*>(Quindral::platform::threadWord(kLanesWord) & ~kPastExitWatch);
    }
    static void setLanes(RecordingLane* lanes) {
        Quindral::platform::setThreadWord(kLanesWord, reinterpret_cast<std::uintptr_t>(lanes) |
                                                          (Quindral::platform::threadWord(kLanesWord) & kPastExitWatch));
    }
    static bool pastExitWatch() { return (Quindral::platform::threadWord(kLanesWord) & kPastExitWatch) != 0; }
    // Also lets go of the list: the lanes have been given up.
    static void markPastExitWatch() { Quindral::platform::setThreadWord(kLanesWord, kPastExitWatch); }
};

// The name the thread gave itself (setThreadName), interned; null text: none,
// the system's name is taken at the thread's first event on a manager. Read
// and written by its thread only.
thread_local Quindral::ThreadNameText threadGivenName{};

// Marks the calling thread as inside the recording path for a scope, unless
// it already is (entered() false: the caller interrupted the path itself).
// `marked`: the caller has set the mark itself, and the scope takes it over.
class RecordingScope {
public:
    explicit RecordingScope(bool marked = false) : entered_(marked || !ThreadRecording::inside()) {
        if (entered_ && !marked) {
            ThreadRecording::setInside(true);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
    }
    ~RecordingScope() {
        if (entered_) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            ThreadRecording::setInside(false);
        }
    }
    RecordingScope(const RecordingScope&) = delete;
    RecordingScope& operator=(const RecordingScope&) = delete;
    bool entered() const { return entered_; }

private:
    const bool entered_;
};

// Puts errno back as it was when the scope began.
class KeptErrno {
public:
    KeptErrno() : saved_(errno) {}
    ~KeptErrno() { errno = saved_; }
    KeptErrno(const KeptErrno&) = delete;
    KeptErrno& operator=(const KeptErrno&) = delete;

private:
    const int saved_;
};

// The call site's first-use flag is shared by every thread that passes the
// call site and is read on every event: atomic accesses to the plain bool of
// the public interface (a relaxed load is a plain load).
bool isFirstUse(const bool& first) { return __atomic_load_n(&first, __ATOMIC_ACQUIRE); }
void clearFirstUse(bool& first) { __atomic_store_n(&first, false, __ATOMIC_RELEASE); }

// Takes a lane's lock for a collector: close waits for it (unless its holder
// was stopped for good), the idle sweep only tries.
bool lockForCollector(RecordingLane& lane, bool closing) QUINDRAL_TRY_ACQUIRE(true, lane)
    QUINDRAL_NO_THREAD_SAFETY_ANALYSIS {
    return closing ? lane.lockUnlessAbandoned() : lane.tryLock();
}

// What the calling thread sets in a lane it takes up.
struct LaneOwner {
    std::int64_t beginTick;
    std::uint32_t threadId;
    std::int64_t handOverDue;

    // Makes the lane the calling thread's; gives it `fresh` (which becomes
    // null) if it has no buffer, and empties the one it has.
    void takeUp(RecordingLane& lane, TraceDataBuffer*& fresh) const QUINDRAL_REQUIRES(lane) {
        lane.owned = true;
        lane.beginTick = beginTick;
        lane.threadId = threadId;
        lane.busy = false;
        lane.handOverDue = handOverDue;
        if (lane.buffer == nullptr) {
            lane.takeUp(fresh);
            fresh = nullptr;
        } else {
            lane.takeUp(lane.buffer);
        }
    }
};

}  // namespace

std::atomic<TraceManager*> TraceManager::theInstance_{nullptr};

IServerCommandProcessor::~IServerCommandProcessor() = default;

TraceManager& TraceManager::getInstance() {
    TraceManager* instance = theInstance_.load(std::memory_order_acquire);
    if (__builtin_expect(instance != nullptr, 1)) return *instance;
    // Out of line, so that the load above inlines into the guard.
    return [&instance]() __attribute__((noinline)) -> TraceManager& {
        if (Quindral::platform::inForkedChild()) {
            // The instance mutex may be held by a parent thread that does not
            // exist here. A manager made in a forked child records nothing and
            // registers with nothing, so one more made by a racing thread of the
            // child is simply dropped.
            auto* fresh = new TraceManager(Quindral::processFlusher());
            fresh->beginTick_ = readPerformanceCounter();
            if (theInstance_.compare_exchange_strong(instance, fresh, std::memory_order_acq_rel)) return *fresh;
            delete fresh;
            return *instance;
        }
        TraceManager* made = nullptr;
        {
            ScopedLock lock(Quindral::instanceMutex());
            instance = theInstance_.load(std::memory_order_relaxed);
            if (instance == nullptr) {
                // Never deleted: traced threads may record until the process ends.
                made = new TraceManager(Quindral::processFlusher());
                made->beginTick_ = readPerformanceCounter();
                theInstance_.store(made, std::memory_order_release);
            }
        }
        // Outside the instance mutex, so that it never nests the flusher's storage
        // lock: a storage operation that records may make the instance while it
        // holds that lock.
        if (made != nullptr) made->flusher_->setCommandProcessor(made);
        return made != nullptr ? *made : *instance;
    }();
}

TraceManager::TraceManager() : TraceManager(Quindral::processFlusher()) {
    // In a forked child the flusher is the parent's copy, whose storage lock a
    // thread that does not exist here may hold; a manager records nothing
    // there and needs no commands.
    if (!Quindral::platform::inForkedChild()) flusher_->setCommandProcessor(this);
}

TraceManager::TraceManager(ITraceBufferFlusher* flusher)
    : capBytes_(Quindral::processBufferLimits().capBytes),
      waitWhenFull_(Quindral::processBufferLimits().whenFull == Quindral::WhenFull::Wait),
      flusher_(flusher) {}

TraceManager::~TraceManager() {
    // In a forked child the lanes and the pool are copies of the parent's,
    // possibly in the middle of a change, and their locks may be held by
    // threads that do not exist here: they are left as they are (a manager made
    // in the child has none).
    if (Quindral::platform::inForkedChild()) return;
    // Only a manager made by a caller is ever destroyed (the process-wide one
    // lives until the process ends), and never while its flusher holds one of
    // its buffers: the lanes' buffers and the pool are all it has. A lane whose
    // thread lives on is left to that thread, which frees it when it exits.
    {
        ScopedLock lock(lanesMutex_);
        for (RecordingLane* lane = lanes_; lane != nullptr;) {
            RecordingLane* const next = lane->nextOfManager;
            lane->lock();
            delete lane->buffer;
            lane->takeUp(nullptr);
            if (lane->owned) {
                lane->manager.store(nullptr, std::memory_order_relaxed);
                lane->unlock();
            } else {
                lane->unlock();
                delete lane;
            }
            lane = next;
        }
        lanes_ = nullptr;
    }
    while (!Quindral::fifoEmpty(freeBuffers_, freeFront_)) delete Quindral::fifoPop(freeBuffers_, freeFront_);
    while (!Quindral::fifoEmpty(freeStartBuffers_, freeStartFront_)) {
        delete Quindral::fifoPop(freeStartBuffers_, freeStartFront_);
    }
}

// Whether an event is to be recorded now, when the one-byte test of
// recordEvent did not say so: opens the manager if needed.
[[gnu::noinline]] bool TraceManager::readyToRecord() {
    const unsigned char activity = activity_.load(std::memory_order_acquire);
    if ((activity & ~kOpened) != kRecordingWanted || Quindral::platform::inForkedChild()) return false;
    if ((activity & kOpened) == 0) {
        open();
        // The output is off. (Not opened for another reason, as inside a
        // storage call, the event is kept: it is written once tracing opens.)
        if ((activity_.load(std::memory_order_acquire) & kOutputOff) != 0) return false;
    }
    return true;
}

// The event's common path, inlined into the guard's constructor and
// destructor and into registerTrace. It makes no call (on Windows but the two
// reads, which are calls there and throw nothing), and where it declines
// the full path runs as a tail call: the common path then sets up a stack
// frame only past its first tests, and the exit's exception handling stays
// out of it (the shipped library, one run: 30.7 to 28.9 ns a scope with CPU
// times off, 41.3 to 40.3 with them exact). It declines, with nothing
// recorded, wherever anything more is due (opening, a new lane or name, a
// name's first use, a buffer to hand over or fill last, a sweep, a clock or
// CPU-times read that needs a call): the full path then takes the event from
// the start, with the thread still marked inside where this marked it, so
// that a signal handler's event can no more come between the two paths than
// inside one.
inline __attribute__((always_inline)) TraceManager::QuickEvent TraceManager::tryRecordQuickly(
    const char* name, TraceEventTypes type, const bool* first) {
    // No test for a forked child: its thread has no lanes word (the platform
    // clears it at fork), so its events go to the full path, which tests.
    if (activity_.load(std::memory_order_acquire) != (kRecordingWanted | kOpened) || ThreadRecording::inside()) {
        return QuickEvent::Declined;
    }
    // Marked inside before anything of the lane is read (its name cache
    // included): an event that a signal handler records from here on is
    // dropped, rather than changing what this one has read.
    ThreadRecording::setInside(true);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    bool quick = false;
    const std::uintptr_t lanesWord = Quindral::platform::threadWord(ThreadRecording::kLanesWord);
    // Not past the exit watch, not a name's first use.
    if (lanesWord != 0 && (lanesWord & ThreadRecording::kPastExitWatch) == 0 &&
        (first == nullptr || !isFirstUse(*first))) {
        RecordingLane& lane = *reinterpret_cast<RecordingLane*>(lanesWord);
        const RecordingLane::CachedName& cached =
            lane.names[(reinterpret_cast<std::uintptr_t>(name) >> 3) % std::size(lane.names)];
        const std::uint32_t slot = lane.count;
        std::int64_t counter = 0;
        std::uint64_t sinceBegin = 0;
        Quindral::platform::ThreadTimes times;
        // The event that fills the buffer, and one past its age, go the full
        // way, which hands the buffer over after them.
        // An empty cache entry, {null, 0}, is right for a null name: its id is 0.
        quick = lane.manager.load(std::memory_order_relaxed) == this && cached.name == name &&
                slot + 1 < lane.capacity && Quindral::platform::tryEventCounterQuickly(counter) &&
                (sinceBegin = static_cast<std::uint64_t>(counter - lane.beginTick)) < lane.quickTicks &&
                Quindral::platform::tryEventThreadTimesQuickly(counter, times);
        if (__builtin_expect(quick, 1)) {
            TraceEvent::store(lane.slots[slot], ticksSinceBeginToMicroseconds(sinceBegin), lane.threadId,
                              cached.id, type, times);
            lane.count = slot + 1;
            lane.published.store(slot + 1, std::memory_order_release);
        }
    }
    if (__builtin_expect(!quick, 0)) return QuickEvent::DeclinedMarkedInside;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ThreadRecording::setInside(false);
    return QuickEvent::Recorded;
}

inline __attribute__((always_inline)) void TraceManager::recordEvent(const char* name, TraceEventTypes type,
                                                                     bool* first) {
    const QuickEvent quick = tryRecordQuickly(name, type, first);
    if (__builtin_expect(quick != QuickEvent::Recorded, 0)) {
        recordEventFully(name, type, first, quick == QuickEvent::DeclinedMarkedInside);
    }
}

// Every event that the common path does not take. `markedInside`: the common
// path looked at the event with the thread marked inside, and left the mark
// for this one to take over.
[[gnu::noinline]] void TraceManager::recordEventFully(const char* name, TraceEventTypes type, bool* first,
                                                      bool markedInside) {
    // The calls made here (locks, waits, the writer's wake, an allocation)
    // may set errno: the program's, or that of the code a signal handler
    // interrupted, is as it was when the event returns.
    const KeptErrno keptErrno;
    // (The common path hands an event on marked inside only once the
    // manager is open.)
    if (!markedInside && activity_.load(std::memory_order_acquire) != (kRecordingWanted | kOpened) &&
        !readyToRecord()) {
        return;
    }
    const RecordingScope scope(markedInside);
    if (!scope.entered() || Quindral::platform::inForkedChild()) return;

    RecordingLane* lane = ThreadRecording::lanes();
    // A lane taken up after the thread's exit watch ran: let go after the event.
    bool lateLane = false;
    if (lane == nullptr || lane->manager.load(std::memory_order_relaxed) != this) {
        lane = laneOfCallingThread();
        lateLane = ThreadRecording::pastExitWatch();
    }
    // One counter reading serves the time stamp, the CPU-times refresh test and
    // the age test (a second read cost 61 ns per event).
    const std::int64_t counter = readPerformanceCounter();
    RecordingLane::CachedName& cached =
        lane->names[(reinterpret_cast<std::uintptr_t>(name) >> 3) % std::size(lane->names)];
    if (__builtin_expect(cached.name != name || name == nullptr, 0)) {
        // A name new to this load of the library is queued whatever the call
        // site's flag says: the flag outlives the library when the program
        // loads it again. As with the flag, exits queue no name (their scope's
        // enter did). A name in the cache has been through this once already.
        bool notFirst = false;
        NewName newName{this, first != nullptr ? first : &notFirst};
        cached.id = Quindral::NameRegistry::instance().idFor(
            name, type == TraceExit ? nullptr : &TraceManager::queueNewName, &newName);
        cached.name = name;
    }
    const std::uint32_t nameId = cached.id;

    std::uint32_t slot = lane->count;
    // Only without a buffer (a full one leaves at its last event), which a
    // failed allocation leaves.
    if (__builtin_expect(slot >= lane->capacity, 0)) {
        makeRoom(*lane, counter);
        slot = lane->count;
    }
    // The CPU times after that rare call, so that nothing holds them across it.
    const Quindral::platform::ThreadTimes times = Quindral::platform::eventThreadTimes(counter);
    const std::int32_t time = ticksToMicroseconds(counter - lane->beginTick);
    TraceEvent::store(lane->slots[slot], time, lane->threadId, nameId, type, times);
    // Queued before the event is published, so that no copy of it can go out
    // ahead of its name.
    if (first != nullptr && isFirstUse(*first)) queueFirstUse(name, *first);
    lane->count = slot + 1;
    lane->published.store(slot + 1, std::memory_order_release);
    if (__builtin_expect(slot + 1 >= lane->capacity || counter > lane->handOverDue, 0)) {
        // The next buffer now, after this event's reads and before the next
        // event's, so its cost falls between the two events and not inside a
        // scope that the next event opens.
        handOverFromOwner(*lane, counter);
    }
    if (lateLane) retireLanesOfExitingThread(lane);
    if (__builtin_expect(counter >= nextIdleSweep_.load(std::memory_order_relaxed), 0)) handOverIdleLanes(counter);
    // A retired lane is no longer this thread's to write.
    if (!lateLane) {
        const std::int64_t quickBefore = std::min(lane->handOverDue + 1, nextIdleSweep_.load(std::memory_order_relaxed));
        lane->quickTicks = quickBefore > lane->beginTick ? static_cast<std::uint64_t>(quickBefore - lane->beginTick) : 0;
    }
}

void TraceManager::registerTrace(const char* name, TraceEventTypes type, bool& first) {
    recordEvent(name, type, &first);
}

TraceManagerGuard::TraceManagerGuard(TraceManager& manager, const char* name, bool& first)
    : name_(name), manager_(manager) {
    manager_.recordEvent(name_, TraceEnter, &first);
}

TraceManagerGuard::TraceManagerGuard(const char* name, bool& first)
    : TraceManagerGuard(TraceManager::getInstance(), name, first) {}

TraceManagerGuard::~TraceManagerGuard() {
    // The exit never queues the name; the call site's flag is left alone.
    const TraceManager::QuickEvent quick = manager_.tryRecordQuickly(name_, TraceExit, nullptr);
    if (__builtin_expect(quick != TraceManager::QuickEvent::Recorded, 0)) {
        manager_.recordExitFully(name_, quick == TraceManager::QuickEvent::DeclinedMarkedInside);
    }
}

[[gnu::noinline]] void TraceManager::recordExitFully(const char* name, bool markedInside) noexcept {
    try {
        recordEventFully(name, TraceExit, nullptr, markedInside);
    } catch (...) {
        // A destructor may run during unwinding: an exit that cannot be
        // recorded is dropped rather than ending the program.
    }
}

RecordingLane* TraceManager::laneOfCallingThread() {
    for (RecordingLane* lane = ThreadRecording::lanes(); lane != nullptr; lane = lane->nextOfThread) {
        if (lane->manager.load(std::memory_order_relaxed) == this) return lane;
    }
    RecordingLane* lane = takeUpLane();
    // Past the exit watch, the thread's own lane for one event: no watch
    // would run for it.
    if (ThreadRecording::pastExitWatch()) return lane;
    lane->nextOfThread = ThreadRecording::lanes();
    ThreadRecording::setLanes(lane);
    // Should the system have no room for the watch, the thread's lanes stay
    // taken when it exits; close and the idle sweep still collect their events.
    Quindral::platform::setThreadExitValue(&TraceManager::retireLanesOfExitingThread, lane);
    // The thread's name goes first into its buffer: the one it gave itself,
    // or the system's. Best effort: a name that cannot be had is left out.
    try {
        Quindral::ThreadNameText name = threadGivenName;
        if (name.text == nullptr) name = Quindral::internThreadName(Quindral::platform::currentThreadSystemName().c_str());
        if (name.text != nullptr) recordThreadName(*lane, name.text, *name.first);
    } catch (...) {
    }
    return lane;
}

RecordingLane* TraceManager::takeUpLane() {
    // All that may throw comes first; nothing has changed then. The frequency
    // is read once per process, and once it is, events need it no more. Every
    // event is timed against the process-wide manager, which this may make.
    // The lane's first buffer is taken here, outside every lock and before the
    // event's reads, so that its cost does not land inside the thread's first
    // scope.
    const std::int64_t handOverDue = readPerformanceCounter() + counterTicks(kFlushIntervalMs);
    const std::int64_t beginTick = getInstance().getBeginTick();
    const std::uint32_t threadId = Quindral::platform::currentThreadId();
    TraceDataBuffer* fresh = takeFreeBuffer(false);
    const LaneOwner owner{beginTick, threadId, handOverDue};
    RecordingLane* taken = nullptr;
    try {
        ScopedLock lock(lanesMutex_);
        for (RecordingLane* lane = lanes_; lane != nullptr && taken == nullptr; lane = lane->nextOfManager) {
            // A lane held now is not idle, or is being collected; one held
            // for ever by a thread that was ended inside a hand-over must not
            // stop every new thread here.
            if (!lane->tryLock()) continue;
            LaneLock laneLock(*lane, Quindral::kAlreadyHeld);
            // A lane left with events or a loss tally (its thread found no room
            // at exit) waits for close or the idle sweep: a buffer record holds
            // one thread's events.
            if (lane->owned || lane->hasUntaken(lane->count)) continue;
            owner.takeUp(*lane, fresh);
            taken = lane;
        }
        if (taken == nullptr) {
            taken = new RecordingLane();
            LaneLock laneLock(*taken);
            owner.takeUp(*taken, fresh);
            taken->manager.store(this, std::memory_order_relaxed);
            taken->nextOfManager = lanes_;
            lanes_ = taken;
        }
    } catch (...) {
        if (fresh != nullptr) putInPool(fresh);
        throw;
    }
    if (fresh != nullptr) putInPool(fresh);  // the idle lane kept one
    return taken;
}

void TraceManager::makeRoom(RecordingLane& lane, std::int64_t counter) {
    // The owner's own mirror of whether it has a buffer.
    if (lane.capacity != 0) {
        handOverFromOwner(lane, counter);
        return;
    }
    // Outside every lock; may throw, and the event is then not recorded.
    TraceDataBuffer* const fresh = takeFreeBuffer(lane.busy);
    LaneLock lock(lane);
    lane.takeUp(fresh);
    lane.handOverDue = counter + counterTicks(kFlushIntervalMs);
}

void TraceManager::handOverFromOwner(RecordingLane& lane, std::int64_t counter) {
    const bool full = lane.count >= lane.capacity;
    // The buffer's slots, from the owner's mirror of its size.
    const std::uint64_t bytes = std::uint64_t{lane.capacity} * sizeof(TraceEvent);
    bool room = reserveRoom(bytes);
    if (!room && !full) {
        // Aged, but the queue is at its cap: the buffer goes on filling.
        LaneLock lock(lane);
        lane.handOverDue = counter + counterTicks(kIdleSweepIntervalMs);
        return;
    }
    if (!room && waitWhenFull_) room = waitForRoom(bytes);
    lane.busy = full;
    // The fresh buffer is made before the lane's lock is taken, and a pooled
    // one is all another thread can keep it waiting for.
    TraceDataBuffer* fresh = nullptr;
    if (room) {
        try {
            fresh = takeFreeBuffer(full);
        } catch (...) {
            releaseRoom(bytes);
            room = false;
        }
    }
    {
        LaneLock lock(lane);
        lane.handOverDue = counter + counterTicks(kFlushIntervalMs);
        if (room && !lane.hasUntaken(lane.count)) {
            // Collectors took it all: the buffer starts over.
            releaseRoom(bytes);
            lane.takeUp(lane.buffer);
        } else if (room) {
            try {
                handOver(lane);
                lane.takeUp(fresh);
                fresh = nullptr;
            } catch (...) {
                releaseRoom(bytes);
                room = false;
            }
        }
        if (!room && full) {
            // No room, or the hand-over failed: the events go, counted, and the
            // buffer starts over. The marker tells of them once there is room.
            lane.tallyLoss(lane.firstUntaken(), lane.count);
            lane.takeUp(lane.buffer);
        }
    }
    if (fresh != nullptr) putInPool(fresh);
}

bool TraceManager::reserveRoom(std::uint64_t bytes) {
    if (queuedBytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= capBytes_) return true;
    releaseRoom(bytes);
    return false;
}

void TraceManager::releaseRoom(std::uint64_t bytes) { queuedBytes_.fetch_sub(bytes, std::memory_order_relaxed); }

bool TraceManager::waitForRoom(std::uint64_t bytes) {
    // Polled: room comes back as the flush thread gives buffers back, every
    // few hundred microseconds while it writes. The ways out are the ends of a
    // flush thread that would never give any back: the process ending
    // (Windows stops the flush thread where it is), a flush thread that
    // cannot begin while the caller holds the loader lock, and a caller that
    // is itself inside a storage call (the flush thread among them).
    // A storage that records from inside its own write would wait for itself.
    if (Quindral::insideStorageCall() || TraceFlushProcessor::callingThreadIsAFlushThread()) {
        return reserveRoom(bytes);
    }
    while (!reserveRoom(bytes)) {
        if (Quindral::platform::otherThreadsEnded() || !Quindral::Thread::canBeginNow()) return false;
        Quindral::Thread::pauseToPoll(200);
    }
    return true;
}

void TraceManager::recordThreadName(RecordingLane& lane, const char* text, bool& first) {
    // As an event of registerTrace, on the owner thread: written, its name
    // queued, then published.
    const std::int64_t counter = readPerformanceCounter();
    const Quindral::platform::ThreadTimes times = Quindral::platform::currentThreadTimes(counter);
    const std::int32_t time = ticksToMicroseconds(counter - lane.beginTick);
    const std::uint32_t nameId = Quindral::NameRegistry::instance().idFor(text);
    std::uint32_t slot = lane.count;
    if (slot >= lane.capacity) {
        makeRoom(lane, counter);
        slot = lane.count;
    }
    lane.slots[slot] = TraceEvent(time, lane.threadId, nameId, TraceThreadName, times);
    if (isFirstUse(first)) queueFirstUse(text, first);
    lane.count = slot + 1;
    lane.published.store(slot + 1, std::memory_order_release);
    if (slot + 1 >= lane.capacity) handOverFromOwner(lane, counter);
    Quindral::noteThreadName(Quindral::NamedThread{lane.threadId, text, time});
}

void TraceManager::setThreadName(const char* name) {
    if (Quindral::platform::inForkedChild()) return;
    const Quindral::ThreadNameText interned = Quindral::internThreadName(name);
    if (interned.text == nullptr) return;
    const RecordingScope scope;
    if (!scope.entered()) return;
    threadGivenName = interned;
    // Lanes the thread has already: named now. Others name it when made.
    for (RecordingLane* lane = ThreadRecording::lanes(); lane != nullptr; lane = lane->nextOfThread) {
        TraceManager* const manager = lane->manager.load(std::memory_order_relaxed);
        if (manager == nullptr || (manager->activity_.load(std::memory_order_acquire) & ~kOpened) != kRecordingWanted) {
            continue;
        }
        manager->recordThreadName(*lane, interned.text, *interned.first);
    }
}

void TraceManager::queueFirstUse(const char* name, bool& first) {
    ScopedLock lock(handOverMutex_);
    if (!isFirstUse(first)) return;  // another thread's event took it
    pendingNames_.push_back(name);
    clearFirstUse(first);
}

void TraceManager::queueNewName(void* context, const char* name) {
    const NewName& newName = *static_cast<const NewName*>(context);
    ScopedLock lock(newName.manager->handOverMutex_);
    newName.manager->pendingNames_.push_back(name);
    clearFirstUse(*newName.first);
}

void TraceManager::handOver(RecordingLane& lane) {
    TraceDataBuffer* const buffer = lane.buffer;
    const std::uint64_t lostEvents = lane.lostEvents;
    std::uint32_t first = lane.firstUntaken();
    if (lostEvents != 0) {
        lane.writeMarker(lane.slots[0]);
        first = 0;
    }
    buffer->setRange(first, lane.count);
    try {
        flushWithPendingNames(buffer);
    } catch (...) {
        // The buffer stays with the lane, the tally too.
        lane.lostEvents = lostEvents;
        throw;
    }
    // The buffer is the flusher's now.
    lane.takeUp(nullptr);
}

void TraceManager::flushWithPendingNames(TraceDataBuffer* buffer) {
    ScopedLock lock(handOverMutex_);
    std::vector<const char*>& names = buffer->getNames();
    const std::size_t namesBefore = names.size();
    names.insert(names.end(), pendingNames_.begin(), pendingNames_.end());
    try {
        flusher_->flush(this, buffer);
    } catch (...) {
        // The names stay pending.
        names.resize(namesBefore);
        throw;
    }
    pendingNames_.clear();
}

bool TraceManager::collectFrom(RecordingLane& lane, Collector collector, std::int64_t counter) {
    bool collectedAny = false;
    // A copy holds at most one full buffer's events, which is all a lane has.
    for (int round = 0; round < 2; ++round) {
        // A first look, so that a buffer is made (outside every lock) only
        // for a lane with something to take, and of the size it needs.
        const std::uint32_t published = lane.published.load(std::memory_order_relaxed);
        {
            if (!lockForCollector(lane, collector == Collector::Close)) return collectedAny;
            LaneLock lock(lane, Quindral::kAlreadyHeld);
            const bool aged = !lane.owned || counter > lane.handOverDue;
            if (!lane.hasUntaken(lane.published.load(std::memory_order_acquire)) ||
                (collector == Collector::Sweep && !aged)) {
                return collectedAny;
            }
        }
        const bool fullSized = published > kTraceBufferStartCapacity;
        const std::uint64_t bytes = std::uint64_t{fullSized ? kTraceBufferCapacity : kTraceBufferStartCapacity} *
                                    sizeof(TraceEvent);
        // Close takes what is there whatever the cap: it then waits until it
        // is written, so this is a lane's buffer once, not a growing queue.
        if (collector == Collector::Close) {
            queuedBytes_.fetch_add(bytes, std::memory_order_relaxed);
        } else if (!reserveRoom(bytes)) {
            return collectedAny;
        }
        TraceDataBuffer* copy = nullptr;
        try {
            copy = takeFreeBuffer(fullSized);
        } catch (...) {
            releaseRoom(bytes);
            return collectedAny;
        }
        bool handedOver = false;
        bool more = false;
        if (lockForCollector(lane, collector == Collector::Close)) {
            LaneLock lock(lane, Quindral::kAlreadyHeld);
            const std::uint32_t end = lane.published.load(std::memory_order_acquire);
            if (lane.hasUntaken(end)) {
                const std::uint32_t from = lane.firstUntaken();
                const std::uint32_t room = copy->capacity() - kFirstEventSlot;
                const std::uint32_t taken = end > from ? std::min(end - from, room) : 0;
                const std::uint64_t lostEvents = lane.lostEvents;
                const std::int32_t lostFrom = lane.lostFrom;
                const std::int32_t lostTo = lane.lostTo;
                TraceEvent* const slots = copy->slots();
                if (taken != 0) std::memcpy(slots + kFirstEventSlot, lane.slots + from, taken * sizeof(TraceEvent));
                if (lostEvents != 0) lane.writeMarker(slots[0]);
                copy->setRange(lostEvents != 0 ? 0 : kFirstEventSlot, kFirstEventSlot + taken);
                const std::uint32_t collectedBefore = lane.collected;
                lane.collected = from + taken;
                try {
                    flushWithPendingNames(copy);
                    handedOver = true;
                    collectedAny = true;
                    more = lane.hasUntaken(end);
                } catch (...) {
                    lane.collected = collectedBefore;
                    lane.lostEvents = lostEvents;
                    lane.lostFrom = lostFrom;
                    lane.lostTo = lostTo;
                }
            }
        }
        if (!handedOver) {
            releaseRoom(bytes);
            copy->clear();
            putInPool(copy);
        }
        if (!more) break;
    }
    return collectedAny;
}

void TraceManager::handOverEmptyBuffer() {
    TraceDataBuffer* const buffer = takeFreeBuffer(false);
    const std::uint64_t bytes = buffer->slotBytes();
    queuedBytes_.fetch_add(bytes, std::memory_order_relaxed);
    try {
        flushWithPendingNames(buffer);
    } catch (...) {
        releaseRoom(bytes);
        buffer->getNames().clear();
        putInPool(buffer);
        throw;
    }
}

RecordingLane* TraceManager::firstLane() {
    ScopedLock lock(lanesMutex_);
    return lanes_;
}

void TraceManager::handOverIdleLanes(std::int64_t counter) {
    std::int64_t due = nextIdleSweep_.load(std::memory_order_relaxed);
    if (counter < due) return;
    const std::int64_t next = counter + counterTicks(kIdleSweepIntervalMs);
    if (!nextIdleSweep_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
    // The list only grows at its head, and a lane's next never changes: a walk
    // from the head read under the lock needs the lock no more. A lane busy
    // with a hand-over or another copy is skipped.
    for (RecordingLane* lane = firstLane(); lane != nullptr; lane = lane->nextOfManager) {
        collectFrom(*lane, Collector::Sweep, counter);
    }
}

void TraceManager::retireLanesOfExitingThread(void* lanes) {
    // In a forked child the lanes and their managers' locks are the parent's,
    // copied at an arbitrary moment: leave them alone.
    if (Quindral::platform::inForkedChild()) return;
    // A signal handler that records now is dropped, as inside registerTrace.
    const RecordingScope scope;
    // Events that other exit work of this thread records from here on go to
    // lanes handed over and let go at each event.
    ThreadRecording::markPastExitWatch();
    for (auto* lane = static_cast<RecordingLane*>(lanes); lane != nullptr;) {
        RecordingLane* const next = lane->nextOfThread;
        lane->lock();
        TraceManager* const manager = lane->manager.load(std::memory_order_relaxed);
        if (manager == nullptr) {
            // Its manager was destroyed meanwhile, and it is nobody's now.
            lane->unlock();
            delete lane;
        } else {
            // Under the lane's lock, which a destructor of the manager takes
            // too.
            manager->retire(*lane);
            lane->unlock();
        }
        lane = next;
    }
}

// Under the lane's lock, held by the exiting owner.
void TraceManager::retire(RecordingLane& lane) {
    bool room = false;
    std::uint64_t bytes = 0;
    if (lane.buffer != nullptr && lane.hasUntaken(lane.count)) bytes = lane.buffer->slotBytes();
    if (bytes != 0) {
        room = reserveRoom(bytes);
        if (!room && waitWhenFull_) {
            // Collectors must not spin on the lane meanwhile.
            lane.unlock();
            room = waitForRoom(bytes);
            lane.lock();
        }
    }
    if (lane.buffer != nullptr && lane.hasUntaken(lane.count) && room) {
        try {
            handOver(lane);
            room = false;  // spent
        } catch (...) {
            // The events go, counted, below; the marker waits for close or
            // the idle sweep.
        }
    }
    if (lane.buffer != nullptr) {
        lane.tallyLoss(lane.firstUntaken(), lane.count);
        TraceDataBuffer* const unused = lane.buffer;
        lane.takeUp(nullptr);
        unused->clear();
        putInPool(unused);
    }
    if (room) releaseRoom(bytes);
    lane.busy = false;
    lane.nextOfThread = nullptr;
    lane.owned = false;
    // Swept from now on whatever its age.
    lane.handOverDue = 0;
}

TraceDataBuffer* TraceManager::takeFreeBuffer(bool fullSized) {
    {
        ScopedLock lock(poolMutex_);
        std::vector<TraceDataBuffer*>& pool = fullSized ? freeBuffers_ : freeStartBuffers_;
        std::size_t& front = fullSized ? freeFront_ : freeStartFront_;
        if (!Quindral::fifoEmpty(pool, front)) return Quindral::fifoPop(pool, front);
    }
    // Made outside the lock: no thread waits for another's allocation.
    return new TraceDataBuffer(fullSized ? kTraceBufferCapacity : kTraceBufferStartCapacity);
}

void TraceManager::returnBuffer(TraceDataBuffer* buffer) {
    // Pooled before its room is given back: a thread that waited for the room
    // finds the buffer there and allocates none (which, in a signal handler's
    // event, it must not).
    const std::uint64_t bytes = buffer->slotBytes();
    putInPool(buffer);
    releaseRoom(bytes);
}

void TraceManager::putInPool(TraceDataBuffer* buffer) {
    ScopedLock lock(poolMutex_);
    if (buffer->capacity() >= kTraceBufferCapacity) {
        Quindral::fifoPush(freeBuffers_, freeFront_, buffer);
    } else {
        Quindral::fifoPush(freeStartBuffers_, freeStartFront_, buffer);
    }
}

void TraceManager::open() {
    if ((activity_.load(std::memory_order_acquire) & ~kOpened) != kRecordingWanted ||
        Quindral::platform::inForkedChild()) {
        return;
    }
    // Inside a storage call the flusher's storage lock may be held, by this
    // thread or by the one that opens: tracing opens at a call from elsewhere.
    if (Quindral::insideStorageCall()) return;
    ScopedLock lock(Quindral::openMutex());
    if (!opened_.load(std::memory_order_relaxed)) {
        // The run-time settings apply to the library's own output only.
        if (flusher_ == Quindral::processFlusher() && !Quindral::prepareProcessOutput()) {
            // Off: no thread, no storage, and events return at the first test.
            activity_.fetch_or(kOutputOff, std::memory_order_release);
            return;
        }
        flusher_->start();
        opened_.store(true, std::memory_order_release);
        activity_.fetch_or(kOpened, std::memory_order_release);
    }
}

void TraceManager::close() {
    // A forked child has no flush thread to wait for; with the output off
    // there is none either. A storage call is part of the writing that close
    // would wait for (or holds the storage lock that it needs), and its
    // hand-overs would feed the writing it is part of.
    if (Quindral::platform::inForkedChild() || (activity_.load(std::memory_order_acquire) & kOutputOff) != 0 ||
        Quindral::insideStorageCall()) {
        return;
    }
    {
        const RecordingScope scope;
        // Called from a signal handler that interrupted this thread's recording:
        // the lanes cannot be touched now.
        if (!scope.entered()) return;
        // With nothing recorded, still one buffer record (with the names
        // pending), as a reader waiting for the close expects; none while the
        // manager has not opened, whose flusher would keep it queued until it
        // starts (each close one more buffer).
        if (!handOverEveryLane() && opened_.load(std::memory_order_acquire)) handOverEmptyBuffer();
    }
    flusher_->waitUntilIdle();
}

bool TraceManager::handOverEveryLane() {
    bool handedOver = false;
    // Each lane's published events are copied out while its owner goes on
    // recording; a thread stopped inside an event (at the end of a Windows
    // process, or by TerminateThread) has all but that event taken. A lane
    // held by a thread that was stopped inside a hand-over is skipped rather
    // than waited for.
    for (RecordingLane* lane = firstLane(); lane != nullptr; lane = lane->nextOfManager) {
        if (collectFrom(*lane, Collector::Close, 0)) handedOver = true;
    }
    return handedOver;
}

void Quindral::keepTailAtProcessEnd() {
    TraceManager* const manager = TraceManager::theInstance_.load(std::memory_order_acquire);
    if (manager == nullptr || !manager->opened_.load(std::memory_order_acquire)) return;
    const RecordingScope scope;
    if (!scope.entered()) return;
    try {
        // Only what is left in the lanes and the queue (exiting threads hand
        // theirs over): after a close of the program's own, nothing, and the
        // stream gets no further record.
        manager->handOverEveryLane();
        manager->flusher_->waitUntilIdle();
    } catch (...) {
        // The process ends all the same; what could not be handed over is lost.
    }
}

void TraceManager::setActiveTo(bool active) {
    if (active) {
        activity_.fetch_or(kRecordingWanted, std::memory_order_release);
    } else {
        activity_.fetch_and(static_cast<unsigned char>(~kRecordingWanted), std::memory_order_release);
    }
}

std::int64_t TraceManager::getBeginTick() const { return beginTick_; }

void TraceManager::setFlushStorage(IFlushStorage* storage) {
    if (Quindral::platform::inForkedChild()) return;
    if (flusher_ != nullptr) flusher_->setFlushStorage(storage);
}

void TraceManager::processCommand(const char* command) {
    if (command == nullptr || command[0] != 'r' || Quindral::platform::inForkedChild()) return;
    // The id follows the tag, little-endian, at no particular alignment. Where
    // no name id has a zero byte (see NameRegistry), a zero byte there is the
    // terminator of a command too short to hold an id: stop before reading past it.
    std::uint32_t id = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(command[1 + i]);
        if (byte == 0 && Quindral::NameRegistry::kIdsHaveNoZeroByte) return;
        id |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    // Only ids of names seen before: the writer reads the text through the name.
    const char* name = Quindral::NameRegistry::instance().nameFor(id);
    if (name == nullptr) return;
    const RecordingScope scope;
    if (!scope.entered()) return;
    ScopedLock lock(handOverMutex_);
    pendingNames_.push_back(name);
}

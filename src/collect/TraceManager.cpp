// The trace manager: recording lanes, hand-over, the buffer pool and name
// requests.
#include "quindral/TraceManager.h"

#include <cstring>

#include "Clock.h"
#include "FifoQueue.h"
#include "NameRegistry.h"
#include "PerformanceCounter.h"
#include "Process.h"
#include "ProcessObjects.h"
#include "RecordingLane.h"
#include "ScopedLock.h"
#include "StorageCall.h"
#include "ThreadExit.h"
#include "ThreadName.h"
#include "ThreadNames.h"
#include "ThreadWords.h"
#include "TraceDataBuffer.h"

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
class RecordingScope {
public:
    RecordingScope() : entered_(!ThreadRecording::inside()) {
        if (entered_) {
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

// The call site's first-use flag is shared by every thread that passes the
// call site and is read on every event: atomic accesses to the plain bool of
// the public interface (a relaxed load is a plain load).
bool isFirstUse(const bool& first) { return __atomic_load_n(&first, __ATOMIC_ACQUIRE); }
void clearFirstUse(bool& first) { __atomic_store_n(&first, false, __ATOMIC_RELEASE); }

// What the calling thread sets in a lane it takes up.
struct LaneOwner {
    std::int64_t beginTick;
    std::uint32_t threadId;
    std::int64_t handOverDue;

    // Makes the lane the calling thread's; gives it `fresh` (which becomes
    // null) if it has no buffer.
    void takeUp(RecordingLane& lane, TraceDataBuffer*& fresh) const QUINDRAL_REQUIRES(lane) {
        lane.owned = true;
        lane.beginTick = beginTick;
        lane.threadId = threadId;
        if (lane.buffer == nullptr) {
            lane.takeUp(fresh);
            lane.handOverDue = handOverDue;
            fresh = nullptr;
        }
    }
};

}  // namespace

std::atomic<TraceManager*> TraceManager::theInstance_{nullptr};

IServerCommandProcessor::~IServerCommandProcessor() = default;

TraceManager& TraceManager::getInstance() {
    TraceManager* instance = theInstance_.load(std::memory_order_acquire);
    if (instance != nullptr) return *instance;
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
}

TraceManager::TraceManager() : flusher_(Quindral::processFlusher()) {
    // In a forked child the flusher is the parent's copy, whose storage lock a
    // thread that does not exist here may hold; a manager records nothing
    // there and needs no commands.
    if (!Quindral::platform::inForkedChild()) flusher_->setCommandProcessor(this);
}

TraceManager::TraceManager(ITraceBufferFlusher* flusher) : flusher_(flusher) {}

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

void TraceManager::registerTrace(const char* name, TraceEventTypes type, bool& first) {
    if (activity_.load(std::memory_order_acquire) != kRecordingWanted || Quindral::platform::inForkedChild()) return;
    if (!opened_.load(std::memory_order_acquire)) {
        open();
        // The output is off. (Not opened for another reason, as inside a
        // storage call, the event is kept: it is written once tracing opens.)
        if ((activity_.load(std::memory_order_acquire) & kOutputOff) != 0) return;
    }
    const RecordingScope scope;
    if (!scope.entered()) return;

    RecordingLane* lane = ThreadRecording::lanes();
    // A lane taken up after the thread's exit watch ran: let go after the event.
    bool lateLane = false;
    if (lane == nullptr || lane->manager.load(std::memory_order_relaxed) != this) {
        lane = laneOfCallingThread();
        lateLane = ThreadRecording::pastExitWatch();
    }
    // Every read comes before the lane's lock, which then covers a few stores.
    // One counter reading serves the time stamp, the CPU-times refresh test and
    // the age test (a second read cost 61 ns per event).
    const std::int64_t counter = readPerformanceCounter();
    const Quindral::platform::ThreadTimes times = Quindral::platform::currentThreadTimes(counter);
    // A name new to this load of the library is queued whatever the call
    // site's flag says: the flag outlives the library when the program loads
    // it again. As with the flag, exits queue no name (their scope's enter did).
    NewName newName{this, &first};
    const TraceEvent event(
        ticksToMicroseconds(counter - lane->beginTick), lane->threadId,
        Quindral::NameRegistry::instance().idFor(name, type == TraceExit ? nullptr : &TraceManager::queueNewName,
                                                 &newName),
        type, times);

    {
        LaneLock lock(*lane);
        if (lane->count < lane->slotCount) {
            lane->slots[lane->count++] = event;
        } else {
            recordPastTheSlots(*lane, event, counter);
        }
        // Before any hand-over of this buffer, so the name goes out with it at
        // the latest.
        if (isFirstUse(first)) queueFirstUse(name, first);
        const bool full = lane->count >= lane->capacity;
        if (full || counter > lane->handOverDue) {
            lane->busy = full;
            handOver(*lane);
            // The next buffer now, after this event's reads and before the next
            // event's, so its cost falls between the two events and not inside
            // a scope that the next event opens.
            lane->takeUp(takeFreeBuffer(lane->busy));
            lane->handOverDue = counter + counterTicks(kFlushIntervalMs);
        }
    }
    if (lateLane) retireLanesOfExitingThread(lane);
    if (counter >= nextIdleSweep_.load(std::memory_order_relaxed)) handOverIdleLanes(counter);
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
    // The lane's first buffer is taken here, before the event's reads, so that
    // its cost does not land inside the thread's first scope.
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
            // for ever by a thread that was ended mid-event must not stop
            // every new thread here.
            if (!lane->tryLock()) continue;
            LaneLock laneLock(*lane, Quindral::kAlreadyHeld);
            // A lane left with events (its thread's hand-over failed at exit)
            // waits for close or the idle sweep: a buffer holds one thread's
            // events.
            if (lane->owned || lane->count != 0) continue;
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
        if (fresh != nullptr) returnBuffer(fresh);
        throw;
    }
    if (fresh != nullptr) returnBuffer(fresh);  // the idle lane kept one
    return taken;
}

void TraceManager::recordPastTheSlots(RecordingLane& lane, const TraceEvent& event, std::int64_t counter) {
    if (lane.buffer == nullptr) {
        // The lane's first event since its last hand-over: a lane that filled
        // its last buffer gets a full-sized one, any other a small one.
        lane.takeUp(takeFreeBuffer(lane.busy));
        lane.handOverDue = counter + counterTicks(kFlushIntervalMs);
        lane.slots[lane.count++] = event;
        return;
    }
    // Past the capacity (a buffer that could not be handed over): let the
    // buffer grow, then take up its new slots.
    lane.buffer->setCount(lane.count);
    lane.buffer->addEvent(event);
    lane.takeUp(lane.buffer);
}

void TraceManager::recordThreadName(RecordingLane& lane, const char* text, bool& first) {
    // As an event of registerTrace, on the owner thread; the next event hands
    // the buffer over if this one filled it.
    const std::int64_t counter = readPerformanceCounter();
    const Quindral::platform::ThreadTimes times = Quindral::platform::currentThreadTimes(counter);
    const TraceEvent event(ticksToMicroseconds(counter - lane.beginTick), lane.threadId,
                           Quindral::NameRegistry::instance().idFor(text), TraceThreadName, times);
    {
        LaneLock lock(lane);
        if (lane.count < lane.slotCount) {
            lane.slots[lane.count++] = event;
        } else {
            recordPastTheSlots(lane, event, counter);
        }
        if (isFirstUse(first)) queueFirstUse(text, first);
    }
    Quindral::noteThreadName(Quindral::NamedThread{lane.threadId, text, event.time});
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
        if (manager == nullptr || manager->activity_.load(std::memory_order_acquire) != kRecordingWanted) continue;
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
    buffer->setCount(lane.count);
    {
        ScopedLock lock(handOverMutex_);
        std::vector<const char*>& names = buffer->getNames();
        const std::size_t namesBefore = names.size();
        names.insert(names.end(), pendingNames_.begin(), pendingNames_.end());
        try {
            flusher_->flush(this, buffer);
        } catch (...) {
            // The buffer stays with the lane and is handed over again at its
            // next event; the names stay pending.
            names.resize(namesBefore);
            throw;
        }
        pendingNames_.clear();
    }
    // The buffer is the flusher's now; the lane's next event takes another.
    lane.takeUp(nullptr);
}

void TraceManager::handOverEmptyBuffer() {
    TraceDataBuffer* const buffer = takeFreeBuffer(false);
    try {
        ScopedLock lock(handOverMutex_);
        std::vector<const char*>& names = buffer->getNames();
        names.insert(names.end(), pendingNames_.begin(), pendingNames_.end());
        flusher_->flush(this, buffer);
        pendingNames_.clear();
    } catch (...) {
        buffer->getNames().clear();
        returnBuffer(buffer);
        throw;
    }
}

void TraceManager::handOverIdleLanes(std::int64_t counter) {
    std::int64_t due = nextIdleSweep_.load(std::memory_order_relaxed);
    if (counter < due) return;
    const std::int64_t next = counter + counterTicks(kIdleSweepIntervalMs);
    if (!nextIdleSweep_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
    ScopedLock lock(lanesMutex_);
    for (RecordingLane* lane = lanes_; lane != nullptr; lane = lane->nextOfManager) {
        // A lane in use is its owner's: the owner tests its own age.
        if (!lane->tryLock()) continue;
        try {
            if (lane->buffer != nullptr && lane->count != 0 && counter > lane->handOverDue) {
                lane->busy = false;
                handOver(*lane);
            }
        } catch (...) {
            // The caller's own event is recorded; the lane keeps its buffer for
            // the next sweep.
        }
        lane->unlock();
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
            try {
                if (lane->count != 0) {
                    manager->handOver(*lane);
                } else if (lane->buffer != nullptr) {
                    TraceDataBuffer* const buffer = lane->buffer;
                    lane->takeUp(nullptr);
                    manager->returnBuffer(buffer);
                }
            } catch (...) {
                // Left with its events for close or the idle sweep.
            }
            lane->busy = false;
            lane->nextOfThread = nullptr;
            lane->owned = false;
            lane->unlock();
        }
        lane = next;
    }
}

TraceDataBuffer* TraceManager::takeFreeBuffer(bool fullSized) {
    ScopedLock lock(poolMutex_);
    std::vector<TraceDataBuffer*>& pool = fullSized ? freeBuffers_ : freeStartBuffers_;
    std::size_t& front = fullSized ? freeFront_ : freeStartFront_;
    if (!Quindral::fifoEmpty(pool, front)) return Quindral::fifoPop(pool, front);
    return new TraceDataBuffer(fullSized ? kTraceBufferCapacity : kTraceBufferStartCapacity);
}

void TraceManager::returnBuffer(TraceDataBuffer* buffer) {
    ScopedLock lock(poolMutex_);
    if (buffer->capacity() >= kTraceBufferCapacity) {
        Quindral::fifoPush(freeBuffers_, freeFront_, buffer);
    } else {
        Quindral::fifoPush(freeStartBuffers_, freeStartFront_, buffer);
    }
}

void TraceManager::open() {
    if (activity_.load(std::memory_order_acquire) != kRecordingWanted || Quindral::platform::inForkedChild()) return;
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
    ScopedLock lock(lanesMutex_);
    for (RecordingLane* lane = lanes_; lane != nullptr; lane = lane->nextOfManager) {
        // At the end of a Windows process a thread may have been
        // stopped inside its event: its lane's last events are lost,
        // rather than the exit waiting for ever.
        if (!lane->lockUnlessAbandoned()) continue;
        LaneLock laneLock(*lane, Quindral::kAlreadyHeld);
        if (lane->count == 0) continue;
        lane->busy = false;
        handOver(*lane);
        handedOver = true;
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

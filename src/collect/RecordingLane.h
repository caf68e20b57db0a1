// RecordingLane: one thread's recording state on one trace manager. The owner
// thread fills the lane's buffer; other threads touch the lane only to take
// its buffer away (close, the aged hand-over of idle lanes, the owner's exit).
#ifndef QUINDRAL_COLLECT_RECORDINGLANE_H
#define QUINDRAL_COLLECT_RECORDINGLANE_H

#include <atomic>
#include <cstdint>
#include <thread>

#include "Process.h"
#include "TraceDataBuffer.h"

class TraceManager;

namespace Quindral {

// Aligned to a cache line, so that no two lanes share one. On 64-bit targets
// it spans two (128 bytes), and beginTick and threadId, read at every event,
// sit on the second; 32-bit targets fit it in one. Made by the manager on a
// thread's first event and never freed while the manager lives: when its
// thread exits, the lane goes idle and the next new thread takes it up.
struct alignas(64) QUINDRAL_CAPABILITY("lane") RecordingLane {
    // The lane's lock: held by the owner for each event, and by whoever takes
    // the buffer away. An uncontended take and release is one exchange and one
    // store (the register mutex it replaces cost 23 ns per event, and
    // serialised threads). Most holds are a few stores, but the owner's hold
    // for an event that hands its buffer over also takes the manager's
    // hand-over and pool mutexes and the flusher's queue lock, which may sleep,
    // may allocate a buffer (up to 320 KiB) and may make the flush thread:
    // waiters spin a little, then yield.
    std::atomic<bool> held{false};

    // Guarded by `held`. The buffer being filled (null: none yet, or taken
    // away) and, mirrored here so that an event reads no other memory for
    // them, its slots, the number of events in it and its slot count.
    TraceEvent* slots QUINDRAL_GUARDED_BY(this) = nullptr;
    std::uint32_t count QUINDRAL_GUARDED_BY(this) = 0;
    std::uint32_t slotCount QUINDRAL_GUARDED_BY(this) = 0;
    std::uint32_t capacity QUINDRAL_GUARDED_BY(this) = 0;
    TraceDataBuffer* buffer QUINDRAL_GUARDED_BY(this) = nullptr;
    // Counter reading after which the buffer is aged and goes at the next
    // event (or to a sweep of idle lanes).
    std::int64_t handOverDue QUINDRAL_GUARDED_BY(this) = 0;
    // Whether the last buffer went full: the next one is a full-sized one.
    bool busy QUINDRAL_GUARDED_BY(this) = false;
    // Whether a thread owns the lane (false: idle, free for a new thread).
    bool owned QUINDRAL_GUARDED_BY(this) = false;

    // The manager, null once it has been destroyed while the owner lives (the
    // owner's exit then frees the lane). Read without the lock by the owner,
    // written under it.
    std::atomic<TraceManager*> manager{nullptr};
    // The process-wide manager's begin tick, which every event is timed against,
    // and the owner's thread id; set under the lock when a thread takes the
    // lane up, read by that thread without it.
    std::int64_t beginTick = 0;
    std::uint32_t threadId = 0;

    // The owner thread's next lane (on another manager); touched only by the
    // owner thread.
    RecordingLane* nextOfThread = nullptr;
    // The manager's next lane; set once, under the manager's lane list lock.
    RecordingLane* nextOfManager = nullptr;

    void lock() QUINDRAL_ACQUIRE() {
        for (int spins = 0; held.exchange(true, std::memory_order_acquire); ++spins) {
            if (spins >= 64) std::this_thread::yield();
        }
    }
    bool tryLock() QUINDRAL_TRY_ACQUIRE(true) { return !held.exchange(true, std::memory_order_acquire); }
    // As lock(), for a collector; false when the lane is held by a thread that
    // the end of the process, or TerminateThread, stopped mid-event, which will
    // never release it. Its thread is asked about only after a long wait, far
    // beyond any other hold.
    bool lockUnlessAbandoned() QUINDRAL_TRY_ACQUIRE(true) {
        for (int spins = 0; held.exchange(true, std::memory_order_acquire); ++spins) {
            if (platform::otherThreadsEnded()) return false;
            if (spins >= 64) std::this_thread::yield();
            if (spins % 4096 == 4095 && platform::threadHasEnded(threadId)) return false;
        }
        return true;
    }
    void unlock() QUINDRAL_RELEASE() { held.store(false, std::memory_order_release); }

    // Takes up `fresh` (may be null) as the lane's buffer.
    void takeUp(TraceDataBuffer* fresh) QUINDRAL_REQUIRES(this) {
        buffer = fresh;
        slots = fresh == nullptr ? nullptr : fresh->slots();
        count = fresh == nullptr ? 0 : fresh->getCount();
        slotCount = fresh == nullptr ? 0 : static_cast<std::uint32_t>(fresh->slotCount());
        capacity = fresh == nullptr ? 0 : fresh->capacity();
    }
};

struct AlreadyHeld {};
constexpr AlreadyHeld kAlreadyHeld{};

// Holds a lane's lock for a scope.
class QUINDRAL_SCOPED_CAPABILITY LaneLock {
public:
    explicit LaneLock(RecordingLane& lane) QUINDRAL_ACQUIRE(lane) : lane_(lane) { lane_.lock(); }
    // Adopts a hold the caller has taken.
    LaneLock(RecordingLane& lane, AlreadyHeld) QUINDRAL_REQUIRES(lane) : lane_(lane) {}
    ~LaneLock() QUINDRAL_RELEASE() { lane_.unlock(); }
    LaneLock(const LaneLock&) = delete;
    LaneLock& operator=(const LaneLock&) = delete;

private:
    RecordingLane& lane_;
};

}  // namespace Quindral

#endif

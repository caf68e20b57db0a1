// RecordingLane: one thread's recording state on one trace manager. The owner
// thread fills the lane's buffer without any lock or atomic read-modify-write;
// other threads (close, the sweep of idle lanes) take copies of what it has
// published, and its own hand-overs take the buffer away.
#ifndef QUINDRAL_COLLECT_RECORDINGLANE_H
#define QUINDRAL_COLLECT_RECORDINGLANE_H

#include <atomic>
#include <cstdint>
#include <thread>

#include "Process.h"
#include "TraceDataBuffer.h"

class TraceManager;

namespace Quindral {

// Slot 0 of every lane buffer is kept for a loss marker; events start at 1.
constexpr std::uint32_t kFirstEventSlot = 1;

// Four cache lines (256 bytes; on 32-bit targets the same), so that the
// owner's two lines, the published count and the collectors' line never share
// one.
// Made by the manager on a thread's first event and never freed while the
// manager lives: when its thread exits, the lane goes idle and the next new
// thread takes it up.
//
// How the owner and the collectors share the buffer:
// - The owner writes slot `count`, then stores count + 1 to `published`
//   (release). Those are plain stores: no lock and no read-modify-write on an
//   event's path, and no line that another thread writes.
// - A collector, under `held`, copies the slots [max(collected, 1), published)
//   (acquire) into a buffer of its own, hands the copy over and advances
//   `collected`. The owner writes only slots at or past `published`, so the
//   two never touch the same slot, and each event is taken once: by a copy or,
//   past `collected`, by the owner's own hand-over.
// - The owner hands its buffer over (full or aged, at its exit) under `held`,
//   sending [collected, count) and taking up a fresh buffer: slots, count,
//   published and collected change only under `held`, so a collector sees a
//   buffer and its counts together.
// - Loss tallies and the marker slot change only under `held`. While a tally
//   is pending, collected is 0: whoever hands over or copies slot 0 next writes
//   the marker there and clears the tally.
struct alignas(64) QUINDRAL_CAPABILITY("lane") RecordingLane {
    // The owner's line, read and written on every event.
    // Owner only, except under `held` while the owner hands over (or has no
    // thread): the buffer's slots, the next slot to write and the number of
    // slots (0: no buffer).
    TraceEvent* slots = nullptr;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
    // Counter reading after which the buffer is aged and goes at the next
    // event (or to a sweep of idle lanes). Written under `held`.
    std::int64_t handOverDue = 0;
    // Owner only: the counter ticks past beginTick within which the common
    // path takes an event, up to the earlier of handOverDue + 1 and the
    // manager's next idle sweep as the full path last saw it (a sweep only
    // moves later, so an old reading is early, never late). One unsigned test
    // in place of two, which also keeps the common path's time stamps at or
    // past beginTick, so that they divide unsigned.
    std::uint64_t quickTicks = 0;
    // The manager, null once it has been destroyed while the owner lives (the
    // owner's exit then frees the lane). Read without the lock by the owner,
    // written under it.
    std::atomic<TraceManager*> manager{nullptr};
    // The process-wide manager's begin tick, which every event is timed against,
    // and the owner's thread id; set when a thread takes the lane up.
    std::int64_t beginTick = 0;
    std::uint32_t threadId = 0;
    // Owner only: whether the last buffer went full (the next one is a
    // full-sized one).
    bool busy = false;
    // The owner thread's next lane (on another manager); touched only by the
    // owner thread.
    RecordingLane* nextOfThread = nullptr;
    // Owner only: the ids of the names this lane recorded last, by name
    // address. Ids never change while the library stays loaded, and a lane
    // lives no longer than its manager, so an entry stays right whichever
    // thread owns the lane later. One load in place of the registry's chain of
    // them (14.0 to 12.9 ns an event with the reads stubbed, one run, as a
    // thread_local). Kept in the lane rather than in thread-local storage,
    // which on Windows is a call and does not last through a thread's exit.
    struct CachedName {
        const char* name;
        std::uint32_t id;
    };
    CachedName names[4] = {};

    // Published by the owner after each event: slots below it hold events.
    alignas(64) std::atomic<std::uint32_t> published{0};

    // The collectors' line.
    // Held by a collector while it copies, and by the owner while it hands its
    // buffer over. A hold may take the manager's hand-over and pool mutexes
    // and the flusher's queue lock, which may sleep, and a collector's copy
    // moves up to 320 KiB: waiters spin a little, then yield.
    alignas(64) std::atomic<bool> held{false};
    // Guarded by `held`: the buffer, and the first slot not yet taken.
    TraceDataBuffer* buffer QUINDRAL_GUARDED_BY(this) = nullptr;
    std::uint32_t collected QUINDRAL_GUARDED_BY(this) = 0;
    // Guarded by `held`: events lost since the last marker went out, the
    // first and last lost event's times, and whether a thread owns the lane
    // (false: idle, free for a new thread once no tally is pending).
    std::uint64_t lostEvents QUINDRAL_GUARDED_BY(this) = 0;
    std::int32_t lostFrom QUINDRAL_GUARDED_BY(this) = 0;
    std::int32_t lostTo QUINDRAL_GUARDED_BY(this) = 0;
    bool owned QUINDRAL_GUARDED_BY(this) = false;
    // The manager's next lane; set once, under the manager's lane list lock.
    RecordingLane* nextOfManager = nullptr;

    void lock() QUINDRAL_ACQUIRE() {
        for (int spins = 0; held.exchange(true, std::memory_order_acquire); ++spins) {
            if (spins >= 64) std::this_thread::yield();
        }
    }
    bool tryLock() QUINDRAL_TRY_ACQUIRE(true) { return !held.exchange(true, std::memory_order_acquire); }
    // As lock(), for a collector; false when the lane is held by a thread that
    // the end of the process, or TerminateThread, stopped while it held it,
    // which will never release it. Its thread is asked about only after a long
    // wait, far beyond any other hold.
    bool lockUnlessAbandoned() QUINDRAL_TRY_ACQUIRE(true) {
        for (int spins = 0; held.exchange(true, std::memory_order_acquire); ++spins) {
            if (platform::otherThreadsEnded()) return false;
            if (spins >= 64) std::this_thread::yield();
            if (spins % 4096 == 4095 && platform::threadHasEnded(threadId)) return false;
        }
        return true;
    }
    void unlock() QUINDRAL_RELEASE() { held.store(false, std::memory_order_release); }

    // Under `held`: takes up `fresh` (may be null) as the lane's buffer, empty
    // but for its marker slot.
    void takeUp(TraceDataBuffer* fresh) QUINDRAL_REQUIRES(this) {
        buffer = fresh;
        slots = fresh == nullptr ? nullptr : fresh->slots();
        capacity = fresh == nullptr ? 0 : fresh->capacity();
        count = fresh == nullptr ? 0 : kFirstEventSlot;
        collected = 0;
        published.store(count, std::memory_order_release);
    }
    // Under `held`: events not yet taken, and whether a marker is due.
    std::uint32_t firstUntaken() const QUINDRAL_REQUIRES(this) { return collected > kFirstEventSlot ? collected : kFirstEventSlot; }
    bool hasUntaken(std::uint32_t end) const QUINDRAL_REQUIRES(this) { return end > firstUntaken() || lostEvents != 0; }
    // Under `held`: the marker of the pending tally, written into `slot`; the
    // tally is cleared.
    void writeMarker(TraceEvent& slot) QUINDRAL_REQUIRES(this) {
        slot = TraceEvent(lostFrom, threadId, 0, static_cast<TraceEventTypes>(kLossMarkerType),
                          platform::ThreadTimes{static_cast<std::uint32_t>(lostTo), lostEvents});
        lostEvents = 0;
    }
    // Under `held`: counts the slots [from, to) as lost.
    void tallyLoss(std::uint32_t from, std::uint32_t to) QUINDRAL_REQUIRES(this) {
        if (from >= to) return;
        if (lostEvents == 0) lostFrom = slots[from].time;
        lostTo = slots[to - 1].time;
        lostEvents += to - from;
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

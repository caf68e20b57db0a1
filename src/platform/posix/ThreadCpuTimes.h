// A thread's CPU times on Linux: the exact total from the thread's CPU clock,
// split between user and kernel time the way the kernel's accounting splits it.
//
// The kernel has two views of a thread's CPU time. CLOCK_THREAD_CPUTIME_ID is
// the scheduler's runtime brought up to date at the read, to the nanosecond,
// but without a user/kernel split. getrusage(RUSAGE_THREAD) has the split, but
// only as of the thread's last scheduler tick or context switch (late by up to
// a tick, several ms), and it divides the runtime in the proportion of the
// ticks it sampled in each mode. So every event records the clock's total, and
// getrusage is read now and then only to say how that total divides.
#ifndef QUINDRAL_PLATFORM_POSIX_THREADCPUTIMES_H
#define QUINDRAL_PLATFORM_POSIX_THREADCPUTIMES_H

#include <cstdint>

#include "Clock.h"

namespace Quindral {
namespace posix {

// Apportions one thread's exact CPU totals, event by event, between user and
// kernel time, following the kernel's split (a "split reading": its user and
// kernel times at some moment, which add up to no more than the total then).
//
// Guarantees, for any sequence of inputs to record() (and of totals to
// recordWithoutReading() that do not go back between two record() calls):
// the two recorded fields never decrease, and they add up to the event's
// total whenever totals do not go back (a total below the last one recorded
// is taken as the last one).
//
// The recorded kernel time aims at the last split reading's kernel time plus
// a share of the CPU time that reading had not yet accounted for; the share is
// the kernel part of what the kernel accounted since its previous reading (of
// all it accounted, at the first reading; none while it has accounted
// nothing, as the kernel counts a thread's runtime as user time until it has
// sampled the thread in kernel mode). When the aim would make a field go back, the field stays and the
// other one takes the increase, so each field catches up with the kernel's
// split as the thread runs on.
//
// All state is zero for a thread that has recorded nothing, so a
// zero-initialised object is ready, and thread_local needs no constructor.
class CpuTimeSplitter {
public:
    // The CPU time, in 100 ns units, that a thread runs between two split
    // readings at least: getrusage costs as much as the clock read, and the
    // kernel's split changes only at ticks of several ms.
    static constexpr std::uint64_t kSplitReadingInterval = 10000;  // 1 ms

    // True when the next event should bring a split reading: the thread's
    // first event, and then once it has run kSplitReadingInterval since the
    // last reading.
    bool wantsSplitReading() const {
        return !hasSplit_ || recordedTotal() - splitTakenAt_ >= kSplitReadingInterval;
    }

    // The times to record for an event whose exact total (100 ns units) is
    // `total`, with a split reading taken just before the total was read, or
    // null when there is none for this event.
    platform::ThreadTimes record(std::uint64_t total, const platform::ThreadTimes* split);

    // The times for an estimated total between two record() calls (the
    // switch watch's estimates, on every event's path): the CPU time since
    // the last record() divides in the kernel's latest share, from where that
    // call put the boundary, and the next record() aims again. Both fields
    // never decrease and add up to the total, as with record(). Going on from
    // the last record() rather than aiming from the split reading as record()
    // does takes 9 instructions out of an event (43.7 to 38.2 ns a scope, one
    // run); the two differ only after a record() that held a field back.
    // `total` is less than 2^32 units (7 minutes) past that record()'s, so
    // the product fits in 64 bits; a total below it is taken as it.
    __attribute__((always_inline)) platform::ThreadTimes recordWithoutReading(std::uint64_t total) {
        if (total < readTotal_) total = readTotal_;
        const std::uint64_t kernel = readKernel_ + (((total - readTotal_) * kernelShareQ32_) >> 32);
        recorded_.kernel = kernel;
        recorded_.user = total - kernel;
        return recorded_;
    }

    // Back to the state of a thread that has recorded nothing.
    void reset() { *this = CpuTimeSplitter{}; }

private:
    std::uint64_t recordedTotal() const { return recorded_.user + recorded_.kernel; }

    platform::ThreadTimes recorded_{};  // the last event's fields
    platform::ThreadTimes split_{};     // the last split reading
    std::uint64_t splitTakenAt_ = 0;    // the recorded total at that reading
    double kernelShare_ = 0.0;          // kernel part of the kernel's last increase, 0..1
    std::uint64_t kernelShareQ32_ = 0;  // the same, times 2^32
    bool hasSplit_ = false;
    std::uint64_t readTotal_ = 0;       // the last record()'s total
    std::uint64_t readKernel_ = 0;      // and its kernel field
};

// The calling thread's CPU times for an event, in 100 ns units: the CPU clock
// read now, split by a per-thread CpuTimeSplitter that is given a getrusage
// reading when it wants one. No allocation, one system call per event (two
// about once per ms of the thread's CPU time). `totalNs`, when given, gets the
// clock's total in nanoseconds (0 when the clock cannot be read).
platform::ThreadTimes readThreadCpuTimes(std::uint64_t* totalNs = nullptr);

namespace detail {
// The calling thread's splitter. Constant-initialised and initial-exec, so
// reaching it is a single TLS access, also in the shared object.
__attribute__((tls_model("initial-exec"))) inline thread_local CpuTimeSplitter threadSplitter;
}  // namespace detail

// The times for an event whose total (100 ns units) the caller knows without a
// read, split by the same per-thread splitter as the reads.
inline __attribute__((always_inline)) platform::ThreadTimes recordThreadCpuTotalInline(std::uint64_t total) {
    return detail::threadSplitter.recordWithoutReading(total);
}

// Forgets the calling thread's state; the child of fork calls it for its one
// thread, which starts with no CPU time of its own.
void forgetThreadCpuTimes();

}  // namespace posix
}  // namespace Quindral

#endif

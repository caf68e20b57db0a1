// The thread CPU clock and the kernel's user/kernel split, combined per event.
#include "ThreadCpuTimes.h"

#include <sys/resource.h>
#include <time.h>

namespace Quindral {
namespace posix {

platform::ThreadTimes CpuTimeSplitter::record(std::uint64_t total, const platform::ThreadTimes* split) {
    if (total < recordedTotal()) total = recordedTotal();
    if (split != nullptr) {
        // What the kernel accounted since its previous reading (in all, at the
        // first), field by field; its fields never go back, but a field that
        // did would count as no increase.
        const std::uint64_t kernelIncrease = split->kernel > split_.kernel ? split->kernel - split_.kernel : 0;
        const std::uint64_t userIncrease = split->user > split_.user ? split->user - split_.user : 0;
        if (kernelIncrease + userIncrease > 0) {
            kernelShare_ = static_cast<double>(kernelIncrease) / static_cast<double>(kernelIncrease + userIncrease);
            kernelShareQ32_ = static_cast<std::uint64_t>(kernelShare_ * 4294967296.0);
        }
        split_ = *split;
        splitTakenAt_ = total;
        hasSplit_ = true;
    }
    // The reading's kernel time, plus the kernel's share of the CPU time it had
    // not accounted yet (negative when a tick between the two reads put the
    // reading ahead of the total).
    const double unaccounted = static_cast<double>(total) - static_cast<double>(split_.user + split_.kernel);
    const double kernelAim = static_cast<double>(split_.kernel) + kernelShare_ * unaccounted;
    // Neither field may go back: kernel in [last kernel, total - last user],
    // a range that is never empty because total >= last kernel + last user.
    const std::uint64_t lowest = recorded_.kernel;
    const std::uint64_t highest = total - recorded_.user;
    std::uint64_t kernel = lowest;
    if (kernelAim >= static_cast<double>(highest)) {
        kernel = highest;
    } else if (kernelAim > static_cast<double>(lowest)) {
        kernel = static_cast<std::uint64_t>(kernelAim);
    }
    recorded_.kernel = kernel;
    recorded_.user = total - kernel;
    readTotal_ = total;
    readKernel_ = kernel;
    return recorded_;
}

namespace {

using detail::threadSplitter;

std::uint64_t microsecondsToUnits(const timeval& value) {
    return (static_cast<std::uint64_t>(value.tv_sec) * 1000000 + static_cast<std::uint64_t>(value.tv_usec)) * 10;
}

bool readKernelSplit(platform::ThreadTimes& split) {
    rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return false;
    split.kernel = microsecondsToUnits(usage.ru_stime);
    split.user = microsecondsToUnits(usage.ru_utime);
    return true;
}

}  // namespace

platform::ThreadTimes readThreadCpuTimes(std::uint64_t* totalNs) {
    // The split first, so that it accounts no more than the total read after it.
    platform::ThreadTimes split;
    bool haveSplit = threadSplitter.wantsSplitReading() && readKernelSplit(split);
    std::uint64_t total = 0;
    if (totalNs != nullptr) *totalNs = 0;
    timespec now;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) == 0) {
        const std::uint64_t nanoseconds =
            static_cast<std::uint64_t>(now.tv_sec) * 1000000000 + static_cast<std::uint64_t>(now.tv_nsec);
        if (totalNs != nullptr) *totalNs = nanoseconds;
        total = nanoseconds / 100;
    } else {
        // Without the clock the kernel's accounting is all there is.
        if (!haveSplit) haveSplit = readKernelSplit(split);
        if (haveSplit) total = split.user + split.kernel;
    }
    return threadSplitter.record(total, haveSplit ? &split : nullptr);
}

void forgetThreadCpuTimes() { threadSplitter.reset(); }

}  // namespace posix
}  // namespace Quindral

// Capturing an event: thread-local reads, then the counter.
#include "TraceEvent.h"

#include "NameRegistry.h"
#include "PerformanceCounter.h"

namespace {

FileTime toFileTime(std::uint64_t value) {
    return FileTime{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

}  // namespace

ThreadSample ThreadSample::ofCallingThread(const char* name) {
    // Every event is timed against the process-wide manager, whichever records
    // it. The manager comes first: should this call make it, the event is not
    // timed before its begin tick.
    const std::int64_t beginTick = TraceManager::getInstance().getBeginTick();
    ThreadSample sample{Quindral::platform::currentThreadId(),
                        Quindral::NameRegistry::instance().idFor(name),
                        Quindral::platform::currentThreadTimes(), 0, 0};
    // The counter last, as close to the lock as it can be.
    sample.counter = readPerformanceCounter();
    sample.time = ticksToMicroseconds(sample.counter - beginTick);
    return sample;
}

TraceEvent::TraceEvent()
    : time(0), threadId(0xFFFFFFFFu), name(0), type(-1), kernelTime{0, 0}, userTime{0, 0} {}

TraceEvent::TraceEvent(const char* scopeName, TraceEventTypes eventType)
    : TraceEvent(ThreadSample::ofCallingThread(scopeName), eventType) {}

TraceEvent::TraceEvent(const ThreadSample& sample, TraceEventTypes eventType)
    : time(sample.time),
      threadId(sample.threadId),
      name(sample.nameId),
      type(eventType),
      kernelTime(toFileTime(sample.times.kernel)),
      userTime(toFileTime(sample.times.user)) {}

// TraceEvent: the 32-byte record of one scope entry or exit, written unchanged
// into the trace stream.
#ifndef QUINDRAL_COLLECT_TRACEEVENT_H
#define QUINDRAL_COLLECT_TRACEEVENT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Clock.h"
#include "quindral/TraceManager.h"

// A 64-bit time as two little-endian 32-bit halves, low first.
struct FileTime {
    std::uint32_t low;
    std::uint32_t high;
};

// The type of a loss marker: `time` is the first lost event's time, `name` is
// 0, kernelTime's low half is the last lost event's time (as a uint32 of the
// same clock) and its high half 0, and userTime is the number of events lost.
constexpr std::int32_t kLossMarkerType = 3;

struct TraceEvent {
    // Microseconds since the process-wide manager's begin tick (wrapping: see
    // ticksToMicroseconds).
    std::int32_t time;
    std::uint32_t threadId;
    // Name id of the scope's name (see NameRegistry); 0 for a null name.
    std::uint32_t name;
    // TraceEventTypes, or kLossMarkerType.
    std::int32_t type;
    // The thread's CPU time so far, in 100 ns units.
    FileTime kernelTime;
    FileTime userTime;

    // The fill value of a buffer's slots; the CPU times are zero (default
    // records never reach the stream).
    TraceEvent();
    // An event from its fields, read by the manager's recording path (the one
    // place that takes events). Inline: it builds one per event.
    TraceEvent(std::int32_t eventTime, std::uint32_t eventThreadId, std::uint32_t nameId, TraceEventTypes eventType,
               const Quindral::platform::ThreadTimes& times)
        : time(eventTime),
          threadId(eventThreadId),
          name(nameId),
          type(eventType),
          kernelTime{static_cast<std::uint32_t>(times.kernel), static_cast<std::uint32_t>(times.kernel >> 32)},
          userTime{static_cast<std::uint32_t>(times.user), static_cast<std::uint32_t>(times.user >> 32)} {}

    // The same, written straight into `slot`: on a little-endian machine the
    // two halves are the 64-bit value's own bytes, two plain 8-byte stores
    // where building the event whole took a dozen shuffles.
    static void store(TraceEvent& slot, std::int32_t eventTime, std::uint32_t eventThreadId, std::uint32_t nameId,
                      TraceEventTypes eventType, const Quindral::platform::ThreadTimes& times) {
        if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            slot.time = eventTime;
            slot.threadId = eventThreadId;
            slot.name = nameId;
            slot.type = eventType;
            // From registers: copied whole, `times` went through the stack
            // into one 16-byte reload, which stalls on the two 8-byte stores
            // before it (the empty asm keeps each value in a register; 21.6
            // to 18.0 ns a scope with the reads stubbed).
            std::uint64_t kernel = times.kernel;
            std::uint64_t user = times.user;
            __asm__("" : "+r"(kernel), "+r"(user));
            std::memcpy(&slot.kernelTime, &kernel, sizeof(kernel));
            std::memcpy(&slot.userTime, &user, sizeof(user));
        } else {
            slot = TraceEvent(eventTime, eventThreadId, nameId, eventType, times);
        }
    }
};

static_assert(sizeof(TraceEvent) == 32, "a trace event is 32 bytes");
static_assert(std::is_trivially_copyable<TraceEvent>::value && std::is_trivially_destructible<TraceEvent>::value,
              "buffers keep events in raw memory");
static_assert(offsetof(TraceEvent, time) == 0, "time at 0");
static_assert(offsetof(TraceEvent, threadId) == 4, "threadId at 4");
static_assert(offsetof(TraceEvent, name) == 8, "name at 8");
static_assert(offsetof(TraceEvent, type) == 12, "type at 12");
static_assert(offsetof(TraceEvent, kernelTime) == 16, "kernelTime at 16");
static_assert(offsetof(TraceEvent, userTime) == 24, "userTime at 24");

#endif

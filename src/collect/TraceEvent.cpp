// The fill value of a buffer's slots.
#include "TraceEvent.h"

TraceEvent::TraceEvent()
    : time(0), threadId(0xFFFFFFFFu), name(0), type(-1), kernelTime{0, 0}, userTime{0, 0} {}

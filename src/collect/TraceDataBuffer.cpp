#include "TraceDataBuffer.h"

// TraceEvent is trivially copyable and destructible: the raw memory holds one
// as soon as a slot is assigned.
TraceDataBuffer::TraceDataBuffer(std::uint32_t capacity)
    : slots_(static_cast<TraceEvent*>(::operator new(std::size_t{capacity} * sizeof(TraceEvent)))),
      capacity_(capacity) {}

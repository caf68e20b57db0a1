#include "TraceDataBuffer.h"

TraceDataBuffer::TraceDataBuffer(std::uint32_t capacity) : events_(capacity), capacity_(capacity) {}

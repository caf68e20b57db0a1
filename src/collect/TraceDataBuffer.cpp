#include "TraceDataBuffer.h"

TraceDataBuffer::TraceDataBuffer() : events_(kTraceBufferCapacity) {}

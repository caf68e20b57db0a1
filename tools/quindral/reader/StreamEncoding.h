#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reader/Event.h"

namespace quindral::reader {

// Appends stream records the way the tracing library writes them. Used to
// build traces for tests, benchmarks and fuzzing seeds.
void appendNameRecord(std::string& stream, uint32_t id, std::string_view text);
void appendBufferRecord(std::string& stream, const Event* events, std::size_t count);
inline void appendBufferRecord(std::string& stream, const std::vector<Event>& events) {
    appendBufferRecord(stream, events.data(), events.size());
}
void appendLe32(std::string& stream, uint32_t v);

}  // namespace quindral::reader

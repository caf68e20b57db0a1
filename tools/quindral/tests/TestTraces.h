/*
 * Shorthand for tests that need trace events or a whole encoded stream. The event helpers return
 * plain values, and the builder appends to one string, in the order of the calls.
 */
#pragma once

#include <string>
#include <vector>

#include "reader/Event.h"
#include "reader/StreamEncoding.h"

namespace quindral::reader::test {

inline Event ev(int32_t time, uint32_t tid, uint32_t name, int32_t type, uint64_t user = 0, uint64_t kernel = 0) {
    // Event holds kernel time before user time, the reverse of the parameters, so these two change
    // places.
    return Event{time, tid, name, type, kernel, user};
}
inline Event enter(int32_t time, uint32_t tid, uint32_t name, uint64_t user = 0, uint64_t kernel = 0) {
    return ev(time, tid, name, kEnter, user, kernel);
}
inline Event leave(int32_t time, uint32_t tid, uint32_t name, uint64_t user = 0, uint64_t kernel = 0) {
    return ev(time, tid, name, kExit, user, kernel);
}

// Builds a stream record by record.
struct StreamBuilder {
    std::string bytes;
    StreamBuilder& name(uint32_t id, std::string_view text) {
        appendNameRecord(bytes, id, text);
        return *this;
    }
    StreamBuilder& buffer(const std::vector<Event>& events) {
        appendBufferRecord(bytes, events);
        return *this;
    }
    // Adds no record around the bytes, so a test can put malformed input at any point.
    StreamBuilder& raw(std::string_view b) {
        bytes += b;
        return *this;
    }
};

}  // namespace quindral::reader::test

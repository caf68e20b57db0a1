#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quindral::reader {

// One scope event as it travels in a buffer record: 32 bytes, little-endian,
// fields in this order with no padding. The two CPU times are FILETIME-like
// (low 32 bits first), so on a little-endian host the record bytes are exactly
// this struct's object representation.
struct Event {
    int32_t time;         // µs since the trace manager's begin tick; wraps (see ScopeTracker)
    uint32_t threadId;
    uint32_t nameId;      // identity of the scope name; 0 is a null name
    int32_t type;         // kEnter, kExit, or any other value stored unchanged
    uint64_t kernelTime;  // thread's cumulative kernel CPU time, 100 ns units
    uint64_t userTime;    // thread's cumulative user CPU time, 100 ns units
};

constexpr int32_t kEnter = 0;
constexpr int32_t kExit = 1;
// The thread's name: the event's name id is a name record holding the text.
// It names the thread of its buffer record from then on.
constexpr int32_t kThreadName = 2;
constexpr std::size_t kEventSize = 32;

static_assert(sizeof(Event) == kEventSize, "Event must match the 32-byte wire record");
static_assert(offsetof(Event, time) == 0 && offsetof(Event, threadId) == 4 &&
                  offsetof(Event, nameId) == 8 && offsetof(Event, type) == 12 &&
                  offsetof(Event, kernelTime) == 16 && offsetof(Event, userTime) == 24,
              "Event field offsets must match the wire record");

namespace detail {
inline uint32_t loadLe32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void storeLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
}  // namespace detail

// Copies `count` wire records into `out`. On little-endian hosts this is one
// memcpy; elsewhere each field is assembled from its bytes.
inline void decodeEvents(const unsigned char* src, std::size_t count, Event* out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, src, count * kEventSize);
#else
    using detail::loadLe32;
    for (std::size_t i = 0; i < count; ++i, src += kEventSize) {
        out[i].time = static_cast<int32_t>(loadLe32(src));
        out[i].threadId = loadLe32(src + 4);
        out[i].nameId = loadLe32(src + 8);
        out[i].type = static_cast<int32_t>(loadLe32(src + 12));
        out[i].kernelTime = uint64_t(loadLe32(src + 16)) | uint64_t(loadLe32(src + 20)) << 32;
        out[i].userTime = uint64_t(loadLe32(src + 24)) | uint64_t(loadLe32(src + 28)) << 32;
    }
#endif
}

// The inverse of decodeEvents for one record; used to build streams.
inline void encodeEvent(const Event& e, unsigned char* dst) {
    using detail::storeLe32;
    storeLe32(dst, static_cast<uint32_t>(e.time));
    storeLe32(dst + 4, e.threadId);
    storeLe32(dst + 8, e.nameId);
    storeLe32(dst + 12, static_cast<uint32_t>(e.type));
    storeLe32(dst + 16, static_cast<uint32_t>(e.kernelTime));
    storeLe32(dst + 20, static_cast<uint32_t>(e.kernelTime >> 32));
    storeLe32(dst + 24, static_cast<uint32_t>(e.userTime));
    storeLe32(dst + 28, static_cast<uint32_t>(e.userTime >> 32));
}

}  // namespace quindral::reader

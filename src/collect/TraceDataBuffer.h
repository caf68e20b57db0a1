// TraceDataBuffer: a fixed-capacity block of events plus the names whose
// records must precede them, passed between the manager and the flush thread.
#ifndef QUINDRAL_COLLECT_TRACEDATABUFFER_H
#define QUINDRAL_COLLECT_TRACEDATABUFFER_H

#include <cstdint>
#include <vector>

#include "TraceEvent.h"

// Events per buffer: 327,680 bytes of records.
constexpr std::uint32_t kTraceBufferCapacity = 10240;
// Events in the smaller buffers a recording lane starts with: a thread that
// records a few events holds 16 KiB, not 320 KiB.
constexpr std::uint32_t kTraceBufferStartCapacity = 512;

// Belongs to one party at a time: the manager (current or pooled) or the
// flusher (from hand-over to return). It holds no lock; ownership orders access.
// Buffers are recycled for the life of the process and never freed.
class TraceDataBuffer {
public:
    // A buffer of `capacity` slots (kTraceBufferCapacity by default).
    explicit TraceDataBuffer(std::uint32_t capacity = kTraceBufferCapacity);

    TraceDataBuffer(const TraceDataBuffer&) = delete;
    TraceDataBuffer& operator=(const TraceDataBuffer&) = delete;

    // Stores a copy as the next record; beyond the capacity it appends (a
    // fallback: a full buffer is normally handed over at once).
    void addEvent(const TraceEvent& event) {
        if (count_ < events_.size()) {
            events_[count_] = event;
        } else {
            events_.push_back(event);
        }
        ++count_;
    }
    // Queues a name (null allowed) for a name record ahead of this buffer's events.
    void addName(const char* name) { names_.push_back(name); }
    bool isFull() const { return count_ >= capacity_; }
    std::uint32_t capacity() const { return capacity_; }
    // Forgets the events; keeps the slots (no allocation on reuse) and the names,
    // which the writer empties itself.
    void clear() { count_ = 0; }
    std::uint32_t getCount() const { return count_; }
    std::uint32_t getDataSize() const { return count_ * static_cast<std::uint32_t>(sizeof(TraceEvent)); }
    const TraceEvent* getData() const { return events_.data(); }
    std::vector<const char*>& getNames() { return names_; }
    // Number of event slots; at least the capacity.
    std::size_t slotCount() const { return events_.size(); }
    // The slots themselves, for a writer that keeps its own count of the events
    // it put there and hands it over with setCount.
    TraceEvent* slots() { return events_.data(); }
    void setCount(std::uint32_t count) { count_ = count; }

private:
    std::vector<TraceEvent> events_;
    std::vector<const char*> names_;
    std::uint32_t count_ = 0;
    std::uint32_t capacity_;
};

#endif

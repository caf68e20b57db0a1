// TraceDataBuffer: a fixed-capacity block of events plus the names whose
// records must precede them, passed between the manager and the flush thread.
#ifndef QUINDRAL_COLLECT_TRACEDATABUFFER_H
#define QUINDRAL_COLLECT_TRACEDATABUFFER_H

#include <cstdint>
#include <memory>
#include <new>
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
//
// The slots are raw memory: a slot is written before it is read, so making a
// buffer touches none of its 320 KiB (value-initialising them under the pool
// lock was 30 % of the recording threads' time with 8 threads into a file).
// The events handed over are the slots [first, count).
class TraceDataBuffer {
public:
    // A buffer of `capacity` slots (kTraceBufferCapacity by default).
    explicit TraceDataBuffer(std::uint32_t capacity = kTraceBufferCapacity);

    TraceDataBuffer(const TraceDataBuffer&) = delete;
    TraceDataBuffer& operator=(const TraceDataBuffer&) = delete;

    // Stores a copy as the next record; false (nothing stored) when full.
    bool addEvent(const TraceEvent& event) {
        if (count_ >= capacity_) return false;
        slots_.get()[count_++] = event;
        return true;
    }
    // Queues a name (null allowed) for a name record ahead of this buffer's events.
    void addName(const char* name) { names_.push_back(name); }
    bool isFull() const { return count_ >= capacity_; }
    std::uint32_t capacity() const { return capacity_; }
    // Memory the slots take, in bytes.
    std::uint64_t slotBytes() const { return std::uint64_t{capacity_} * sizeof(TraceEvent); }
    // Forgets the events; keeps the slots (no allocation on reuse) and the names,
    // which the writer empties itself.
    void clear() {
        first_ = 0;
        count_ = 0;
    }
    // Events handed over: count - first.
    std::uint32_t getCount() const { return count_ - first_; }
    std::uint32_t getDataSize() const { return getCount() * static_cast<std::uint32_t>(sizeof(TraceEvent)); }
    const TraceEvent* getData() const { return slots_.get() + first_; }
    std::vector<const char*>& getNames() { return names_; }
    // The slots themselves, for a writer that keeps its own count of the events
    // it put there and hands them over with setRange.
    TraceEvent* slots() { return slots_.get(); }
    // The events to hand over are the slots [first, end); first <= end <= capacity.
    void setRange(std::uint32_t first, std::uint32_t end) {
        first_ = first;
        count_ = end;
    }

private:
    struct RawDelete {
        void operator()(TraceEvent* slots) const { ::operator delete(static_cast<void*>(slots)); }
    };
    std::unique_ptr<TraceEvent, RawDelete> slots_;
    std::vector<const char*> names_;
    std::uint32_t first_ = 0;
    std::uint32_t count_ = 0;
    std::uint32_t capacity_;
};

#endif

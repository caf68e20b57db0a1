#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reader/Event.h"

namespace quindral::reader {

// Receives what the decoder finds, in stream order. Calls are per record or
// per batch of events, never per event, so a virtual interface costs nothing
// measurable here.
class DecodeSink {
public:
    virtual ~DecodeSink() = default;
    // A complete name record. `text` excludes the terminating zero byte and
    // may contain any bytes; it is only valid during the call.
    virtual void onName(uint64_t offset, uint32_t id, std::string_view text) = 0;
    // The header of a buffer record; its events follow in onEvents calls.
    virtual void onBufferRecord(uint64_t offset, uint32_t byteCount) { (void)offset, (void)byteCount; }
    // `count` complete events whose wire records start at `firstOffset`,
    // consecutive 32 bytes apart. Events of one buffer record may arrive in
    // several batches.
    virtual void onEvents(const Event* events, std::size_t count, uint64_t firstOffset) = 0;
};

struct DecodeError {
    uint64_t offset = 0;  // byte offset in the stream where the fault lies
    std::string what;     // one line, no offset prefix
    std::string describe() const;  // "offset N: what"
};

// Incremental decoder of the trace stream: name records ('n', u32 id,
// u32 length incl. the terminating zero, text) and buffer records ('b',
// u32 byte count, events). Bytes may be fed in pieces of any size; memory
// held is one partial event and the text of one name record, which grows only
// as its bytes arrive and may hold at most kMaxNameLength bytes.
//
// The first fault stops decoding for good: everything before it has been
// delivered to the sink, nothing after it is. A buffer record that the stream
// cuts short still delivers its complete events before finish() reports it.
class StreamDecoder {
public:
    explicit StreamDecoder(DecodeSink& sink) : sink_(sink) {}

    // Longest name record text, terminating zero included. The library writes
    // names of a megabyte and more; a longer declared length is taken as
    // damage rather than held in memory.
    static constexpr uint32_t kMaxNameLength = 16u << 20;

    // Returns false once the stream is known to be bad.
    bool feed(const void* data, std::size_t size);
    // End of input: reports a record left incomplete. Returns !failed().
    bool finish();

    bool failed() const { return error_.has_value(); }
    // Whether the bytes so far end with a complete record (or none at all).
    bool atRecordBoundary() const { return state_ == State::Tag; }
    const std::optional<DecodeError>& error() const { return error_; }
    uint64_t bytesConsumed() const { return offset_; }
    uint64_t nameRecords() const { return nameRecords_; }
    uint64_t bufferRecords() const { return bufferRecords_; }
    uint64_t events() const { return events_; }

private:
    enum class State { Tag, NameHeader, NameText, BufferHeader, Events };
    static constexpr std::size_t kBatch = 512;

    void fail(uint64_t offset, std::string what);
    const unsigned char* consumeEvents(const unsigned char* p, const unsigned char* end);

    DecodeSink& sink_;
    State state_ = State::Tag;
    uint64_t offset_ = 0;        // stream offset of the next byte to consume
    uint64_t recordStart_ = 0;   // stream offset of the current record's tag
    unsigned char header_[8];    // id+length or count, gathered across feeds
    std::size_t headerHave_ = 0;
    uint32_t nameId_ = 0;
    uint32_t nameLength_ = 0;
    std::string nameText_;
    uint32_t remaining_ = 0;     // event bytes still expected in the current buffer record
    unsigned char partial_[kEventSize];
    std::size_t partialHave_ = 0;
    Event batch_[kBatch];
    std::optional<DecodeError> error_;
    uint64_t nameRecords_ = 0;
    uint64_t bufferRecords_ = 0;
    uint64_t events_ = 0;
};

}  // namespace quindral::reader

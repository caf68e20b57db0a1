/*
 * Decodes the trace stream as a state machine that can stop and resume at any byte. feed() reads a
 * tag, gathers the header, then either collects a name's text or hands event bytes to
 * consumeEvents(), and goes back to the tag state when the record is complete. Results reach the
 * sink as they are completed, and offset_ moves with the bytes taken, so events and errors carry
 * stream positions. The first fault is kept in error_, after which feed() and finish() return
 * false. finish() belongs after the last feed(), as only it can tell a record cut short from one
 * still arriving.
 */
#include "reader/StreamDecoder.h"

#include <algorithm>

#include <fmt/format.h>

namespace quindral::reader {

namespace {
constexpr unsigned char kNameTag = 'n';
constexpr unsigned char kBufferTag = 'b';
constexpr std::size_t kNameHeaderSize = 8;    // id, length
constexpr std::size_t kBufferHeaderSize = 4;  // byte count

// The character is shown only for printable ASCII: 0x78 gives "0x78 ('x')", while 0x0a gives just
// "0x0a".
std::string describeTag(unsigned char tag) {
    if (tag >= 0x20 && tag < 0x7f) return fmt::format("0x{:02x} ('{}')", tag, char(tag));
    return fmt::format("0x{:02x}", tag);
}
}  // namespace

std::string DecodeError::describe() const { return fmt::format("offset {}: {}", offset, what); }

void StreamDecoder::fail(uint64_t offset, std::string what) {
    error_ = DecodeError{offset, std::move(what)};
}

// An empty piece changes nothing and returns true unless an error is already set.
bool StreamDecoder::feed(const void* data, std::size_t size) {
    if (error_) return false;
    auto p = static_cast<const unsigned char*>(data);
    const unsigned char* const end = p + size;
    while (p < end) {
        switch (state_) {
        case State::Tag: {
            // offset_ has not yet moved past the tag, so this is the position reported for the
            // whole record.
            recordStart_ = offset_;
            const unsigned char tag = *p++;
            ++offset_;
            headerHave_ = 0;
            if (tag == kNameTag) {
                state_ = State::NameHeader;
            } else if (tag == kBufferTag) {
                state_ = State::BufferHeader;
            } else {
                fail(recordStart_, fmt::format("unknown record tag {}", describeTag(tag)));
                return false;
            }
            break;
        }
        case State::NameHeader:
        case State::BufferHeader: {
            // Bytes this header still lacks. If a piece ends after 3 bytes of a name header, take
            // is 3 and the state stays as it is; the next piece is then asked for the other 5.
            const std::size_t need =
                (state_ == State::NameHeader ? kNameHeaderSize : kBufferHeaderSize) - headerHave_;
            const std::size_t take = std::min<std::size_t>(need, std::size_t(end - p));
            std::memcpy(header_ + headerHave_, p, take);
            headerHave_ += take;
            p += take;
            offset_ += take;
            if (take < need) break;
            if (state_ == State::NameHeader) {
                nameId_ = detail::loadLe32(header_);
                nameLength_ = detail::loadLe32(header_ + 4);
                // NameText must expect at least one byte, because it calls back() on the finished
                // text.
                if (nameLength_ == 0) {
                    fail(recordStart_, fmt::format("name record for id 0x{:08x} has length 0 "
                                                   "(the length counts the terminating zero byte)",
                                                   nameId_));
                    return false;
                }
                if (nameLength_ > kMaxNameLength) {
                    fail(recordStart_, fmt::format("name record for id 0x{:08x} declares {} bytes of text, more "
                                                   "than the {} MiB a name may have",
                                                   nameId_, nameLength_, kMaxNameLength >> 20));
                    return false;
                }
                // A long name's buffer is not kept for the short ones after it.
                if (nameText_.capacity() > (std::size_t(1) << 20)) std::string().swap(nameText_);
                nameText_.clear();
                state_ = State::NameText;
            } else {
                remaining_ = detail::loadLe32(header_);
                // consumeEvents() subtracts whole events from remaining_, so only a multiple of
                // kEventSize can reach exactly 0 and end the record.
                if (remaining_ % kEventSize != 0) {
                    fail(recordStart_, fmt::format("buffer record byte count {} is not a multiple of {}",
                                                   remaining_, kEventSize));
                    return false;
                }
                ++bufferRecords_;
                sink_.onBufferRecord(recordStart_, remaining_);
                partialHave_ = 0;
                // An empty record is complete here. In state Events, finish() would report it as
                // cut short if the stream ended now.
                state_ = remaining_ == 0 ? State::Tag : State::Events;
            }
            break;
        }
        case State::NameText: {
            // The text grows only as bytes arrive, so a bogus huge length in a
            // short stream costs nothing before finish() reports it.
            const std::size_t need = nameLength_ - nameText_.size();
            const std::size_t take = std::min<std::size_t>(need, std::size_t(end - p));
            nameText_.append(reinterpret_cast<const char*>(p), take);
            p += take;
            offset_ += take;
            if (take < need) break;
            if (nameText_.back() != '\0') {
                // offset_ is already past the text, so the fault lies at its last byte, one back.
                fail(offset_ - 1, fmt::format("name record for id 0x{:08x} at offset {} does not end "
                                              "with a zero byte",
                                              nameId_, recordStart_));
                return false;
            }
            ++nameRecords_;
            // The view points into nameText_, which the next name record clears or replaces.
            sink_.onName(recordStart_, nameId_,
                         std::string_view(nameText_.data(), nameText_.size() - 1));
            state_ = State::Tag;
            break;
        }
        case State::Events:
            p = consumeEvents(p, end);
            break;
        }
    }
    return true;
}

// Takes event bytes of the current buffer record and returns the first byte not taken, which is
// the next record's tag if this record ends inside the piece. Counters and offset_ are updated
// before each sink call.
const unsigned char* StreamDecoder::consumeEvents(const unsigned char* p, const unsigned char* end) {
    // Complete an event split across feeds first.
    if (partialHave_ != 0) {
        const std::size_t take = std::min<std::size_t>(kEventSize - partialHave_, std::size_t(end - p));
        std::memcpy(partial_ + partialHave_, p, take);
        partialHave_ += take;
        p += take;
        offset_ += take;
        if (partialHave_ < kEventSize) return p;
        decodeEvents(partial_, 1, batch_);
        partialHave_ = 0;
        remaining_ -= kEventSize;
        ++events_;
        // The event may have begun in an earlier piece, so its start is worked out backwards from
        // offset_, now just past its last byte.
        sink_.onEvents(batch_, 1, offset_ - kEventSize);
    }
    // The cap by remaining_ keeps a following record's bytes from being read as events. With 96
    // bytes remaining and 70 in the piece, whole is 2 and the last 6 bytes become the tail.
    std::size_t whole = std::min<std::size_t>(remaining_, std::size_t(end - p)) / kEventSize;
    while (whole != 0) {
        const std::size_t n = std::min(whole, kBatch);
        decodeEvents(p, n, batch_);
        const uint64_t first = offset_;
        p += n * kEventSize;
        offset_ += n * kEventSize;
        remaining_ -= static_cast<uint32_t>(n * kEventSize);
        events_ += n;
        whole -= n;
        sink_.onEvents(batch_, n, first);
    }
    if (remaining_ == 0) {
        state_ = State::Tag;
        return p;
    }
    // Fewer than 32 bytes of this record are left in the piece: keep them.
    const std::size_t tail = std::size_t(end - p);
    if (tail != 0 && tail < kEventSize) {
        std::memcpy(partial_, p, tail);
        partialHave_ = tail;
        offset_ += tail;
        p = end;
    }
    return p;
}

bool StreamDecoder::finish() {
    if (error_) return false;
    switch (state_) {
    case State::Tag:
        return true;
    case State::NameHeader:
        // The added 1 on both sides counts the tag byte, which is not part of headerHave_.
        fail(recordStart_, fmt::format("stream ends inside the header of a name record ({} of {} bytes)",
                                       1 + headerHave_, 1 + kNameHeaderSize));
        break;
    case State::BufferHeader:
        fail(recordStart_, fmt::format("stream ends inside the header of a buffer record ({} of {} bytes)",
                                       1 + headerHave_, 1 + kBufferHeaderSize));
        break;
    case State::NameText:
        fail(recordStart_, fmt::format("name record for id 0x{:08x} declares {} bytes of text but the "
                                       "stream ends after {}",
                                       nameId_, nameLength_, nameText_.size()));
        break;
    case State::Events: {
        // header_ still holds this record's byte count, since it is not written again until the
        // next header.
        const uint32_t declared = detail::loadLe32(header_);
        // remaining_ drops only by whole events, so the partial bytes are added. With 96 declared
        // and 40 received, remaining_ is 64 and partialHave_ is 8: 40 bytes present, 1 complete
        // event.
        const uint64_t present = declared - remaining_ + partialHave_;
        fail(recordStart_, fmt::format("buffer record declares {} bytes of events but the stream ends "
                                       "after {} (kept {} complete events)",
                                       declared, present, (declared - remaining_) / kEventSize));
        break;
    }
    }
    return false;
}

}  // namespace quindral::reader

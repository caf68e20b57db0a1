#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "reader/ScopeTracker.h"
#include "reader/StreamDecoder.h"

namespace quindral::reader {

// Feeds decoded records to a ScopeTracker and its consumer.
template <class Consumer>
class TrackingSink final : public DecodeSink {
public:
    TrackingSink(ScopeTracker& tracker, Consumer& consumer) : tracker_(tracker), consumer_(consumer) {}
    void onName(uint64_t, uint32_t id, std::string_view text) override { tracker_.defineName(id, text); }
    void onEvents(const Event* events, std::size_t count, uint64_t) override {
        tracker_.process(events, count, consumer_);
    }

private:
    ScopeTracker& tracker_;
    Consumer& consumer_;
};

// Reads a file in large pieces into the decoder, then finishes it. Returns
// an empty string, or the reason the file could not be read (the decoder then
// holds what came before).
std::string decodeFile(const std::string& path, StreamDecoder& decoder);

// Why a file whose first bytes are `head` (up to kTraceHeadBytes) is not a
// trace at all, with a hint for what it seems to be (an export's JSON, an FXT
// file, a trace's side file); empty when it may be one. Only the start is
// judged: damage further on is the decoder's to report.
constexpr std::size_t kTraceHeadBytes = 64;
std::string notATrace(std::string_view head, const std::string& path);

// What stats and exports report about a whole trace besides its scopes.
struct TraceSummary {
    uint64_t bytes = 0;
    uint64_t nameRecords = 0;
    uint64_t bufferRecords = 0;
    uint64_t events = 0;
    uint64_t threads = 0;
    uint64_t distinctNames = 0;         // name slots defined by a record
    uint64_t idsUsedBeforeDefinition = 0;
    uint64_t repeatedDefinitions = 0;
    uint64_t conflictingDefinitions = 0;
    uint64_t strayExits = 0;
    uint64_t missingExits = 0;
    uint64_t openAtEnd = 0;
    uint64_t otherTypes = 0;
    uint64_t timeWraps = 0;
    uint64_t backwardSteps = 0;
    uint64_t timeBackwards = 0;         // events clamped to their thread's previous time
    int64_t minTime = 0, maxTime = 0;  // µs, unwrapped
    std::string error;                 // decode or read error, one line; empty if none

    uint64_t unbalanced() const { return strayExits + missingExits + openAtEnd; }
    bool empty() const { return bytes == 0 && error.empty(); }
};

TraceSummary summarize(const StreamDecoder& decoder, const ScopeTracker& tracker,
                       const std::string& readError);

}  // namespace quindral::reader

namespace quindral::reader {

// Decodes a whole trace file through `tracker` into `consumer`, closes what
// is still open, and sums it up.
template <class Consumer>
TraceSummary analyzeFile(const std::string& path, ScopeTracker& tracker, Consumer& consumer) {
    TrackingSink<Consumer> sink(tracker, consumer);
    StreamDecoder decoder(sink);
    const std::string readError = decodeFile(path, decoder);
    tracker.finish(consumer);
    return summarize(decoder, tracker, readError);
}

// The same for a trace in memory, fed in pieces of `chunk` bytes.
template <class Consumer>
TraceSummary analyzeBytes(std::string_view bytes, ScopeTracker& tracker, Consumer& consumer,
                          std::size_t chunk = std::size_t(1) << 20) {
    TrackingSink<Consumer> sink(tracker, consumer);
    StreamDecoder decoder(sink);
    if (chunk == 0) chunk = 1;
    bool ok = true;
    for (std::size_t at = 0; ok && at < bytes.size(); at += chunk)
        ok = decoder.feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
    if (ok) decoder.finish();
    tracker.finish(consumer);
    return summarize(decoder, tracker, std::string());
}

}  // namespace quindral::reader

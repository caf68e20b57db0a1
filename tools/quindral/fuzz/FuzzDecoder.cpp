// libFuzzer target: the decoder and everything downstream of it must take
// any bytes without crashing, reading out of bounds or hanging, decode the
// same way however the input is split, and write valid UTF-8 exports.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "reader/Analysis.h"
#include "reader/ChromeJsonExporter.h"
#include "reader/FxtExporter.h"
#include "reader/Stats.h"
#include "reader/TraceInfo.h"
#include "reader/TextEscape.h"

namespace {

using namespace quindral::reader;

// What one decoding produced, reduced to values that can be compared between two runs. The counts
// are filled in after a failure too, so runs that fail must also agree on how far they got.
struct Outcome {
    uint64_t names = 0, events = 0, bytes = 0, eventSum = 0;
    bool failed = false;
    uint64_t errorOffset = 0;
    std::string error;
};

class SummingSink final : public DecodeSink {
public:
    explicit SummingSink(Outcome& o) : o_(o) {}
    // Names enter the sum by id and length only, not by their characters.
    void onName(uint64_t, uint32_t id, std::string_view text) override { o_.eventSum += id + text.size(); }
    void onEvents(const Event* e, std::size_t n, uint64_t first) override {
        // first + i * kEventSize gives each event an offset of its own, so the sum does not depend
        // on how events are grouped into calls. Unsigned overflow simply wraps.
        for (std::size_t i = 0; i < n; ++i) o_.eventSum += uint64_t(e[i].time) ^ e[i].nameId ^ e[i].userTime ^ (first + i * kEventSize);
    }

private:
    Outcome& o_;
};

// piece must not be 0, or the loop would never advance.
Outcome decodeInPieces(std::string_view bytes, std::size_t piece) {
    Outcome o;
    SummingSink sink(o);
    StreamDecoder decoder(sink);
    bool ok = true;
    for (std::size_t at = 0; ok && at < bytes.size(); at += piece)
        ok = decoder.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    // Called only when every feed succeeded, and before the error is read, so that an error raised
    // by finishing is captured as well.
    if (ok) decoder.finish();
    o.names = decoder.nameRecords();
    o.events = decoder.events();
    o.bytes = decoder.bytesConsumed();
    if (decoder.error()) {
        o.failed = true;
        o.errorOffset = decoder.error()->offset;
        o.error = decoder.error()->what;
    }
    return o;
}

bool validUtf8(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = utf8SequenceLength(s);
        // A length of 0 marks an invalid sequence; stopping there also keeps the loop from
        // spinning without progress.
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

void check(bool condition) {
    // Traps instead of using assert, so the check also works in builds with NDEBUG and the fuzzer
    // sees a crash.
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // data[0] is read next, so there must be at least one byte. A first byte of 70 gives pieces of
    // 1 + 70 % 64 = 7 bytes.
    if (size == 0) return 0;
    // The first byte picks how the rest is split into pieces.
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    // One more than the size feeds everything in a single call and keeps the piece above 0 when
    // the trace is empty.
    const Outcome whole = decodeInPieces(bytes, bytes.size() + 1);
    const Outcome split = decodeInPieces(bytes, piece);
    check(whole.names == split.names && whole.events == split.events && whole.eventSum == split.eventSum);
    check(whole.failed == split.failed && whole.errorOffset == split.errorOffset && whole.error == split.error);
    check(whole.error.find('\n') == std::string::npos);
    // A decoding without an error must have consumed all of its input.
    check(whole.failed || whole.bytes == bytes.size());

    {
        Output out(Output::Mode::Memory);
        ScopeTracker tracker;
        ChromeJsonExporter exporter(tracker, out, ExportOptions{1, "fuzz"});
        exporter.begin();
        // The exporter is the consumer here, so begin must come before this call and end after it,
        // with the summary it returns.
        const TraceSummary s = analyzeBytes(bytes, tracker, exporter, piece);
        exporter.end(s);
        check(validUtf8(out.contents()));
        check(s.events == whole.events);
    }
    {
        Output out(Output::Mode::Memory);
        ScopeTracker tracker;
        FxtExporter exporter(tracker, out, ExportOptions{1, "fuzz"});
        exporter.begin();
        exporter.end(analyzeBytes(bytes, tracker, exporter, piece));
        // FXT is built from 64-bit words, so a complete export is a multiple of 8 bytes long.
        check(out.contents().size() % 8 == 0);
    }
    {
        ScopeTracker tracker;
        StatsCollector stats;
        const TraceSummary s = analyzeBytes(bytes, tracker, stats, piece);
        // One collection is formatted three ways, so each format is checked against the same data.
        for (StatsFormat f : {StatsFormat::Table, StatsFormat::Csv, StatsFormat::Json})
            check(validUtf8(formatStats(f, stats.sorted(tracker.names()), tracker, s)));
    }
    {
        // The same bytes read as a trace's side file: rejected or read, never
        // a crash, and what was read writes back as valid UTF-8.
        TraceInfo info;
        // An empty result means the JSON was accepted; only then is info written back.
        if (traceInfoFromJson(bytes, info).empty()) check(validUtf8(traceInfoToJson(info)));
    }
    return 0;
}

/*
 * Judges whether a file's start can be a trace, pushes whole files through a decoder, and
 * condenses the counters of decoder and tracker into one summary. The start check uses a decoder
 * of its own with a sink that discards everything, so it leaves a later real decoding untouched.
 * For a full run, decodeFile comes first, then the tracker is finished, and summarize reads both
 * last, because it only copies what they hold at that moment.
 */
#include "reader/Analysis.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quindral::reader {

namespace {
class NullSink final : public DecodeSink {
public:
    void onName(uint64_t, uint32_t, std::string_view) override {}
    void onEvents(const Event*, std::size_t, uint64_t) override {}
};

bool endsWith(const std::string& s, std::string_view tail) {
    // The size test comes first because the subtraction would wrap for a string shorter than the
    // tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

std::string notATrace(std::string_view head, const std::string& path) {
    if (head.empty()) return {};
    // The first record's header is all a trace must begin with.
    NullSink sink;
    StreamDecoder decoder(sink);
    // The return value is not needed, as failed() is asked next. finish is not called, so only
    // what feed itself rejects counts against a short head.
    decoder.feed(head.data(), std::min<std::size_t>(head.size(), 9));
    if (!decoder.failed()) return {};
    const std::string why = fmt::format("{} is not a trace ({})", path, decoder.error()->describe());
    const std::size_t text = head.find_first_not_of(" \t\r\n");
    // A head of nothing but whitespace gives '\0', which matches neither bracket and ends at the
    // general hint.
    const char first = text == std::string_view::npos ? '\0' : head[text];
    // The length is spelled out because the bytes include zeros, at which a plain C string would
    // end.
    constexpr std::string_view kFxtMagic("\x10\x00\x04\x46\x78\x54\x16\x00", 8);
    // Tested before the general JSON case, since a side file is JSON too and would get the wrong
    // hint. For "run.trace.info.json" the message ends in ", run.trace".
    if (endsWith(path, ".info.json") || head.find("quindral-trace-info") != std::string_view::npos)
        return fmt::format("{}: it is the side file of a trace (process and thread names); give the trace itself{}",
                           why, endsWith(path, ".info.json")
                                    ? ", " + path.substr(0, path.size() - std::string_view(".info.json").size())
                                    : std::string());
    if (head.substr(0, kFxtMagic.size()) == kFxtMagic)
        return why + ": it is a Fuchsia trace (FXT), perhaps an export; open it in Perfetto UI, or give the .trace "
                     "file it was exported from";
    if (first == '{' || first == '[')
        return why + ": it looks like JSON, perhaps an export; open it in Perfetto UI or chrome://tracing, or give "
                     "the .trace file it was exported from";
    return why + ": a trace is what `quindral record` or a traced program writes (a .trace file)";
}

std::string decodeFile(const std::string& path, StreamDecoder& decoder) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fmt::format("cannot open {}: {}", path, std::strerror(errno));
    std::vector<unsigned char> chunk(1 << 20);
    std::string error;
    for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
        // When the decoder rejects data the loop ends with an empty error string; the reason stays
        // in the decoder, where summarize picks it up.
        if (n != 0 && !decoder.feed(chunk.data(), n)) break;
        // A short read means end of file or a failure, and ferror tells which. A file of exactly 2
        // MiB takes a third read that returns 0, skips feed and reaches finish.
        if (n < chunk.size()) {
            if (std::ferror(f))
                error = fmt::format("error reading {} at offset {}: {}", path, decoder.bytesConsumed(),
                                    std::strerror(errno));
            else
                decoder.finish();
            break;
        }
    }
    std::fclose(f);
    return error;
}

TraceSummary summarize(const StreamDecoder& decoder, const ScopeTracker& tracker,
                       const std::string& readError) {
    TraceSummary s;
    s.bytes = decoder.bytesConsumed();
    s.nameRecords = decoder.nameRecords();
    s.bufferRecords = decoder.bufferRecords();
    s.events = decoder.events();
    s.threads = tracker.threads().size();
    const NameTable& names = tracker.names();
    // known adds 0 or 1, so slots that no record has defined are not counted.
    for (std::size_t i = 0; i < names.slotCount(); ++i) s.distinctNames += names.slot(uint32_t(i)).known;
    s.idsUsedBeforeDefinition = names.idsUsedBeforeDefinition();
    s.repeatedDefinitions = names.repeatedDefinitions();
    s.conflictingDefinitions = names.conflictingDefinitions();
    for (const auto& t : tracker.threads()) {
        s.strayExits += t->strayExits;
        s.missingExits += t->missingExits;
        s.openAtEnd += t->openAtEnd;
        s.otherTypes += t->otherTypes;
    }
    s.timeWraps = tracker.timeWraps();
    s.backwardSteps = tracker.backwardSteps();
    s.timeBackwards = tracker.timeBackwards();
    s.minTime = tracker.minTime();
    s.maxTime = tracker.maxTime();
    // At most one of the two is set after decodeFile: a rejected feed leaves its loop before
    // ferror is asked, and a read error skips finish.
    if (!readError.empty())
        s.error = readError;
    else if (decoder.error())
        s.error = decoder.error()->describe();
    return s;
}

}  // namespace quindral::reader

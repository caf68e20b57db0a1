#include "reader/Analysis.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quindral::reader {

std::string decodeFile(const std::string& path, StreamDecoder& decoder) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fmt::format("cannot open {}: {}", path, std::strerror(errno));
    std::vector<unsigned char> chunk(1 << 20);
    std::string error;
    for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
        if (n != 0 && !decoder.feed(chunk.data(), n)) break;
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
    for (std::size_t i = 0; i < names.slotCount(); ++i) s.distinctNames += names.slot(uint32_t(i)).known;
    s.idsUsedBeforeDefinition = names.idsUsedBeforeDefinition();
    s.repeatedDefinitions = names.repeatedDefinitions();
    s.conflictingDefinitions = names.conflictingDefinitions();
    for (const auto& t : tracker.threads()) {
        s.strayExits += t->strayExits;
        s.missingExits += t->missingExits;
        s.openAtEnd += t->openAtEnd;
        s.otherTypes += t->otherTypes;
        s.lostEvents += t->lostEvents;
        s.lossMarkers += t->lossMarkers;
        s.threadsWithLosses += t->lossMarkers != 0;
    }
    s.timeWraps = tracker.timeWraps();
    s.backwardSteps = tracker.backwardSteps();
    s.timeBackwards = tracker.timeBackwards();
    s.minTime = tracker.minTime();
    s.maxTime = tracker.maxTime();
    if (!readError.empty())
        s.error = readError;
    else if (decoder.error())
        s.error = decoder.error()->describe();
    return s;
}

}  // namespace quindral::reader

#pragma once

#include "reader/NameTable.h"
#include "reader/Output.h"
#include "reader/StreamDecoder.h"
#include "reader/TraceInfo.h"

namespace quindral::reader {

// Prints every record as one line of text, prefixed with its byte offset;
// events are indented under their buffer record. Names are resolved the way
// the rest of the reader resolves them: by the latest earlier name record.
class DumpPrinter final : public DecodeSink {
public:
    // With `info` (the trace's side file) the process comes first and events
    // show their thread's recorded name. With a `width` (output to a
    // terminal of that many columns) names are cut in the middle so that a
    // line fits it, keeping at least kMinNameWidth columns of each.
    explicit DumpPrinter(Output& out, const TraceInfo* info = nullptr, std::size_t width = 0);
    static constexpr std::size_t kMinNameWidth = 16;
    void onName(uint64_t offset, uint32_t id, std::string_view text) override;
    void onBufferRecord(uint64_t offset, uint32_t byteCount) override;
    void onEvents(const Event* events, std::size_t count, uint64_t firstOffset) override;

private:
    Output& out_;
    NameTable names_;
    // `text`, quoted, in what is left of `width` after `used` columns.
    std::string fitted(std::string_view text, std::size_t used) const;

    const TraceInfo* info_;
    std::size_t width_;  // 0: lines as long as their text
};

}  // namespace quindral::reader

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
    // show their thread's recorded name.
    explicit DumpPrinter(Output& out, const TraceInfo* info = nullptr);
    void onName(uint64_t offset, uint32_t id, std::string_view text) override;
    void onBufferRecord(uint64_t offset, uint32_t byteCount) override;
    void onEvents(const Event* events, std::size_t count, uint64_t firstOffset) override;

private:
    Output& out_;
    NameTable names_;
    const TraceInfo* info_;
};

}  // namespace quindral::reader

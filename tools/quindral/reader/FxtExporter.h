#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "reader/Analysis.h"
#include "reader/ChromeJsonExporter.h"
#include "reader/FlatMap.h"
#include "reader/Output.h"
#include "reader/ScopeTracker.h"

namespace quindral::reader {

// Writes the Fuchsia trace format (FXT): 64-bit little-endian words, one
// magic-number record, an initialization record (1 tick = 1 µs), then string,
// thread, kernel-object and event records as the trace is decoded. The event
// structure mirrors the JSON export: duration begin/end per scope with the
// CPU split as args of the end, instants for stray exits and other types.
// Strings take table entries 1..32767 and go inline after that; threads take
// thread-table entries 1..255 and go inline after that.
class FxtExporter {
public:
    FxtExporter(const ScopeTracker& tracker, Output& out, ExportOptions options);

    void begin();
    void end(const TraceSummary& summary);

    void threadStarted(const ThreadState& t);
    void scopeEntered(const TimedEvent& e, const ThreadState& t);
    void scopeClosed(const ScopeClose& c);
    void strayExit(const TimedEvent& e, const ThreadState& t);
    void otherEvent(const TimedEvent& e, const ThreadState& t);

    // The longest string written, in bytes, so that any record fits the
    // 12-bit size field. A longer scope name is cut at a UTF-8 boundary and
    // ends in "... [name cut at byte N of M; long name K]", K numbering the
    // distinct long names, so that names sharing their first 32,000 bytes
    // stay apart.
    static constexpr std::size_t kMaxString = 32000;

private:
    struct StringRef {
        uint16_t ref;              // table index, or 0x8000 | length for inline
        std::string_view inlined;  // bytes to append when inline
    };
    struct Arg {
        enum Kind { Double, Bool, Int32, String } kind;
        uint16_t name;  // table index of the argument name
        double d = 0;
        int64_t i = 0;
        uint16_t stringValue = 0;
    };

    void word(uint64_t w);
    void padded(std::string_view s);
    uint16_t fixedString(std::string_view s);
    StringRef nameRef(uint32_t slot);
    std::string scopeNameText(std::string_view raw);
    uint64_t ticks(int64_t time) const;
    void event(unsigned type, uint32_t tid, int64_t time, uint32_t slot, const Arg* args, unsigned nargs);

    const ScopeTracker& tracker_;
    Output& out_;
    ExportOptions options_;
    uint16_t nextString_ = 1;
    std::vector<std::string> slotText_;   // sanitized name per slot ("" until first use)
    std::vector<uint16_t> slotIndex_;     // table index per slot, 0: inline
    std::vector<bool> slotReady_;
    std::map<std::string, uint32_t> longNames_;  // names longer than kMaxString, numbered from 1
    U32IndexMap threadRefs_;
    uint32_t nextThreadRef_ = 1;
    uint16_t sCategory_ = 0, sProcess_ = 0, sUser_ = 0, sKernel_ = 0, sUnterminated_ = 0, sUnmatched_ = 0,
             sType_ = 0, sClosedBy_ = 0, sEndOfTrace_ = 0, sEnclosingExit_ = 0;
};

}  // namespace quindral::reader

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader/Analysis.h"
#include "reader/Output.h"
#include "reader/ScopeTracker.h"

namespace quindral::reader {

struct ExportOptions {
    uint32_t pid = 1;           // the trace holds no process id; all threads share this one
    std::string processName;    // shown as the process's name in viewers
};

// Writes the Chrome Trace Event Format, JSON object form, while the trace is
// decoded: memory stays with names and threads. Scopes become B/E pairs in
// each thread's own order; ts is µs since the begin tick (shifted so no event
// of a normal trace is negative; events of a thread that share a tick follow
// each other 1 ns apart so that no viewer's sort can reorder them), tts the thread's CPU time (user + kernel),
// and each E carries the user/kernel split of the scope in its args.
// Scopes closed by the reader rather than by an exit event carry
// "unterminated": true; stray exits and events of other types become
// thread-scoped instant events, so every trace event appears exactly once.
class ChromeJsonExporter {
public:
    ChromeJsonExporter(const ScopeTracker& tracker, Output& out, ExportOptions options);

    void begin();
    // After the tracker has finished: metadata about the trace, then the end.
    void end(const TraceSummary& summary);

    // ScopeTracker consumer.
    void threadStarted(const ThreadState& t);
    void scopeEntered(const TimedEvent& e, const ThreadState& t);
    void scopeClosed(const ScopeClose& c);
    void strayExit(const TimedEvent& e, const ThreadState& t);
    void otherEvent(const TimedEvent& e, const ThreadState& t);

private:
    const std::string& nameJson(uint32_t slot);
    void head(char phase, uint32_t tid);  // up to the value of ts
    void head(char phase, const ThreadState& t, int64_t time);
    void tts(uint64_t kernel, uint64_t user);
    void instant(const TimedEvent& e, const ThreadState& t, const char* argsBody);

    const ScopeTracker& tracker_;
    Output& out_;
    ExportOptions options_;
    std::string pidText_;
    std::vector<std::string> names_;  // per name slot, as a JSON string literal
    bool first_ = true;
    struct TickRun {
        int64_t time = 0;
        uint32_t count = 0;  // events of the thread at that time so far
    };
    std::vector<TickRun> ticks_;  // per thread index
};

}  // namespace quindral::reader

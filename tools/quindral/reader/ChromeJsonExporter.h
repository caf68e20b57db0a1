#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader/Analysis.h"
#include "reader/Output.h"
#include "reader/ScopeTracker.h"
#include "reader/TraceInfo.h"

namespace quindral::reader {

struct ExportOptions {
    uint32_t pid = 1;           // the trace holds no process id; all threads share this one
    std::string processName;    // shown as the process's name in viewers
    const TraceInfo* info = nullptr;  // thread names from the side file, if there is one
};

// Writes the Chrome Trace Event Format, JSON object form, while the trace is
// decoded: memory stays with names, threads and each thread's open scopes.
//
// Every scope becomes one complete event (ph "X") written when it closes:
// ts is µs since the begin tick (shifted so no event of a normal trace is
// negative), dur its wall time, tts the thread's CPU time (user + kernel) at
// its start and tdur the CPU time spent inside. Complete events carry their
// own extent, so viewers nest them per thread whatever order the threads'
// events come in. Events of a thread that share a tick follow each other
// 1 ns apart, so that a scope entered and left within one tick stays inside
// its parent and after its elder sibling under any sort. Normal scopes carry
// no args (viewers that key frames by name plus args keep one frame per
// name), except scopes named like Chrome's own events, which carry
// "data":{} so that the DevTools engine loads them; scopes closed by the
// reader rather than by an exit event carry "unterminated": true and
// "closed_by"; stray exits ("I") and events of other types ("i") become
// thread-scoped instant events, so every trace event is accounted for.
// A note for an export of `bytes` bytes of JSON to `output`, when it is so big
// that viewers load it slowly (above kLargeJsonBytes); else empty.
constexpr uint64_t kLargeJsonBytes = 1'000'000'000;
std::string largeJsonNote(uint64_t bytes, const std::string& output);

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
    struct PerThread {
        int64_t tickTime = 0;
        uint32_t tickCount = 0;           // events of the thread at tickTime so far
        std::vector<uint16_t> openSteps;  // ns step of each open scope's start, innermost last
    };

    const std::string& nameJson(uint32_t slot);
    PerThread& perThread(const ThreadState& t);
    // The ns step of the next event of `t` at `time` within its tick.
    uint16_t step(PerThread& p, int64_t time);
    void head(char phase, uint32_t tid);  // up to the value of ts
    void appendTs(int64_t time, uint16_t stepNs);
    void instant(const TimedEvent& e, const ThreadState& t, const char* argsBody, char phase = 'i');
    // Whether the slot's name is one of the DevTools engine's own events:
    // its events then carry "args":{"data":{}} (see the .cpp).
    bool isEngineName(uint32_t slot);

    const ScopeTracker& tracker_;
    Output& out_;
    ExportOptions options_;
    std::string pidText_;
    std::vector<std::string> names_;  // per name slot, as a JSON string literal
    std::vector<bool> engineNames_;   // per name slot, filled with names_
    bool first_ = true;
    std::vector<PerThread> threads_;  // per thread index
};

}  // namespace quindral::reader

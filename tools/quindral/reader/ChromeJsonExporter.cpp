#include "reader/ChromeJsonExporter.h"

#include "reader/Numbers.h"
#include "reader/TextEscape.h"

namespace quindral::reader {

ChromeJsonExporter::ChromeJsonExporter(const ScopeTracker& tracker, Output& out, ExportOptions options)
    : tracker_(tracker), out_(out), options_(std::move(options)), pidText_(std::to_string(options_.pid)) {}

const std::string& ChromeJsonExporter::nameJson(uint32_t slot) {
    if (slot >= names_.size()) names_.resize(tracker_.names().slotCount());
    std::string& s = names_[slot];
    if (s.empty()) s = jsonString(tracker_.names().slot(slot).text);
    return s;
}

void ChromeJsonExporter::head(char phase, uint32_t tid) {
    std::string& b = out_.buffer();
    b += first_ ? "\n" : ",\n";
    first_ = false;
    b += "{\"ph\":\"";
    b += phase;
    b += "\",\"pid\":";
    b += pidText_;
    b += ",\"tid\":";
    appendInt(b, tid);
    b += ",\"ts\":";
}

void ChromeJsonExporter::head(char phase, const ThreadState& t, int64_t time) {
    head(phase, t.threadId);
    std::string& b = out_.buffer();
    // Normal traces start at or after the begin tick; only a first event
    // recorded a hair before it has a negative time, and it sets the origin.
    appendInt(b, time - std::min<int64_t>(0, tracker_.firstTime()));
    // Viewers sort each thread's events by ts and do not all keep the file's
    // order among equal ones: one that puts every end before any begin of the
    // same µs turns a scope entered and left within one tick into garbage
    // nesting for the rest of the thread. So each further event in the same
    // tick of a thread comes 1 ns after the one before it (up to 999 of them),
    // which keeps the stream's order under any sort and stays inside the tick.
    if (t.index >= ticks_.size()) ticks_.resize(t.index + 1);
    TickRun& run = ticks_[t.index];
    if (run.count == 0 || run.time != time) {
        run.time = time;
        run.count = 1;
        return;
    }
    const uint32_t step = std::min<uint32_t>(run.count++, 999);
    b += '.';
    b += char('0' + step / 100);
    b += char('0' + step / 10 % 10);
    b += char('0' + step % 10);
}

void ChromeJsonExporter::tts(uint64_t kernel, uint64_t user) {
    std::string& b = out_.buffer();
    b += ",\"tts\":";
    appendMicrosFrom100ns(b, kernel + user);
}

void ChromeJsonExporter::begin() {
    std::string& b = out_.buffer();
    b += "{\"traceEvents\":[";
    head('M', 0);
    b += '0';
    b += ",\"name\":\"process_name\",\"args\":{\"name\":";
    appendJsonString(b, options_.processName);
    b += "}}";
}

void ChromeJsonExporter::threadStarted(const ThreadState& t) {
    std::string& b = out_.buffer();
    head('M', t.threadId);
    b += "0,\"name\":\"thread_name\",\"args\":{\"name\":\"thread ";
    appendInt(b, t.threadId);
    b += "\"}}";
    head('M', t.threadId);
    b += "0,\"name\":\"thread_sort_index\",\"args\":{\"sort_index\":";
    appendInt(b, t.index);
    b += "}}";
}

void ChromeJsonExporter::scopeEntered(const TimedEvent& e, const ThreadState& t) {
    head('B', t, e.time);
    tts(e.kernelTime, e.userTime);
    std::string& b = out_.buffer();
    b += ",\"cat\":\"scope\",\"name\":";
    b += nameJson(e.slot);
    b += '}';
    out_.maybeFlush();
}

void ChromeJsonExporter::scopeClosed(const ScopeClose& c) {
    head('E', c.thread, c.end);
    tts(c.endKernel, c.endUser);
    std::string& b = out_.buffer();
    b += ",\"cat\":\"scope\",\"name\":";
    b += nameJson(c.frame.slot);
    b += ",\"args\":{\"user_us\":";
    appendMicrosFrom100ns(b, cpuDelta(c.frame.userTime, c.endUser));
    b += ",\"kernel_us\":";
    appendMicrosFrom100ns(b, cpuDelta(c.frame.kernelTime, c.endKernel));
    switch (c.kind) {
    case CloseKind::Matched: break;
    case CloseKind::MissingExit: b += ",\"unterminated\":true,\"closed_by\":\"exit of an enclosing scope\""; break;
    case CloseKind::OpenAtEnd: b += ",\"unterminated\":true,\"closed_by\":\"end of trace\""; break;
    }
    b += "}}";
    out_.maybeFlush();
}

void ChromeJsonExporter::instant(const TimedEvent& e, const ThreadState& t, const char* argsBody) {
    head('i', t, e.time);
    tts(e.kernelTime, e.userTime);
    std::string& b = out_.buffer();
    b += ",\"s\":\"t\",\"cat\":\"scope\",\"name\":";
    b += nameJson(e.slot);
    b += ",\"args\":{";
    b += argsBody;
}

void ChromeJsonExporter::strayExit(const TimedEvent& e, const ThreadState& t) {
    instant(e, t, "\"unmatched_exit\":true}}");
    out_.maybeFlush();
}

void ChromeJsonExporter::otherEvent(const TimedEvent& e, const ThreadState& t) {
    instant(e, t, "\"type\":");
    std::string& b = out_.buffer();
    appendInt(b, e.type);
    b += "}}";
    out_.maybeFlush();
}

void ChromeJsonExporter::end(const TraceSummary& s) {
    std::string& b = out_.buffer();
    b += "\n],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{";
    const auto field = [&b](const char* key, uint64_t v, bool comma = true) {
        if (comma) b += ',';
        b += '"';
        b += key;
        b += "\":";
        appendInt(b, int64_t(v));
    };
    b += "\"source\":";
    appendJsonString(b, options_.processName);
    field("events", s.events);
    field("name_records", s.nameRecords);
    field("buffer_records", s.bufferRecords);
    field("threads", s.threads);
    field("stray_exits", s.strayExits);
    field("missing_exits", s.missingExits);
    field("open_at_end", s.openAtEnd);
    field("other_event_types", s.otherTypes);
    field("names_used_before_definition", s.idsUsedBeforeDefinition);
    field("conflicting_name_definitions", s.conflictingDefinitions);
    field("time_wraps", s.timeWraps);
    field("time_backwards", s.timeBackwards);
    b += ",\"decode_error\":";
    if (s.error.empty())
        b += "null";
    else
        appendJsonString(b, s.error);
    b += "}}\n";
    out_.flush();
}

}  // namespace quindral::reader

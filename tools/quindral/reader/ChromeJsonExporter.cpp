#include "reader/ChromeJsonExporter.h"

#include <algorithm>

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

ChromeJsonExporter::PerThread& ChromeJsonExporter::perThread(const ThreadState& t) {
    if (t.index >= threads_.size()) threads_.resize(std::size_t(t.index) + 1);
    return threads_[t.index];
}

uint16_t ChromeJsonExporter::step(PerThread& p, int64_t time) {
    // Viewers sort each thread's events by ts and do not all keep the file's
    // order among equal ones. So each further event in the same tick of a
    // thread comes 1 ns after the one before it (up to 999 of them), which
    // keeps the stream's order of starts and ends under any sort and stays
    // inside the tick.
    if (p.tickCount == 0 || p.tickTime != time) {
        p.tickTime = time;
        p.tickCount = 1;
        return 0;
    }
    return static_cast<uint16_t>(std::min<uint32_t>(p.tickCount++, 999));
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

void ChromeJsonExporter::appendTs(int64_t time, uint16_t stepNs) {
    // Normal traces start at or after the begin tick; only a first event
    // recorded a hair before it has a negative time, and it sets the origin.
    appendMicrosFromNanos(out_.buffer(), (time - std::min<int64_t>(0, tracker_.firstTime())) * 1000 + stepNs);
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
    b += "0,\"name\":\"thread_name\",\"args\":{\"name\":";
    const std::string name = shownThreadName(options_.info, t.threadId);
    appendJsonString(b, name.empty() ? "thread " + std::to_string(t.threadId) : name);
    b += "}}";
    head('M', t.threadId);
    b += "0,\"name\":\"thread_sort_index\",\"args\":{\"sort_index\":";
    appendInt(b, t.index);
    b += "}}";
}

void ChromeJsonExporter::scopeEntered(const TimedEvent& e, const ThreadState& t) {
    PerThread& p = perThread(t);
    p.openSteps.push_back(step(p, e.time));
}

void ChromeJsonExporter::scopeClosed(const ScopeClose& c) {
    PerThread& p = perThread(c.thread);
    // The tracker closes scopes innermost first, so the top of the stack is
    // this scope's start.
    uint16_t startStep = 0;
    if (!p.openSteps.empty()) {
        startStep = p.openSteps.back();
        p.openSteps.pop_back();
    }
    const uint16_t endStep = step(p, c.end);
    head('X', c.thread.threadId);
    appendTs(c.frame.start, startStep);
    std::string& b = out_.buffer();
    b += ",\"dur\":";
    appendMicrosFromNanos(b, std::max<int64_t>(0, (c.end - c.frame.start) * 1000 + endStep - startStep));
    b += ",\"tts\":";
    appendMicrosFrom100ns(b, c.frame.kernelTime + c.frame.userTime);
    b += ",\"tdur\":";
    appendMicrosFrom100ns(b, cpuDelta(c.frame.userTime, c.endUser) + cpuDelta(c.frame.kernelTime, c.endKernel));
    b += ",\"cat\":\"scope\",\"name\":";
    b += nameJson(c.frame.slot);
    switch (c.kind) {
    case CloseKind::Matched: break;
    case CloseKind::MissingExit:
        b += ",\"args\":{\"unterminated\":true,\"closed_by\":\"exit of an enclosing scope\"}";
        break;
    case CloseKind::OpenAtEnd: b += ",\"args\":{\"unterminated\":true,\"closed_by\":\"end of trace\"}"; break;
    }
    b += '}';
    out_.maybeFlush();
}

void ChromeJsonExporter::instant(const TimedEvent& e, const ThreadState& t, const char* argsBody) {
    PerThread& p = perThread(t);
    head('i', t.threadId);
    appendTs(e.time, step(p, e.time));
    std::string& b = out_.buffer();
    b += ",\"tts\":";
    appendMicrosFrom100ns(b, e.kernelTime + e.userTime);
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

void ChromeJsonExporter::eventsLost(const LossMarker& m, const ThreadState& t) {
    PerThread& p = perThread(t);
    head('i', t.threadId);
    appendTs(m.from, step(p, m.from));
    std::string& b = out_.buffer();
    b += ",\"s\":\"t\",\"cat\":\"loss\",\"name\":\"events lost\",\"args\":{\"events_lost\":";
    appendInt(b, int64_t(m.events));
    b += ",\"lost_span_us\":";
    appendInt(b, m.to - m.from);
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
    field("events_lost", s.lostEvents);
    field("loss_markers", s.lossMarkers);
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

#include "reader/ChromeJsonExporter.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "reader/Numbers.h"
#include "reader/TextEscape.h"

namespace quindral::reader {

namespace {
// Names of Chrome's own trace events that the DevTools Performance panel's
// trace engine (@paulirish/trace_engine 0.0.71) handles by name: a scope so
// named is taken for that event and its missing args make the engine throw
// on the whole trace, or drop every slice. With "args":{"data":{}} it is an
// ordinary slice again. tests/viewers/check_viewers.sh exports a scope of
// every event name the pinned engine knows and checks that all load.
constexpr std::string_view kEngineEventNames[] = {
    "AbortPostTaskCallback", "ActivateLayerTree", "Animation", "AnimationFrame", "AnimationFrame::Presentation",
    "AsyncTask", "BeginCommitCompositorFrame", "BeginFrame", "BeginMainThreadFrame", "BeginRemoteFontLoad",
    "BlinkGC.AtomicPhase", "CancelAnimationFrame", "CancelIdleCallback", "Commit", "CommitLoad", "CompositeLayers",
    "ComputeIntersections", "ConsoleTime", "CppGC.IncrementalSweep", "CpuProfile", "CpuProfiler::StartProfiling",
    "Decode Image", "Decode LazyPixelRef", "DoDecrypt", "DoDecryptReply", "DoDigest", "DoDigestReply", "DoEncrypt",
    "DoEncryptReply", "DoSign", "DoSignReply", "DoVerify", "DoVerifyReply", "Draw LazyPixelRef", "DrawFrame",
    "DroppedFrame", "EmbedderCallback", "EvaluateScript", "EventDispatch", "EventTiming", "FireAnimationFrame",
    "FireIdleCallback", "FrameStartedLoading", "FunctionCall", "GCEvent", "GPUTask", "HandlePostMessage", "HitTest",
    "ImageDecodeTask", "ImageUploadTask", "InputHandlerProxy::HandleGestureFling::started",
    "InputLatency::MouseMove", "InputLatency::MouseWheel", "InteractiveTime", "InvalidateLayout", "JSSample",
    "JitCodeAdded", "JitCodeMoved", "Layerize", "Layout", "LayoutImageUnsized", "LayoutInvalidationTracking",
    "LayoutShift", "LazyPixelRef", "LinkPreconnect", "MajorGC", "MarkDOMContent", "MarkLoad", "MetaCharsetCheck",
    "MinorGC", "NeedsBeginFrameChanged", "Paint", "PaintImage", "PaintSetup", "ParseAuthorStyleSheet", "ParseHTML",
    "ParseMetaViewport", "PipelineReporter", "PrePaint", "PreloadRenderBlockingStatusChange", "Profile",
    "ProfileCall", "ProfileChunk", "Program", "RasterTask", "Rasterize", "RemoteFontLoaded",
    "RenderFrameImpl::createChildFrame", "RequestAnimationFrame", "RequestIdleCallback", "RequestMainThreadFrame",
    "ResourceFinish", "ResourceMarkAsCached", "ResourceReceiveResponse", "ResourceReceivedData",
    "ResourceSendRequest", "ResourceWillSendRequest", "RunMicrotasks", "RunPostTaskCallback", "RunTask",
    "SchedulePostMessage", "SchedulePostTaskCallback", "ScheduleStyleInvalidationTracking",
    "ScheduleStyleRecalculation", "Screenshot", "ScrollLayer", "SelectorStats", "SetLayerTreeId",
    "SoftNavigationStart", "StyleInvalidatorInvalidationTracking", "StyleRecalcInvalidationTracking",
    "SyntheticLayoutShift", "SyntheticLayoutShiftCluster", "SyntheticNetworkRequest",
    "SyntheticSoftFirstContentfulPaint", "TimeStamp", "TimerFire", "TimerInstall", "TimerRemove",
    "TracingSessionIdForWorker", "TracingStartedInBrowser", "TracingStartedInPage", "UpdateCounters", "UpdateLayer",
    "UpdateLayerTree", "UpdateLayoutTree", "UserTiming", "UserTiming::Measure", "V8.CompileCode", "V8.CompileModule",
    "V8.CompileScript", "V8.Execute", "V8.FinalizeDeserialization", "V8.OptimizeCode", "V8Console::runTask",
    "V8Sample", "WebSocketCreate", "WebSocketDestroy", "WebSocketReceive", "WebSocketReceiveHandshakeResponse",
    "WebSocketSend", "WebSocketSendHandshakeRequest", "XHRLoad", "XHRReadyStateChange", "cc::DisplayItemList",
    "cc::DisplayItemList:snapshot", "cc::LayerTreeHostImpl", "cc::Picture", "domLoading", "firstContentfulPaint",
    "firstPaint", "largestContentfulPaint::Candidate", "largestContentfulPaint::CandidateForSoftNavigation",
    "largestContentfulPaint::Invalidate", "navigationStart", "thread_name", "v8.compile",
    "v8.deserializeOnBackground", "v8.evaluateModule", "v8.parseOnBackground", "v8.parseOnBackgroundParsing",
    "v8.parseOnBackgroundWaiting", "v8.produceCache", "v8.produceModuleCache", "v8.wasm.cachedModule",
    "v8.wasm.compiledModule", "v8.wasm.moduleCacheHit", "v8.wasm.moduleCacheInvalid",
    "v8.wasm.streamFromResponseCallback", "v8::Debugger::AsyncTaskRun", "v8::Debugger::AsyncTaskScheduled",
};
// Those that need more than that (a frame, a navigation, a URL), alone or
// beside others of the list: they are written with a WORD JOINER (U+2060,
// invisible) at the end of the name, so the engine leaves them alone and the
// name reads the same. Both tables are sorted (binary search).
constexpr std::string_view kEngineEventsNeedingMark[] = {
    "CpuProfile", "InteractiveTime", "MarkDOMContent", "MarkLoad", "ParseHTML", "ResourceSendRequest",
    "SoftNavigationStart", "TracingSessionIdForWorker", "TracingStartedInBrowser", "TracingStartedInPage",
    "firstContentfulPaint", "firstPaint", "largestContentfulPaint::Candidate",
};
constexpr std::string_view kWordJoiner = "\xE2\x81\xA0";

bool inTable(const std::string_view* begin, const std::string_view* end, std::string_view name) {
    return std::binary_search(begin, end, name);
}
}  // namespace

std::string largeJsonNote(uint64_t bytes, const std::string& output) {
    if (bytes <= kLargeJsonBytes) return {};
    return fmt::format("note: {} is {:.1f} GB of JSON; Perfetto UI loads the same trace much faster as FXT "
                       "(quindral export --format fxt, or an output name ending in .fxt)",
                       output, double(bytes) / 1e9);
}

ChromeJsonExporter::ChromeJsonExporter(const ScopeTracker& tracker, Output& out, ExportOptions options)
    : tracker_(tracker), out_(out), options_(std::move(options)), pidText_(std::to_string(options_.pid)) {}

const std::string& ChromeJsonExporter::nameJson(uint32_t slot) {
    if (slot >= names_.size()) {
        names_.resize(tracker_.names().slotCount());
        engineNames_.resize(tracker_.names().slotCount());
    }
    std::string& s = names_[slot];
    if (s.empty()) {
        const std::string& text = tracker_.names().slot(slot).text;
        engineNames_[slot] = inTable(std::begin(kEngineEventNames), std::end(kEngineEventNames), text);
        const bool mark = inTable(std::begin(kEngineEventsNeedingMark), std::end(kEngineEventsNeedingMark), text);
        s = jsonString(mark ? text + std::string(kWordJoiner) : text);
    }
    return s;
}

bool ChromeJsonExporter::isEngineName(uint32_t slot) {
    nameJson(slot);
    return engineNames_[slot];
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
    const char* data = isEngineName(c.frame.slot) ? "\"data\":{}" : "";
    switch (c.kind) {
    case CloseKind::Matched:
        if (*data) fmt::format_to(std::back_inserter(b), ",\"args\":{{{}}}", data);
        break;
    case CloseKind::MissingExit:
        fmt::format_to(std::back_inserter(b),
                       ",\"args\":{{{}{}\"unterminated\":true,\"closed_by\":\"exit of an enclosing scope\"}}", data,
                       *data ? "," : "");
        break;
    case CloseKind::OpenAtEnd:
        fmt::format_to(std::back_inserter(b), ",\"args\":{{{}{}\"unterminated\":true,\"closed_by\":\"end of trace\"}}",
                       data, *data ? "," : "");
        break;
    }
    b += '}';
    out_.maybeFlush();
}

void ChromeJsonExporter::instant(const TimedEvent& e, const ThreadState& t, const char* argsBody, char phase) {
    PerThread& p = perThread(t);
    head(phase, t.threadId);
    appendTs(e.time, step(p, e.time));
    std::string& b = out_.buffer();
    b += ",\"tts\":";
    appendMicrosFrom100ns(b, e.kernelTime + e.userTime);
    b += ",\"s\":\"t\",\"cat\":\"scope\",\"name\":";
    b += nameJson(e.slot);
    b += ",\"args\":{";
    if (isEngineName(e.slot)) b += "\"data\":{},";
    b += argsBody;
}

void ChromeJsonExporter::strayExit(const TimedEvent& e, const ThreadState& t) {
    // "I", the older spelling of an instant event, which every viewer reads
    // as "i" and the DevTools trace engine, unlike "i", shows on the thread.
    instant(e, t, "\"unmatched_exit\":true}}", 'I');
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

/*
 * Turns decoded trace events into a text table that is redrawn on the terminal. Each sink feeds
 * its events to its own scope tracker, which reports closed scopes back to per-slot totals and a
 * small ring of per-second totals. A sink made with a view registers there for its lifetime, so
 * the view must outlive it. On refresh the view reads typed keys, then merges what the registered
 * sinks hold into rows, sorts them, fits them to the terminal size and writes the screen in one
 * piece.
 */
#include "cli/LiveView.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "reader/ScopeTracker.h"
#include "reader/Stats.h"
#include "reader/TextEscape.h"

using quindral::reader::DurationHistogram;
using quindral::reader::ScopeClose;
using quindral::reader::ScopeTracker;
using quindral::reader::ThreadState;
using quindral::reader::TimedEvent;
using Clock = std::chrono::steady_clock;

namespace {

// What closed in one second of the recording (by arrival at the recorder).
struct SecondTotals {
    int64_t second = -1;  // seconds since the view started; -1: unused
    uint64_t calls = 0;
    int64_t total = 0;  // µs
    DurationHistogram durations;
};

// Totals of one name slot in one sink: the plain fields cover the whole recording, the ring only
// its latest seconds. render() merges them across sinks by name.
struct ScopeTotals {
    uint64_t calls = 0;
    int64_t total = 0, self = 0;  // µs
    DurationHistogram durations;
    // The last seconds, one slot per second, reused round the ring.
    std::array<SecondTotals, LiveView::kRecentSeconds + 1> recent;
};

// "1.25 us", "12 us", "3.40 ms", "1.25 s": four significant figures at most.
std::string duration(double us) {
    // The unit is chosen before rounding: 1250 gives "1.25 ms" and 2500000 gives "2.50 s", while
    // 999.7 still counts as microseconds and prints "1000 us".
    if (us < 10) return fmt::format("{:.2f} us", us);
    if (us < 1000) return fmt::format("{:.0f} us", us);
    if (us < 1e6) return fmt::format("{:.2f} ms", us / 1e3);
    return fmt::format("{:.2f} s", us / 1e6);
}

// Cuts `text` (printable, from escapeControls) to `width` code points.
std::string fitted(const std::string& text, std::size_t width) {
    // Counts code points, not bytes, so that a multi-byte character is never split. Shorter text
    // is padded with spaces to keep the columns aligned.
    std::size_t points = 0, i = 0;
    while (i < text.size()) {
        // At least 1, so that the loop advances even if a sequence length of 0 is reported.
        const std::size_t n = std::max<std::size_t>(1, quindral::reader::utf8SequenceLength(text.substr(i, 4)));
        // The last column becomes "~" only if more text follows it: at width 4, "abcdef" gives
        // "abc~" but "abcd" stays whole.
        if (points + 1 == width && i + n < text.size()) return text.substr(0, i) + "~";
        i += n;
        ++points;
    }
    return text + std::string(width > points ? width - points : 0, ' ');
}

}  // namespace

// What a sink gathers for its process. `bySlot` is indexed by the tracker's own name slots, so an
// index means nothing in another sink; `second` must be set before process() runs, because
// scopeClosed() files its counts under it.
struct LiveViewSink::Scopes {
    ScopeTracker tracker;
    std::vector<ScopeTotals> bySlot;
    int64_t second = 0;  // the arrival second of the events being processed

    // The ScopeTracker consumer.
    void threadStarted(const ThreadState&) {}
    void scopeEntered(const TimedEvent&, const ThreadState&) {}
    void strayExit(const TimedEvent&, const ThreadState&) {}
    void otherEvent(const TimedEvent&, const ThreadState&) {}
    void scopeClosed(const ScopeClose& c) {
        const uint32_t s = c.frame.slot;
        // Grow first and take the reference afterwards, since resizing may move the elements.
        // Slots skipped over by the growth stay at zero calls.
        if (s >= bySlot.size()) bySlot.resize(std::size_t(s) + 1);
        ScopeTotals& t = bySlot[s];
        ++t.calls;
        t.total += c.duration;
        t.self += c.selfTime;
        t.durations.add(c.duration);
        SecondTotals& now = t.recent[std::size_t(second) % t.recent.size()];
        // A slot still holding an older second is cleared before it counts again: with six slots,
        // second 13 lands in slot 1 and replaces second 7.
        if (now.second != second) now = SecondTotals{second, 0, 0, {}};
        ++now.calls;
        now.total += c.duration;
        now.durations.add(c.duration);
    }
};

// Without a view there is nothing to gather: `scopes_` stays null and the sink is not registered.
// render() relies on this when it dereferences `scopes_` of the registered sinks.
LiveViewSink::LiveViewSink(LiveView* view) : view_(view) {
    if (view_ == nullptr) return;
    scopes_ = std::make_unique<Scopes>();
    view_->sinks_.push_back(this);
}

// Once unregistered, the sink's scopes and threads are gone from the next screen; the view keeps
// no copy of them.
LiveViewSink::~LiveViewSink() {
    if (view_ == nullptr) return;
    auto& sinks = view_->sinks_;
    sinks.erase(std::remove(sinks.begin(), sinks.end(), this), sinks.end());
}

void LiveViewSink::onName(uint64_t, uint32_t id, std::string_view text) {
    if (scopes_) scopes_->tracker.defineName(id, text);
}

void LiveViewSink::onEvents(const quindral::reader::Event* events, std::size_t count, uint64_t) {
    // Done before the check for a view, because the side file needs the thread ids of a plain
    // recording too.
    if (sideFile_ != nullptr)
        for (std::size_t i = 0; i < count; ++i) sideFile_->threadSeen(events[i].threadId);
    if (!scopes_) return;
    // One clock reading serves the whole batch, so its closed scopes all count in the second they
    // arrived, whatever times the events carry.
    scopes_->second = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - view_->started_).count();
    scopes_->tracker.process(events, count, *scopes_);
}

std::unique_ptr<LiveView> LiveView::open(std::string& error) {
    std::unique_ptr<LiveTerminal> terminal = LiveTerminal::open(error);
    if (!terminal) return nullptr;
    // The constructor is private, so std::make_unique cannot call it.
    return std::unique_ptr<LiveView>(new LiveView(std::move(terminal)));
}

LiveView::LiveView(std::unique_ptr<LiveTerminal> terminal) : terminal_(std::move(terminal)) {}

LiveView::~LiveView() { close(); }

// Dropping the terminal makes refresh() return at once; sinks stay registered and go on counting.
void LiveView::close() { terminal_.reset(); }

void LiveView::processStarted(int64_t) { ++processesSeen_; }
void LiveView::processEnded(int64_t) { ++processesEnded_; }

void LiveView::refresh() {
    if (!terminal_) return;
    // Drains all waiting keys before the redraw limit is checked, so a typed `q` is noticed even
    // on calls that draw nothing.
    for (int key = terminal_->readKey(); key >= 0; key = terminal_->readKey())
        if (key == 'q' || key == 'Q') quit_ = true;
    const auto now = Clock::now();
    // A default `lastDraw_` means nothing has been drawn yet, so the first call draws without
    // waiting.
    if (lastDraw_ != Clock::time_point() && now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    const std::string lines = render(terminal_->width(), terminal_->height());
    // Home, each line cleared to its end, then the rest of the screen.
    std::string screen = "\033[H";
    std::size_t from = 0;
    for (;;) {
        const std::size_t end = lines.find('\n', from);
        screen.append(lines, from, end == std::string::npos ? std::string::npos : end - from).append("\033[K");
        // Stops before a final newline: sending it with the cursor on the bottom row would scroll
        // the screen up.
        if (end == std::string::npos || end + 1 == lines.size()) break;
        screen += "\r\n";
        from = end + 1;
    }
    screen += "\033[J";
    terminal_->write(screen);
}

std::string LiveView::render(int width, int height) const {
    struct Row {
        std::string name;
        uint64_t calls = 0, recentCalls = 0;
        int64_t total = 0, self = 0, recentTotal = 0;
        DurationHistogram durations, recentDurations;
    };
    const int64_t nowSecond = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
    // One row per scope name, all processes together.
    std::map<std::string, Row> rows;
    struct ThreadRow {
        int64_t pid;
        uint32_t tid;
        std::string name;
        uint64_t events, scopes;
        int64_t busy;  // µs in outermost scopes
    };
    std::vector<ThreadRow> threads;
    uint64_t events = 0;
    // Rows are rebuilt from the sinks' running totals on each call, so nothing here needs
    // resetting between draws.
    for (const LiveViewSink* sink : sinks_) {
        const LiveViewSink::Scopes& s = *sink->scopes_;
        events += s.tracker.events();
        for (std::size_t slot = 0; slot < s.bySlot.size(); ++slot) {
            const ScopeTotals& t = s.bySlot[slot];
            // Skips slots that never closed a scope. It also keeps `calls` above zero in the rows,
            // which the mean column divides by.
            if (t.calls == 0) continue;
            // Keyed by the name's text, since the same scope can have different slot numbers in
            // different processes.
            Row& r = rows[s.tracker.names().slot(uint32_t(slot)).text];
            r.calls += t.calls;
            r.total += t.total;
            r.self += t.self;
            r.durations.merge(t.durations);
            // Age is checked here because a slot is only cleared when its scope closes again. At
            // second 12 the seconds 7 to 12 count; a slot still holding second 6 is left out.
            for (const SecondTotals& second : t.recent) {
                // The running second and the kRecentSeconds before it.
                if (second.second < 0 || second.second < nowSecond - kRecentSeconds) continue;
                r.recentCalls += second.calls;
                r.recentTotal += second.total;
                r.recentDurations.merge(second.durations);
            }
        }
        for (const auto& t : s.tracker.threads()) {
            const std::string* name =
                sink->sideFile_ != nullptr ? sink->sideFile_->info().threadName(t->threadId) : nullptr;
            threads.push_back(ThreadRow{sink->pid_, t->threadId,
                                        name != nullptr ? quindral::reader::escapeControls(*name) : std::string(),
                                        t->events, t->closedScopes, t->topLevelTime});
        }
    }
    std::vector<Row*> order;
    // The pointers into `rows` stay valid while sorting, as no entry is added or removed
    // afterwards.
    for (auto& entry : rows) {
        entry.second.name = quindral::reader::escapeControls(entry.first);
        order.push_back(&entry.second);
    }
    // Scopes busy in the last seconds come first; quiet ones follow by overall total, and the name
    // settles ties so that rows don't swap places between draws.
    std::sort(order.begin(), order.end(), [](const Row* a, const Row* b) {
        if (a->recentTotal != b->recentTotal) return a->recentTotal > b->recentTotal;
        if (a->total != b->total) return a->total > b->total;
        return a->name < b->name;
    });

    // Columns from the left, as many as fit beside a name of 12 columns at
    // least; the name takes the room left.
    struct Column {
        const char* title;
        std::string (*value)(const Row&);
    };
    static const Column kColumns[] = {
        {"calls", [](const Row& r) { return std::to_string(r.calls); }},
        {"total", [](const Row& r) { return duration(double(r.total)); }},
        {"self", [](const Row& r) { return duration(double(r.self)); }},
        {"mean", [](const Row& r) { return duration(double(r.total) / double(r.calls)); }},
        {"p99", [](const Row& r) { return duration(double(r.durations.percentile(0.99, 0, INT64_MAX))); }},
        {"5s calls", [](const Row& r) { return std::to_string(r.recentCalls); }},
        {"5s total", [](const Row& r) { return r.recentCalls ? duration(double(r.recentTotal)) : std::string("-"); }},
        {"5s p99",
         [](const Row& r) {
             return r.recentCalls ? duration(double(r.recentDurations.percentile(0.99, 0, INT64_MAX)))
                                  : std::string("-");
         }},
    };
    constexpr int kColumnWidth = 10, kMinName = 12;
    // At width 80, (80 - 12) / 10 gives 6 columns and leaves 20 for the name; all eight fit from
    // width 92.
    const int columns = std::clamp((width - kMinName) / kColumnWidth, 1, int(std::size(kColumns)));
    const std::size_t nameWidth = std::size_t(std::max(kMinName, width - columns * kColumnWidth));

    std::string out;
    const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
    const std::string head =
        fmt::format("quindral top: {} process{} ({} ended), {} events, {:.0f} s; q stops", processesSeen_,
                    processesSeen_ == 1 ? "" : "es", processesEnded_, events, secs);
    out += fitted(head, std::size_t(width)) + "\n\n";
    std::string titles = fitted("scope", nameWidth);
    for (int c = 0; c < columns; ++c) titles += fmt::format("{:>{}}", kColumns[c].title, kColumnWidth);
    out += titles + "\n";

    const int threadRows = std::min<int>(int(threads.size()), std::max(1, (height - 6) / 3));
    const int scopeRows = std::max(1, height - 5 - threadRows - 2);
    for (int i = 0; i < scopeRows && i < int(order.size()); ++i) {
        std::string line = fitted(order[std::size_t(i)]->name, nameWidth);
        for (int c = 0; c < columns; ++c)
            line += fmt::format("{:>{}}", kColumns[c].value(*order[std::size_t(i)]), kColumnWidth);
        out += line + "\n";
    }
    if (order.empty()) out += "(no scope has closed yet)\n";

    std::sort(threads.begin(), threads.end(), [](const ThreadRow& a, const ThreadRow& b) {
        return a.events != b.events ? a.events > b.events : a.tid < b.tid;
    });
    // Thread rows: the numbers at the right, the thread's name in the room left.
    const auto threadLine = [&](const std::string& pid, const std::string& tid, const std::string& name,
                                const std::string& eventCount, const std::string& scopes, const std::string& busy) {
        const std::string numbers = fmt::format("{:>12}{:>12}{:>12}", eventCount, scopes, busy);
        // 18 is the width of the two id fields with their spaces. The numbers normally take 36, so
        // at width 80 the name gets 26.
        const int threadNameWidth = std::max(1, width - 18 - int(numbers.size()));
        return fitted(fmt::format("{:>8} {:>8} ", pid, tid) + fitted(name, std::size_t(threadNameWidth)) + numbers,
                      std::size_t(width)) +
               "\n";
    };
    out += "\n" + threadLine("process", "thread", "name", "events", "scopes", "in scopes");
    for (int i = 0; i < threadRows; ++i) {
        const ThreadRow& t = threads[std::size_t(i)];
        // The process id is -1 until setProcess() has been called, and shows as "?".
        out += threadLine(t.pid < 0 ? std::string("?") : std::to_string(t.pid), std::to_string(t.tid), t.name,
                          std::to_string(t.events), std::to_string(t.scopes), duration(double(t.busy)));
    }
    return out;
}

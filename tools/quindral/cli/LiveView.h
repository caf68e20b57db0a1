#pragma once

// The live view of `record --top` (also `quindral top`): while recording, the
// hottest scopes (calls, total, self, mean, p99; over the last seconds and
// overall) and the busiest threads of every recorded process, redrawn on the
// terminal at most twice a second and fitted to its width.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/Platform.h"
#include "reader/StreamDecoder.h"
#include "reader/ProcessInfo.h"
#include "reader/TraceInfo.h"

class LiveViewSink;

class LiveView {
public:
    // Seconds that "recent" covers.
    static constexpr int kRecentSeconds = 5;
    // Least time between two redraws.
    static constexpr std::chrono::milliseconds kRedrawInterval{500};

    // Null, with `error` saying why, without a terminal to draw on.
    static std::unique_ptr<LiveView> open(std::string& error);
    ~LiveView();

    void processStarted(int64_t pid);
    void processEnded(int64_t pid);
    // Takes typed keys and redraws when kRedrawInterval has passed.
    void refresh();
    // Whether `q` was typed.
    bool quitRequested() const { return quit_; }
    // Gives the terminal back; later calls do nothing.
    void close();

    // The screen for `width` columns and `height` rows (each line at most
    // `width` columns wide; no escape sequences), from what the sinks hold.
    std::string render(int width, int height) const;

private:
    friend class LiveViewSink;
    explicit LiveView(std::unique_ptr<LiveTerminal> terminal);

    std::unique_ptr<LiveTerminal> terminal_;
    std::vector<LiveViewSink*> sinks_;  // registered by each sink for its life
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now(), lastDraw_;
    int processesSeen_ = 0, processesEnded_ = 0;
    bool quit_ = false;
};

// A recording's decoder sink: tells the side file which threads have events
// and, with a view, keeps the scopes and threads of its process for it.
// Memory grows with the number of names and threads, never with the number
// of events.
class LiveViewSink final : public quindral::reader::DecodeSink {
public:
    explicit LiveViewSink(LiveView* view);
    ~LiveViewSink() override;
    LiveViewSink(const LiveViewSink&) = delete;
    LiveViewSink& operator=(const LiveViewSink&) = delete;

    void onName(uint64_t offset, uint32_t id, std::string_view text) override;
    void onEvents(const quindral::reader::Event* events, std::size_t count, uint64_t firstOffset) override;

    // The process recorded, and its side file, which names its threads
    // (`sideFile` outlives the sink).
    void setProcess(int64_t pid, quindral::reader::SideFileRecorder* sideFile) {
        pid_ = pid;
        sideFile_ = sideFile;
    }

private:
    friend class LiveView;
    struct Scopes;

    LiveView* view_;
    std::unique_ptr<Scopes> scopes_;  // only with a view
    int64_t pid_ = -1;
    quindral::reader::SideFileRecorder* sideFile_ = nullptr;
};

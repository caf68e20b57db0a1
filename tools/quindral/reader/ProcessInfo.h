#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "reader/TraceInfo.h"

namespace quindral::reader {

// Reads the name, command line and thread names of a running process into
// `info` (Linux: /proc/PID/comm, /proc/PID/cmdline, /proc/PID/task/*/comm).
// Threads already in `info` keep their names when they have ended since.
// Best effort: a process or thread that ends while it is read is simply
// missed. Returns whether anything in `info` changed. Elsewhere it reads
// nothing and returns false.
bool captureProcessInfo(int64_t pid, TraceInfo& info);

// Keeps the side file of a trace being recorded from a live process:
// onConnected() reads the process and writes the file, poll() (call it often;
// it looks again at most every 100 ms) adds threads that appeared and
// rewrites the file when something changed, finish() takes a last look.
// The file is created exclusively: an existing one is left alone and
// reported in error(). Failures never stop the recording; the first one is
// kept in error() and the side file is not written further. On Windows the
// process's names are not read and no side file is written.
class SideFileRecorder {
public:
    // With `replaceExisting` (record --force) a side file already at the name
    // is replaced; otherwise it is left alone and reported. An empty
    // `tracePath` (a trace written through a descriptor or device): none.
    SideFileRecorder(std::string tracePath, bool replaceExisting);

    // Captures the process's names; nothing is written before dataArrived().
    void onConnected(int64_t pid);
    // The trace holds data now: from here on the side file is kept up to date.
    void dataArrived();
    // A thread that has events in the trace; only such threads are written.
    void threadSeen(uint32_t tid);
    void poll();
    void finish();
    // Removes the side file again (the recording produced no trace).
    void discard();

    const std::string& error() const { return error_; }
    const TraceInfo& info() const { return info_; }

private:
    void save();

    std::string path_;
    TraceInfo info_;
    std::vector<uint32_t> seen_;  // threads with events in the trace, sorted
    uint32_t lastSeen_ = 0;
    bool seenChanged_ = false;
    bool replaceExisting_ = false;
    bool active_ = false;
    bool saving_ = false;
    bool written_ = false;
    std::chrono::steady_clock::time_point lastLook_{};
    std::string error_;
};

}  // namespace quindral::reader

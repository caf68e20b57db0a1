#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quindral::reader {

// What the recorder learnt about the traced process besides its stream,
// kept in a side file beside the trace (`<trace file>.info.json`) so that the
// trace stays the library's stream byte for byte:
//
//   {"format":"quindral-trace-info","version":1,"pid":N,"process_name":"...",
//    "command_line":[...],"recording_started_utc":"ISO-8601",
//    "recording_started_unix_us":N,"threads":[{"tid":N,"name":"..."}]}
//
// Names come from the system while recording and are best effort: a thread
// that started and ended between two looks is missing, and a thread keeps
// the name it had when last seen. The recorder keeps only threads that have
// events in the trace, so the file's size follows from the trace's.
struct ThreadName {
    uint32_t tid = 0;
    std::string name;
};

struct TraceInfo {
    int64_t pid = 0;
    std::string processName;
    std::vector<std::string> commandLine;
    std::string recordingStartedUtc;
    int64_t recordingStartedUnixUs = 0;
    std::vector<ThreadName> threads;  // by tid, each tid once
    // False when there is no side file and the threads' names are the ones
    // the stream carries: the process fields are then unknown.
    bool fromSideFile = true;

    // The name the library gives its flush thread.
    static constexpr const char* kLibraryThreadName = "quindral-flush";
    static bool isLibraryThread(std::string_view name) { return name == kLibraryThreadName; }

    const std::string* threadName(uint32_t tid) const;
    // Adds a thread or renames it; returns whether anything changed.
    bool setThreadName(uint32_t tid, std::string name);
};

// How tools show a thread's recorded name: as it is, the library's flush
// thread marked as the tracing library's own; empty without a name.
std::string shownThreadName(const TraceInfo* info, uint32_t tid);

std::string traceInfoPath(const std::string& tracePath);

std::string traceInfoToJson(const TraceInfo& info);
// Returns an empty string, or why the text is not a side file of this kind.
std::string traceInfoFromJson(std::string_view text, TraceInfo& out);

enum class TraceInfoLoad { Loaded, Absent, Invalid };
// Reads the side file of `tracePath` if there is one (at most 1 MiB and 8
// bytes per byte of the trace, which holds every side file the recorder
// writes); on Invalid, `error` says why in one line.
TraceInfoLoad loadTraceInfo(const std::string& tracePath, TraceInfo& out, std::string& error);

// Writes `info` to `path` through a temporary file beside it (created
// exclusively, never through a symlink) that is then renamed into place.
// With `replace` false an existing file at `path` is left alone and reported
// as an error. Returns an empty string or the reason it failed. POSIX only.
std::string saveTraceInfo(const std::string& path, const TraceInfo& info, bool replace);

}  // namespace quindral::reader

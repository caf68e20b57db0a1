/*
 * Keeps a trace's process details and thread names, and stores them as a JSON side file next to
 * the trace. Lookups and updates share one vector of threads sorted by tid. Writing goes through
 * traceInfoToJson(); loading reads the file up to a size limit and passes the text to
 * traceInfoFromJson(), which fills the caller's object only if the whole document is accepted.
 */
#include "reader/TraceInfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quindral::reader {

namespace {
constexpr const char* kFormat = "quindral-trace-info";
// The reader accepts exactly this number, so raising it makes existing side files unreadable
// unless traceInfoFromJson() is changed too.
constexpr int kVersion = 1;
// A side file holds the process's fields (its command line read up to
// 64 KiB, so at most 384 KiB escaped) and, as the recorder writes it, only
// threads that have events in the trace: each such thread holds at least one
// 32-byte event, and its entry (a name of at most 15 bytes, 90 escaped) takes
// under 128 bytes. So 1 MiB plus 8 bytes per byte of the trace holds every
// side file the recorder writes, and bounds what a forged one costs.
constexpr uint64_t kFixedSideFileBytes = 1 << 20;
constexpr uint64_t kSideFileBytesPerTraceByte = 8;
}  // namespace

// The binary search needs threads sorted by tid. The returned pointer refers into that vector, so
// a later setThreadName() can invalidate it.
const std::string* TraceInfo::threadName(uint32_t tid) const {
    const auto it = std::lower_bound(threads.begin(), threads.end(), tid,
                                     [](const ThreadName& t, uint32_t id) { return t.tid < id; });
    return it != threads.end() && it->tid == tid ? &it->name : nullptr;
}

// Keeps threads sorted and free of duplicate tids by inserting at the lower bound. Returns whether
// anything changed: setting the same name again gives false.
bool TraceInfo::setThreadName(uint32_t tid, std::string name) {
    const auto it = std::lower_bound(threads.begin(), threads.end(), tid,
                                     [](const ThreadName& t, uint32_t id) { return t.tid < id; });
    if (it != threads.end() && it->tid == tid) {
        if (it->name == name) return false;
        it->name = std::move(name);
        return true;
    }
    threads.insert(it, ThreadName{tid, std::move(name)});
    return true;
}

// Returns an empty string both for a null info and for a thread without a name.
std::string shownThreadName(const TraceInfo* info, uint32_t tid) {
    const std::string* name = info ? info->threadName(tid) : nullptr;
    if (!name) return {};
    return TraceInfo::isLibraryThread(*name) ? *name + " (tracing library)" : *name;
}

std::string traceInfoPath(const std::string& tracePath) { return tracePath + ".info.json"; }

std::string traceInfoToJson(const TraceInfo& info) {
    using nlohmann::ordered_json;
    const ordered_json doc = {{"format", kFormat},
                              {"version", kVersion},
                              {"pid", info.pid},
                              {"process_name", info.processName},
                              {"command_line", info.commandLine},
                              {"recording_started_utc", info.recordingStartedUtc},
                              {"recording_started_unix_us", info.recordingStartedUnixUs}};
    // Compact, one thread a line. Names are bytes from the system:
    // ill-formed UTF-8 becomes U+FFFD.
    std::string text = doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    // The object is reopened to add the threads by hand, which gives the line breaks a compact
    // dump would not. The fields before it are fixed, so the comma that follows always has a
    // member in front of it.
    text.pop_back();  // the closing brace
    text += ",\n\"threads\":[";
    bool first = true;
    for (const ThreadName& t : info.threads) {
        // The separator goes before each entry, so no comma trails the last one and an empty list
        // is written as [].
        text += first ? "\n" : ",\n";
        first = false;
        text += ordered_json{{"tid", t.tid}, {"name", t.name}}.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
    text += "]}\n";
    return text;
}

// Returns an empty string on success, otherwise the reason. Absent optional fields keep their
// defaults, but format and version must be present.
std::string traceInfoFromJson(std::string_view text, TraceInfo& out) {
    using nlohmann::json;
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // tests.
    const json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return "not a JSON object";
    const auto format = doc.find("format");
    if (format == doc.end() || *format != kFormat) return fmt::format("\"format\" is not \"{}\"", kFormat);
    const auto version = doc.find("version");
    if (version == doc.end() || !version->is_number_integer() || *version != kVersion)
        return fmt::format("unsupported \"version\" (this reader knows {})", kVersion);
    // Filled in place of out, so a document rejected halfway leaves the caller's object as it was.
    TraceInfo info;
    std::string bad;
    // Copies one optional field after checking its type, since get_to() throws on a mismatch. Only
    // the first wrong field is remembered, and it is reported after the threads are checked, so a
    // fault in the threads takes precedence.
    const auto take = [&](const char* key, auto& into, auto isType) {
        const auto it = doc.find(key);
        if (it == doc.end()) return;
        if (!isType(*it)) {
            if (bad.empty()) bad = fmt::format("\"{}\" has the wrong type", key);
            return;
        }
        it->get_to(into);
    };
    const auto isInt = [](const json& j) { return j.is_number_integer(); };
    const auto isString = [](const json& j) { return j.is_string(); };
    take("pid", info.pid, isInt);
    take("process_name", info.processName, isString);
    take("recording_started_utc", info.recordingStartedUtc, isString);
    take("recording_started_unix_us", info.recordingStartedUnixUs, isInt);
    take("command_line", info.commandLine, [](const json& j) {
        return j.is_array() && std::all_of(j.begin(), j.end(), [](const json& a) { return a.is_string(); });
    });
    const auto threads = doc.find("threads");
    if (threads != doc.end()) {
        if (!threads->is_array()) return "\"threads\" is not an array";
        for (const json& t : *threads) {
            const auto tid = t.is_object() ? t.find("tid") : t.end();
            const auto name = t.is_object() ? t.find("name") : t.end();
            // The order matters: the iterators are dereferenced only once both are known to exist.
            // The range is checked before the conversion to uint32_t, so 4294967296 is refused
            // instead of wrapping to 0; negative tids fail the unsigned test.
            if (!t.is_object() || tid == t.end() || name == t.end() || !tid->is_number_unsigned() ||
                *tid > json(UINT32_MAX) || !name->is_string())
                return "an entry of \"threads\" is not {\"tid\":N,\"name\":\"...\"}";
            // Entries may come in any order, and a repeated tid takes its last name.
            info.setThreadName(tid->get<uint32_t>(), name->get<std::string>());
        }
    }
    if (!bad.empty()) return bad;
    out = std::move(info);
    return {};
}

// Sets error only when returning Invalid, and changes out only when returning Loaded.
TraceInfoLoad loadTraceInfo(const std::string& tracePath, TraceInfo& out, std::string& error) {
    const std::string path = traceInfoPath(tracePath);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        // A side file is optional, so a missing one is no error; other failures to open it are.
        if (errno == ENOENT) return TraceInfoLoad::Absent;
        error = fmt::format("cannot open {}: {}", path, std::strerror(errno));
        return TraceInfoLoad::Invalid;
    }
    std::error_code noSize;
    const std::uintmax_t traceBytes = std::filesystem::file_size(std::filesystem::u8path(tracePath), noSize);
    // A trace of 1000000 bytes allows 1048576 + 8000000 = 9048576 bytes. If its size cannot be
    // read, only the fixed part applies. Capping the trace size at 2^40 keeps the product at 2^43
    // or less, far from overflow.
    const uint64_t limit =
        kFixedSideFileBytes + (noSize ? 0 : std::min<uint64_t>(traceBytes, uint64_t(1) << 40) * kSideFileBytesPerTraceByte);
    std::string text;
    char piece[1 << 16];
    std::size_t n = 0;
    while (text.size() <= limit) {
        // Reads at most one byte past the limit, which is enough to recognize a file that is too
        // large without loading the rest. The loop condition keeps the requested size at 1 or
        // more.
        const std::size_t got = std::fread(piece, 1, std::size_t(std::min<uint64_t>(sizeof piece, limit + 1 - text.size())), f);
        if (got == 0) break;
        text.append(piece, got);
    }
    n = text.size();
    // fread() returns 0 at the end and on failure alike; ferror() tells them apart and must be
    // asked before the file is closed.
    const bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        error = fmt::format("error reading {}", path);
        return TraceInfoLoad::Invalid;
    }
    if (n > limit) {
        error = fmt::format("{}: larger than {} bytes (1 MiB and 8 bytes per byte of the trace); ignored", path,
                            limit);
        return TraceInfoLoad::Invalid;
    }
    const std::string why = traceInfoFromJson(text, out);
    if (!why.empty()) {
        error = fmt::format("{}: {}; ignored", path, why);
        return TraceInfoLoad::Invalid;
    }
    return TraceInfoLoad::Loaded;
}

}  // namespace quindral::reader

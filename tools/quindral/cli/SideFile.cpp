#include <filesystem>

#include "cli/Commands.h"
#include "reader/StreamThreadNames.h"

namespace {

std::unique_ptr<quindral::reader::TraceInfo> loadSideFileOnly(const std::string& tracePath) {
    using namespace quindral::reader;
    auto info = std::make_unique<TraceInfo>();
    std::string error;
    switch (loadTraceInfo(tracePath, *info, error)) {
    case TraceInfoLoad::Loaded: return info;
    case TraceInfoLoad::Absent: return nullptr;
    case TraceInfoLoad::Invalid: report_error("note: " + error); return nullptr;
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<quindral::reader::TraceInfo> loadSideFile(const std::string& tracePath) {
    using namespace quindral::reader;
    auto info = loadSideFileOnly(tracePath);
    // The names the trace carries win over the side file's: the program gave
    // them, or the library took them at each thread's first event. Only a
    // regular file can be read twice (not standard input, a FIFO or a
    // device); a read error shows in the command's own read.
    std::error_code ignored;
    if (tracePath == "-" || !std::filesystem::is_regular_file(tracePath, ignored)) return info;
    std::vector<ThreadName> named;
    if (!readStreamThreadNames(tracePath, named).empty() || named.empty()) return info;
    if (!info) {
        info = std::make_unique<TraceInfo>();
        info->fromSideFile = false;
    }
    for (ThreadName& thread : named) info->setThreadName(thread.tid, std::move(thread.name));
    return info;
}

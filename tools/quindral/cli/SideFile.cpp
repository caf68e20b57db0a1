#include "cli/Commands.h"

std::unique_ptr<quindral::reader::TraceInfo> loadSideFile(const std::string& tracePath) {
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

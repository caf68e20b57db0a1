#include "reader/ProcessInfo.h"

namespace quindral::reader {

// The names the side file keeps are read from /proc, which Windows lacks.
bool captureProcessInfo(int64_t, TraceInfo&) { return false; }

SideFileRecorder::SideFileRecorder(std::string tracePath, bool replaceExisting)
    : path_(traceInfoPath(tracePath)), replaceExisting_(replaceExisting) {}
void SideFileRecorder::onConnected(int64_t) {}
void SideFileRecorder::dataArrived() {}
void SideFileRecorder::threadSeen(uint32_t) {}
void SideFileRecorder::poll() {}
void SideFileRecorder::finish() {}
void SideFileRecorder::discard() {}
void SideFileRecorder::save() {}

std::string saveTraceInfo(const std::string& path, const TraceInfo&, bool) {
    return "side files are not written on Windows: " + path;
}

}  // namespace quindral::reader

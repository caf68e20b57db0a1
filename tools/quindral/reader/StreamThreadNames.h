#pragma once

#include <string>
#include <vector>

#include "reader/TraceInfo.h"

namespace quindral::reader {

// The thread names a trace carries itself: events of type kThreadName, each
// naming its thread by a name record's text. A thread's last such event wins.
// They are preferred to a side file's names, which come from the system while
// recording and may miss short-lived threads.
//
// Reads the file twice (which ids name which thread, then those ids' texts),
// so memory stays bounded whatever the trace holds: at most kMaxThreads
// threads, each name cut to kMaxNameBytes. Returns an empty string or why the
// file could not be read; a stream fault only ends the scan, keeping what came
// before it.
constexpr std::size_t kMaxStreamThreads = 1u << 16;
constexpr std::size_t kMaxStreamThreadNameBytes = 1024;
std::string readStreamThreadNames(const std::string& path, std::vector<ThreadName>& out);

}  // namespace quindral::reader

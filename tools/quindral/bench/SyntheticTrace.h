#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quindral::reader::bench {

struct SyntheticOptions {
    uint64_t targetBytes = 64ull << 20;  // stops at the first buffer boundary past this
    unsigned threads = 8;
    unsigned names = 400;
    unsigned maxDepth = 12;
    uint32_t seed = 1;
};

// Produces a well-formed trace shaped like a real one: full 10240-event
// buffers of interleaved threads with nested scopes, each name announced
// before the buffer that first uses it, time and CPU times advancing, and
// every scope closed at the end. Hands it to `sink` one record group at a
// time, so memory stays at one buffer.
void generateSyntheticTrace(const SyntheticOptions& options, const std::function<void(std::string_view)>& sink);

// Writes the trace to `path` unless a file of at least the target size is
// already there. Returns the file's size.
uint64_t ensureSyntheticTraceFile(const std::string& path, const SyntheticOptions& options);

}  // namespace quindral::reader::bench

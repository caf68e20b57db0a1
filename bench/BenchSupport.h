// Shared pieces of the benchmark binary: the allocation counters kept by its
// operator new, a storage that discards, and the results that the summary
// printed after the run compares.
#ifndef QUINDRAL_BENCH_BENCHSUPPORT_H
#define QUINDRAL_BENCH_BENCHSUPPORT_H

#include <atomic>
#include <cstdint>
#include <string>

#include "quindral/IFlushStorage.h"

namespace bench {

// Every allocation made in the process since it started, by any thread.
extern std::atomic<std::uint64_t> allocations;
// Allocations of exactly one buffer's event slots, full-sized or a lane's
// first size: each one is a buffer made (buffers are never freed, so this
// counts the buffers in existence), and their bytes.
extern std::atomic<std::uint64_t> bufferAllocations;
extern std::atomic<std::uint64_t> bufferBytes;

// Accepts and drops every byte: recording benchmarks measure recording, not
// the storage (which the flush benchmarks measure on their own).
class DiscardingStorage final : public IFlushStorage {
public:
    void write(const char*, int size) override { bytes.fetch_add(static_cast<std::uint64_t>(size), std::memory_order_relaxed); }
    void flush() override {}
    void open() override {}
    void close() override {}
    std::atomic<std::uint64_t> bytes{0};
};

// Points the process-wide manager at a discarding storage, once; every
// benchmark on the singleton calls it first.
void useDiscardingStorageForSingleton();

// A fresh directory under the system's temporary directory, made once per
// process and removed at exit, for the files that the benchmarks write.
const std::string& scratchDirectory();

}  // namespace bench

#endif

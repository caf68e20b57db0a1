// Decode, stats and export throughput on a synthetic trace file.
//
//   QUINDRAL_BENCH_MB=1024 ./quindral_reader_bench
//
// The trace (default 64 MB) is generated once into $TMPDIR (or /tmp) and read
// from the file, as the tool reads it. Exports are produced in full but not
// written to disk. peak_rss_MB is the process's high-water mark so far.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <sys/resource.h>

#include "SyntheticTrace.h"
#include "reader/Analysis.h"
#include "reader/ChromeJsonExporter.h"
#include "reader/FxtExporter.h"
#include "reader/Stats.h"
#include "reader/StreamEncoding.h"

namespace {

using namespace quindral::reader;

struct TraceFile {
    std::string path;
    uint64_t bytes;
};

// The static local is set up on the first call only, so all benchmarks in the process share one
// file and one size.
const TraceFile& traceFile() {
    static const TraceFile file = [] {
        bench::SyntheticOptions o;
        // The value is in MiB: 1024 becomes 1024 << 20 = 1073741824 bytes. Without the variable
        // the default of SyntheticOptions stands.
        if (const char* mb = std::getenv("QUINDRAL_BENCH_MB")) o.targetBytes = std::strtoull(mb, nullptr, 10) << 20;
        const char* dir = std::getenv("TMPDIR");
        // The size is part of the name, so runs with different sizes do not pick up each other's
        // file: 1024 gives quindral-bench-1024MB.bin.
        const std::string path = std::string(dir ? dir : "/tmp") + "/quindral-bench-" +
                                 std::to_string(o.targetBytes >> 20) + "MB.bin";
        return TraceFile{path, bench::ensureSyntheticTraceFile(path, o)};
    }();
    return file;
}

// The peak never falls while the process lives, so a benchmark shows at least the peak of those
// that ran before it. Run one alone to see its own.
double peakRssMb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;  // kB on Linux
}

void finishRun(benchmark::State& state, uint64_t events, uint64_t outBytes = 0) {
    // Throughput counts the bytes of the trace read, once per iteration, also for the exports.
    // events and outBytes, by contrast, are the figures of a single iteration.
    state.SetBytesProcessed(int64_t(state.iterations() * traceFile().bytes));
    state.counters["events"] = double(events);
    // This is in units of 10^6 bytes, while the requested size is in MiB: a file of exactly 64 MiB
    // shows as 67.1.
    state.counters["trace_MB"] = double(traceFile().bytes) / 1e6;
    // Decode and stats pass no output size, and the counter is then left out instead of shown as
    // 0.
    if (outBytes) state.counters["output_MB"] = double(outBytes) / 1e6;
    state.counters["peak_rss_MB"] = peakRssMb();
}

// Does no more than count, so that BM_Decode measures decoding and not the work of a consumer.
// Events arrive in batches, hence the addition of n.
class NullSink final : public DecodeSink {
public:
    void onName(uint64_t, uint32_t, std::string_view) override {}
    void onEvents(const Event* e, std::size_t n, uint64_t) override {
        benchmark::DoNotOptimize(e);
        count += n;
    }
    uint64_t count = 0;
};

void BM_Decode(benchmark::State& state) {
    uint64_t events = 0;
    for (auto _ : state) {
        // A new sink for each pass keeps count at the events of one pass; a shared one would add
        // them up over the iterations.
        NullSink sink;
        StreamDecoder decoder(sink);
        decodeFile(traceFile().path, decoder);
        events = sink.count;
    }
    finishRun(state, events);
}

void BM_Stats(benchmark::State& state) {
    uint64_t events = 0;
    for (auto _ : state) {
        ScopeTracker tracker;
        StatsCollector stats;
        const TraceSummary s = analyzeFile(traceFile().path, tracker, stats);
        // Sorting and formatting the table belong to the measured work, and DoNotOptimize keeps
        // the unused text from being optimised away.
        benchmark::DoNotOptimize(formatStats(StatsFormat::Table, stats.sorted(tracker.names()), tracker, s));
        events = s.events;
    }
    finishRun(state, events);
}

// One body serves every exporter that has this constructor, begin and end. The tracker, output and
// exporter are made anew for each iteration, so no state carries over.
template <class Exporter>
void BM_Export(benchmark::State& state) {
    uint64_t events = 0, out = 0;
    for (auto _ : state) {
        Output output(Output::Mode::Discard);
        ScopeTracker tracker;
        Exporter exporter(tracker, output, ExportOptions{1, "bench"});
        exporter.begin();
        const TraceSummary s = analyzeFile(traceFile().path, tracker, exporter);
        exporter.end(s);
        events = s.events;
        // Read after end, so that what the exporter writes last is counted too.
        out = output.bytesOut();
    }
    finishRun(state, events, out);
}

// Hostile input: M enters of one name, then M exits of another, none of
// which closes anything. The time per event stays flat as M grows.
void BM_StrayExitsUnderADeepStack(benchmark::State& state) {
    const auto m = static_cast<int32_t>(state.range(0));
    std::vector<Event> events;
    for (int32_t i = 0; i < m; ++i) events.push_back(Event{i, 7, 1, kEnter, 0, 0});
    // The first field runs on from the enters: with m = 10000 they carry 0 to 9999 and the exits
    // 10000 to 19999. Both use 7 in the second field, but name 2 instead of 1, so no exit matches
    // an open enter.
    for (int32_t i = 0; i < m; ++i) events.push_back(Event{m + i, 7, 2, kExit, 0, 0});
    std::string stream;
    // The ids 1 and 2 are those the events above refer to; their names go into the stream ahead of
    // the buffer.
    appendNameRecord(stream, 1, "a");
    appendNameRecord(stream, 2, "b");
    appendBufferRecord(stream, events);
    for (auto _ : state) {
        ScopeTracker tracker;
        StatsCollector stats;
        benchmark::DoNotOptimize(analyzeBytes(stream, tracker, stats).strayExits);
    }
    // Each iteration handles m enters and m exits, so 20000 items for m = 10000. A steady item
    // rate across the sizes means a flat cost per event.
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * m);
    state.counters["peak_rss_MB"] = peakRssMb();
}

// m grows tenfold from step to step, so the time should too; a search through the whole stack at
// each exit would make it grow about a hundredfold.
BENCHMARK(BM_StrayExitsUnderADeepStack)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
// Rates are based on wall-clock time, because time spent waiting for the file does not show up as
// CPU time.
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Export, ChromeJsonExporter)->Name("BM_ExportJson")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Export, FxtExporter)->Name("BM_ExportFxt")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

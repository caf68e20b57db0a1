/*
 * Builds a trace from a seeded pseudo-random generator, so the same options give the same events,
 * and stores it in a file on request. Each step picks a thread and opens or closes one scope on
 * it, and events gather until a buffer is full. Pending name records and that buffer then go to
 * the sink as one piece. The file writer is such a sink and adds up the sizes it is handed.
 */
#include "SyntheticTrace.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

#include "reader/StreamEncoding.h"

namespace quindral::reader::bench {

namespace {
constexpr std::size_t kBufferEvents = 10240;

// Xorshift generator: a state of zero would stay zero for ever. The 32-bit seed cannot cancel the
// upper half of the constant it is mixed with, so the state starts nonzero.
struct Rng {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 11);
    }
};

struct SynthThread {
    uint32_t tid;
    std::vector<uint32_t> stack;
    uint64_t user = 0, kernel = 0;
};
}  // namespace

void generateSyntheticTrace(const SyntheticOptions& o, const std::function<void(std::string_view)>& sink) {
    Rng rng{0x9E3779B97F4A7C15ull ^ o.seed};
    std::vector<SynthThread> threads;
    for (unsigned i = 0; i < o.threads; ++i) threads.push_back({1000 + i, {}, 0, 0});
    std::vector<bool> announced(o.names, false);
    std::vector<Event> events;
    events.reserve(kBufferEvents);
    std::string chunk;
    uint64_t written = 0;
    int64_t time = 0;
    const auto nameId = [](unsigned n) { return 0x00400000u + n * 16; };
    // The view given to the sink points into `chunk`, which is cleared right after, so it is good
    // only during the call.
    const auto flush = [&] {
        appendBufferRecord(chunk, events);
        sink(chunk);
        written += chunk.size();
        chunk.clear();
        events.clear();
    };
    bool closing = false;
    for (;;) {
        // From here on no scope is opened and a step closes at most one, until the stacks of all
        // threads are empty.
        if (!closing && written >= o.targetBytes) closing = true;
        SynthThread& t = threads[rng.next() % threads.size()];
        time += rng.next() % 3;
        t.user += rng.next() % 20;
        t.kernel += rng.next() % 4 == 0;
        const bool push = !closing && (t.stack.empty() || (t.stack.size() < o.maxDepth && rng.next() % 2 == 0));
        if (push) {
            const unsigned n = rng.next() % o.names;
            if (!announced[n]) {
                announced[n] = true;
                appendNameRecord(chunk, nameId(n), "synthetic::scope_" + std::to_string(n));
            }
            t.stack.push_back(nameId(n));
            events.push_back(Event{int32_t(uint32_t(time)), t.tid, nameId(n), kEnter, t.kernel, t.user});
        } else if (!t.stack.empty()) {
            events.push_back(Event{int32_t(uint32_t(time)), t.tid, t.stack.back(), kExit, t.kernel, t.user});
            t.stack.pop_back();
        }
        if (events.size() == kBufferEvents) flush();
        if (closing) {
            bool allClosed = true;
            for (const SynthThread& th : threads) allClosed = allClosed && th.stack.empty();
            if (allClosed) break;
        }
    }
    if (!events.empty() || !chunk.empty()) flush();
}

uint64_t ensureSyntheticTraceFile(const std::string& path, const SyntheticOptions& options) {
    struct stat st {};
    // A finished trace passes this test, since the generator stops only after the target is
    // reached.
    if (::stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) >= options.targetBytes) return uint64_t(st.st_size);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    uint64_t size = 0;
    generateSyntheticTrace(options, [&](std::string_view piece) {
        if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) throw std::runtime_error("write failed");
        size += piece.size();
    });
    if (std::fclose(f) != 0) throw std::runtime_error("write failed");
    return size;
}

}  // namespace quindral::reader::bench

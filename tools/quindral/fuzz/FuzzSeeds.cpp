// Writes a few small traces into a corpus folder to start the fuzzer from.
#include <cstdio>
#include <string>
#include <vector>

#include "reader/StreamEncoding.h"

using namespace quindral::reader;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const auto enter = [](int32_t t, uint32_t tid, uint32_t id) { return Event{t, tid, id, kEnter, 1, 2}; };
    const auto leave = [](int32_t t, uint32_t tid, uint32_t id) { return Event{t, tid, id, kExit, 3, 4}; };
    std::vector<std::string> seeds;
    std::string s;
    appendNameRecord(s, 1, "main");
    appendNameRecord(s, 2, "work \"\xff\"");
    appendBufferRecord(s, std::vector<Event>{enter(1, 7, 1), enter(2, 7, 2), leave(3, 7, 2), leave(4, 8, 9)});
    appendBufferRecord(s, std::vector<Event>{});
    appendBufferRecord(s, std::vector<Event>{enter(int32_t(0x7FFFFFF0u), 8, 1), leave(int32_t(0x80000010u), 8, 1)});
    seeds.push_back(s);
    seeds.push_back(s.substr(0, s.size() - 7));  // cut inside a record
    std::string bad = s;
    bad[14] = 'x';  // unknown tag
    seeds.push_back(bad);
    int n = 0;
    for (const std::string& seed : seeds) {
        // The first byte of each input selects the fuzzer's feeding pattern.
        const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(n++);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 1;
        std::fputc(n * 7, f);
        std::fwrite(seed.data(), 1, seed.size(), f);
        std::fclose(f);
    }
    return 0;
}

// Checks, event by event, a trace of c_traced_program:
//
//   check_c_trace TRACE ITERATIONS
//
// The stream is well formed; each of "c main", "c outer" and "c inner" has one
// name record and "c paused" none; the main thread holds exactly enter and
// exit of "c main" around two worker threads, each of which holds exactly
// ITERATIONS times enter outer, enter inner, exit inner, exit outer, in
// whatever order the threads' records come; times never go back on a thread.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "StreamDecoder.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: check_c_trace TRACE ITERATIONS\n");
        return 2;
    }
    using testing_support::DecodedEvent;
    const auto stream = testing_support::decodeStream(testing_support::readWholeFile(argv[1]));
    const long iterations = std::strtol(argv[2], nullptr, 10);
    std::vector<std::string> failures;
    if (!stream.error.empty()) failures.push_back("malformed stream: " + stream.error);

    std::map<std::string, int> records;
    std::map<std::uint32_t, std::string> table;
    for (const auto& name : stream.names) {
        records[name.text]++;
        table[name.id] = name.text;
    }
    const std::map<std::string, int> wanted{{"c inner", 1}, {"c main", 1}, {"c outer", 1}};
    if (records != wanted) failures.push_back("name records other than one each of main, outer, inner");

    // Per thread, in stream order: "+name" for an enter, "-name" for an exit.
    std::map<std::uint32_t, std::vector<std::string>> threads;
    std::map<std::uint32_t, std::int32_t> lastTime;
    std::vector<std::uint32_t> order;
    for (const DecodedEvent& event : stream.allEvents()) {
        if (threads.count(event.threadId) == 0) order.push_back(event.threadId);
        if (lastTime.count(event.threadId) && event.time < lastTime[event.threadId]) {
            failures.push_back("time goes back on a thread");
        }
        lastTime[event.threadId] = event.time;
        const std::string kind = event.type == 0 ? "+" : event.type == 1 ? "-" : "?";
        threads[event.threadId].push_back(kind + (table.count(event.nameId) ? table[event.nameId] : "<unnamed>"));
    }
    if (threads.size() != 3) {
        failures.push_back(std::to_string(threads.size()) + " threads, expected 3");
    } else {
        // Threads' buffer records interleave in the stream: main is the thread
        // that holds "c main", whichever comes first.
        const std::vector<std::string> mainEvents{"+c main", "-c main"};
        std::vector<std::string> cycle;
        for (long i = 0; i < iterations; ++i) {
            for (const char* step : {"+c outer", "+c inner", "-c inner", "-c outer"}) cycle.push_back(step);
        }
        int mains = 0;
        for (std::uint32_t thread : order) {
            if (threads[thread] == mainEvents) {
                ++mains;
            } else if (threads[thread] != cycle) {
                failures.push_back("a worker's events are not its scopes in order");
            }
        }
        if (mains != 1) failures.push_back("not one thread with main's enter and exit alone");
    }
    for (const auto& failure : failures) std::printf("FAILED: %s\n", failure.c_str());
    std::printf("%zu threads, %zu names checked\n", threads.size(), stream.names.size());
    return failures.empty() ? 0 : 1;
}

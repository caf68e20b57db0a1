// Checks a trace saved from the live pipe of a traced program on Windows,
// on the Linux side. Built for the host by scripts/test-windows.sh.
//
//   check_trace TRACE EVENTS NAME...
//
// The stream must be well formed and hold exactly EVENTS events, one name
// record for each NAME and none other, every event's id named, and on each
// thread an exit for every enter, innermost first.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "StreamDecoder.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: check_trace TRACE EVENTS NAME...\n");
        return 2;
    }
    const auto stream = testing_support::decodeStream(testing_support::readWholeFile(argv[1]));
    std::vector<std::string> failures;
    if (!stream.error.empty()) failures.push_back("malformed stream: " + stream.error);
    const auto events = stream.allEvents();
    const unsigned long expected = std::strtoul(argv[2], nullptr, 10);
    if (events.size() != expected) {
        failures.push_back("events: " + std::to_string(events.size()) + ", expected " + std::to_string(expected));
    }
    std::set<std::string> wanted(argv + 3, argv + argc);
    std::set<std::string> named;
    const auto table = stream.nameTable();
    for (const auto& entry : table) named.insert(entry.second);
    if (named != wanted) failures.push_back("the name records are not those of the program");
    std::map<std::uint32_t, std::vector<std::uint32_t>> open;  // per thread, ids entered
    for (const auto& event : events) {
        if (table.count(event.nameId) == 0) {
            failures.push_back("an event's name id has no name record");
            break;
        }
        auto& stack = open[event.threadId];
        if (event.type == 0) {
            stack.push_back(event.nameId);
        } else if (stack.empty() || stack.back() != event.nameId) {
            failures.push_back("an exit that does not match the innermost enter");
            break;
        } else {
            stack.pop_back();
        }
    }
    for (const auto& thread : open) {
        if (!thread.second.empty()) failures.push_back("a scope left open on a thread");
    }
    for (const auto& failure : failures) std::printf("FAILED: %s\n", failure.c_str());
    std::printf("%zu events on %zu threads, %zu names\n", events.size(), open.size(), table.size());
    return failures.empty() ? 0 : 1;
}

#pragma once

#include <chrono>
#include <ctime>

#include <cstdio>

// What the commands need of the system besides the live endpoint: stop
// requests from the user, whether stderr is a terminal, local time, short
// pauses and byte-exact standard output.

// While one lives, Ctrl-C (on Linux also SIGINT and SIGTERM) ends recording
// cleanly instead of the process: it sets requested() and cuts short a
// pauseFor() or an endpoint wait where the system allows.
class StopRequests {
public:
    StopRequests();  // forgets any earlier request
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    static bool requested();
};

// Whether stderr is a terminal that shows the live progress line.
bool stderrIsTerminal();

std::tm localTime(std::time_t when);

void pauseFor(std::chrono::milliseconds duration);

// stdout, switched where needed so that bytes written reach it unchanged.
std::FILE* binaryStdout();

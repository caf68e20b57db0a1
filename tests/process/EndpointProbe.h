// Whether the live endpoint's name is held, for the test programs.
#ifndef QUINDRAL_TESTS_ENDPOINTPROBE_H
#define QUINDRAL_TESTS_ENDPOINTPROBE_H

#include <cstdio>
#include <cstring>

// True while any process holds the abstract socket name "vmq.trace.pipe.1".
inline bool endpointPresent() {
    FILE* sockets = std::fopen("/proc/net/unix", "r");
    if (sockets == nullptr) return false;
    char line[512];
    bool present = false;
    while (std::fgets(line, sizeof line, sockets) != nullptr) {
        if (std::strstr(line, "@vmq.trace.pipe.1") != nullptr) present = true;
    }
    std::fclose(sockets);
    return present;
}

#endif

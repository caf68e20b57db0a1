// A stand-in for a traced program, for `quindral record -- PROGRAM`:
//   fake_traced_program EXIT_STATUS [EVENTS] [--wait-for-signal|--ignore-interrupts]
// serves its endpoint where the library would (in the folder that
// $QUINDRAL_ENDPOINT names, as "<folder>/<pid>", else in $XDG_RUNTIME_DIR), sends EVENTS enter/exit pairs,
// closes the stream and exits with EXIT_STATUS ("kill" dies by SIGKILL).
// With --wait-for-signal it keeps the stream open after the events until a
// signal ends it (default dispositions); --ignore-interrupts the same, with
// SIGINT ignored. With --exec-sleep it replaces itself with `sleep 1` half
// a second after its reader connected (a program that runs a while, then
// execs), before sending anything.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "FakeEndpoint.h"
#include "TestTraces.h"

using namespace quindral::reader;
using namespace quindral::reader::test;

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string exitStatus = argv[1];
    const int events = argc > 2 ? std::atoi(argv[2]) : 100;
    const bool ignoreInterrupts = argc > 3 && std::strcmp(argv[3], "--ignore-interrupts") == 0;
    const bool waitForSignal = ignoreInterrupts || (argc > 3 && std::strcmp(argv[3], "--wait-for-signal") == 0);
    if (ignoreInterrupts) std::signal(SIGINT, SIG_IGN);
    const char* folder = std::getenv("QUINDRAL_ENDPOINT");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (folder == nullptr && runtime == nullptr) return 65;
    FakeEndpoint endpoint(folder != nullptr ? std::string(folder) + "/" + std::to_string(::getpid())
                                            : std::string(runtime) + "/vmq.trace.pipe.1");
    if (!endpoint.error().empty() || !endpoint.accept(std::chrono::seconds(20))) return 66;
    if (argc > 3 && std::strcmp(argv[3], "--exec-sleep") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::execlp("sleep", "sleep", "1", static_cast<char*>(nullptr));
        return 68;
    }
    StreamBuilder s;
    s.name(1, "work");
    std::vector<Event> batch;
    for (int i = 0; i < events; ++i) {
        batch.push_back(enter(2 * i, 7, 1));
        batch.push_back(leave(2 * i + 1, 7, 1));
    }
    s.buffer(batch);
    if (!endpoint.send(s.bytes, 1 << 16)) return 67;
    if (waitForSignal) {
        for (;;) ::pause();
    }
    endpoint.close();
    if (exitStatus == "kill") ::raise(SIGKILL);
    return std::atoi(exitStatus.c_str());
}

// Connects to the library's named pipe as a viewer would and saves every byte
// it receives to a file, until the traced program closes its end.
//
//   pipe_recorder OUTPUT [SECONDS]    waits up to SECONDS (default 60) for the pipe
//
// Exit code 0 once the stream has ended, 1 if no pipe appeared in time, 2 on
// a usage or file error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <windows.h>

namespace {

const char* const kPipeName = "\\\\.\\pipe\\vmq.trace.pipe.1";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (;;) {
        pipe = CreateFileA(kPipeName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        if (std::chrono::steady_clock::now() > deadline) return 1;
        // Absent or busy: wait a little for an instance, then try again.
        if (!WaitNamedPipeA(kPipeName, 100)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) return 2;
    char chunk[65536];
    DWORD got = 0;
    unsigned long long total = 0;
    // Ends when the writer closes its end (the read then fails, broken pipe).
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        std::fwrite(chunk, 1, got, out);
        total += got;
    }
    std::fclose(out);
    CloseHandle(pipe);
    std::printf("recorded %llu bytes\n", total);
    return 0;
}

// Helpers for the Windows tests: a reader of the named pipe and child
// processes with bounded waits. Windows headers come last, after the
// library's, whose INFINITE constant their macro would otherwise rewrite.
#ifndef QUINDRAL_TESTS_WINDOWSSUPPORT_H
#define QUINDRAL_TESTS_WINDOWSSUPPORT_H

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

namespace windows_support {

// The folder of the running program, with a trailing backslash: the test
// programs, the DLLs and the helpers are built side by side.
inline std::string programFolder() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

// The client end of a named pipe, opened for reading.
class PipeReader {
public:
    PipeReader() = default;
    ~PipeReader() { close(); }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // One attempt to connect; false when there is no pipe or it is busy.
    bool tryConnect(const char* name) {
        handle_ = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return handle_ != INVALID_HANDLE_VALUE;
    }
    // Retries until the pipe exists and is free, at most `bound`.
    bool connect(const char* name, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!tryConnect(name)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            WaitNamedPipeA(name, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Reads until `count` bytes have come or the stream ends.
    std::string read(std::size_t count) {
        std::string bytes;
        char chunk[65536];
        while (bytes.size() < count) {
            DWORD got = 0;
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof chunk, count - bytes.size()));
            if (!ReadFile(handle_, chunk, want, &got, nullptr) || got == 0) break;
            bytes.append(chunk, got);
        }
        return bytes;
    }
    // Reads until the writer closes its end.
    std::string readToEnd() { return read(static_cast<std::size_t>(-1)); }
    HANDLE handle() const { return handle_; }
    void close() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

struct ChildResult {
    bool finished = false;  // false: still running after the bound, and killed
    DWORD exitCode = 0;
    std::string output;     // what it wrote to its standard output
};

// Runs `commandLine` in `folder` and waits at most `bound` for it to end.
inline ChildResult runChild(const std::string& commandLine, const std::string& folder,
                            std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    ChildResult result;
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        folder.empty() ? nullptr : folder.c_str(), &startup, &process);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return result;
    }
    std::thread drain([&] {
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) result.output.append(chunk, got);
    });
    result.finished = WaitForSingleObject(process.hProcess, static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
    if (!result.finished) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    drain.join();
    CloseHandle(readEnd);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

}  // namespace windows_support

#endif

#include "cli/LiveEndpoint.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <windows.h>

namespace {

constexpr const char* kPipePrefix = "\\\\.\\pipe\\";
// A pipe's full name has at most 256 characters.
constexpr std::size_t kMaxPipePath = 256;

std::string systemMessage(DWORD code) {
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.' || text[n - 1] == ' ')) --n;
    if (n == 0) return "error " + std::to_string(code);
    return std::string(text, n);
}

}  // namespace

// The pipe is opened for overlapped reads, so that a wait for data has a time
// limit and the loop above sees stop requests while the program is quiet.
// Bytes of a finished read that the caller's buffer did not take wait in
// `chunk`.
struct LiveConnection::Native {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    bool pending = false;
    std::vector<unsigned char> chunk = std::vector<unsigned char>(64 * 1024);
    std::size_t filled = 0, handedOut = 0;
};

const char* endpointKind() { return "named pipe \\\\.\\pipe\\NAME"; }

bool defaultEndpoint(EndpointAddress& address, std::string&) {
    address = endpointAt(kDefaultEndpointName);
    return true;
}

EndpointAddress endpointAt(const std::string& path) { return EndpointAddress{path, std::string()}; }

bool endpointHeld(const EndpointAddress&) { return false; }

// Pipes have no folder: a launched program serves the default pipe.
EndpointFolder::~EndpointFolder() = default;
bool EndpointFolder::create(std::string& error) {
    error.clear();
    return false;
}
std::vector<EndpointAddress> EndpointFolder::newEndpoints() { return {}; }

void LiveConnection::waitForAny(const std::vector<LiveConnection*>&, int) {}
bool LiveConnection::canWaitForAny() { return false; }

LiveConnection::LiveConnection() : native_(std::make_unique<Native>()) {}

LiveConnection::~LiveConnection() { close(); }

void LiveConnection::close() {
    Native& n = *native_;
    if (n.pending) {
        DWORD ignored = 0;
        CancelIo(n.pipe);
        GetOverlappedResult(n.pipe, &n.overlapped, &ignored, TRUE);
        n.pending = false;
    }
    if (n.pipe != INVALID_HANDLE_VALUE) CloseHandle(n.pipe);
    if (n.event != nullptr) CloseHandle(n.event);
    n.pipe = INVALID_HANDLE_VALUE;
    n.event = nullptr;
    n.filled = n.handedOut = 0;
}

LiveConnection::Connect LiveConnection::connect(const EndpointAddress& address) {
    close();
    const std::string& name = address.socket;
    if (name.empty() || name.size() > kMaxPipePath - std::strlen(kPipePrefix)) {
        error_ = name + ": " + systemMessage(ERROR_INVALID_NAME);
        return Connect::failed;
    }
    const std::string path = kPipePrefix + name;
    Native& n = *native_;
    for (int attempt = 0;; ++attempt) {
        n.pipe = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (n.pipe != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return Connect::notThereYet;
        // The one instance serves another reader (the library never takes a
        // second), or is between creation and its wait: give it a moment,
        // then call it busy.
        if (error == ERROR_PIPE_BUSY || error == ERROR_PIPE_NOT_CONNECTED) {
            if (attempt == 0 && WaitNamedPipeA(path.c_str(), 50)) continue;
            return Connect::busy;
        }
        error_ = "cannot connect to " + path + ": " + systemMessage(error);
        return Connect::failed;
    }
    n.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (n.event == nullptr) {
        error_ = systemMessage(GetLastError());
        CloseHandle(n.pipe);
        n.pipe = INVALID_HANDLE_VALUE;
        return Connect::failed;
    }
    ULONG server = 0;
    if (GetNamedPipeServerProcessId(n.pipe, &server)) peerPid_ = pid_t(server);
    return Connect::connected;
}

LiveConnection::Read LiveConnection::read(unsigned char* buf, std::size_t size, int waitMs, std::size_t& got) {
    Native& n = *native_;
    got = 0;
    if (n.handedOut == n.filled) {
        DWORD count = 0;
        if (!n.pending) {
            n.overlapped = OVERLAPPED{};
            n.overlapped.hEvent = n.event;
            ResetEvent(n.event);
            if (!ReadFile(n.pipe, n.chunk.data(), DWORD(n.chunk.size()), nullptr, &n.overlapped)) {
                const DWORD error = GetLastError();
                // The writer closed its end and everything written has been read.
                if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return Read::ended;
                if (error != ERROR_IO_PENDING) {
                    error_ = "reading from endpoint: " + systemMessage(error);
                    return Read::failed;
                }
            }
            n.pending = true;
        }
        const DWORD wait = WaitForSingleObject(n.event, DWORD(std::max(waitMs, 0)));
        if (wait == WAIT_TIMEOUT) return Read::idle;
        if (wait != WAIT_OBJECT_0) {
            error_ = "waiting for data: " + systemMessage(GetLastError());
            return Read::failed;
        }
        n.pending = false;
        if (!GetOverlappedResult(n.pipe, &n.overlapped, &count, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return Read::ended;
            error_ = "reading from endpoint: " + systemMessage(error);
            return Read::failed;
        }
        if (count == 0) return Read::idle;  // a write of no bytes
        n.filled = count;
        n.handedOut = 0;
    }
    got = std::min(size, n.filled - n.handedOut);
    std::memcpy(buf, n.chunk.data() + n.handedOut, got);
    n.handedOut += got;
    return Read::data;
}


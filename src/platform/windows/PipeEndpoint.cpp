// PipeEndpoint on Windows: one instance of a local named pipe.
//
// Only one instance of the name may exist, so while the endpoint is held a
// second creation of the name, from any process, fails, and once a reader has
// connected any further reader finds the pipe busy and is refused at once.
//
// The pipe's security descriptor admits only the user this process runs as,
// the local system and the administrators, and readers from other machines
// are refused.
#include "PipeEndpoint.h"

#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace Quindral {

const char* const kTracePipeName = "\\\\.\\pipe\\vmq.trace.pipe.1";

namespace {

// Open mode: two-way (only the outbound direction is used), the first and
// only instance of the name, and writes that return once the data reached a
// remote reader (there is none: remote readers are refused).
constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE |
                            FILE_FLAG_WRITE_THROUGH;
constexpr DWORD kPipeMode =
    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD kMaxInstances = 1;
// Sizes suggested to the system, in bytes.
constexpr DWORD kOutboundBufferBytes = 100000;
constexpr DWORD kInboundBufferBytes = 1000;

// The SID of the user the process runs as, in string form; empty on failure.
std::string currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::string sid;
    char* text = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

// A protected DACL with full access for the current user, SYSTEM and the
// built-in administrators, and nobody else. Null when it cannot be built: the
// pipe is then not created at all rather than created with default access.
PSECURITY_DESCRIPTOR makeSecurityDescriptor() {
    const std::string user = currentUserSid();
    if (user.empty()) return nullptr;
    const std::string sddl = "D:P(A;;GA;;;" + user + ")(A;;GA;;;SY)(A;;GA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return nullptr;
    }
    return descriptor;
}

}  // namespace

PipeEndpoint::PipeEndpoint() { handle_.pipe = INVALID_HANDLE_VALUE; }

PipeEndpoint::~PipeEndpoint() { close(); }

void PipeEndpoint::create(const char* name) {
    if (listen(name)) acceptReader();
}

bool PipeEndpoint::listen(const char* name) {
    if (exists() || name == nullptr || name[0] == '\0') return false;
    PSECURITY_DESCRIPTOR descriptor = makeSecurityDescriptor();
    if (descriptor == nullptr) return false;
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    HANDLE pipe = CreateNamedPipeA(name, kOpenMode, kPipeMode, kMaxInstances, kOutboundBufferBytes,
                                   kInboundBufferBytes, NMPWAIT_WAIT_FOREVER, &attributes);
    LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    handle_.pipe = pipe;
    handle_.accepted = false;
    return true;
}

void PipeEndpoint::acceptReader() {
    if (!exists() || handle_.accepted) return;
    // Blocks until a reader connects. A reader that connected before the call
    // makes it fail with ERROR_PIPE_CONNECTED, and the pipe is usable; any
    // other failure shows at the first write.
    ConnectNamedPipe(handle_.pipe, nullptr);
    handle_.accepted = true;
}

bool PipeEndpoint::acceptReader(int milliseconds) {
    if (!exists()) return false;
    if (handle_.accepted) return true;
    if (milliseconds < 0) {
        acceptReader();
        return true;
    }
    // A bounded wait: in no-wait mode ConnectNamedPipe reports at once whether
    // a reader is there, and is asked again until the bound; the pipe goes back
    // to blocking mode for its writes.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(handle_.pipe, &mode, nullptr, nullptr)) return false;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
    bool connected = false;
    for (;;) {
        if (ConnectNamedPipe(handle_.pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            connected = true;
            break;
        }
        if (GetTickCount64() >= deadline) break;
        Sleep(10);
    }
    mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    SetNamedPipeHandleState(handle_.pipe, &mode, nullptr, nullptr);
    handle_.accepted = connected;
    return connected;
}

std::size_t PipeEndpoint::writeSome(const char* data, std::size_t size) {
    if (!exists() || size == 0) return 0;
    const DWORD chunk = size < 0x40000000u ? static_cast<DWORD>(size) : 0x40000000u;
    DWORD written = 0;
    // Fails while no reader is connected, and once the reader has gone.
    if (!WriteFile(handle_.pipe, data, chunk, &written, nullptr)) return 0;
    return written;
}

// WriteFile blocks while the reader is behind: the bound is not kept here.
bool PipeEndpoint::writeAllInCrash(const ByteRange* ranges, std::size_t count, int milliseconds) {
    (void)milliseconds;
    for (std::size_t i = 0; i < count; ++i) {
        if (!writeAll(ranges[i].data, ranges[i].size)) return false;
    }
    return true;
}

std::string liveEndpointName() { return kTracePipeName; }

// The pipe is used outbound only: nothing a reader sends is read.
std::size_t PipeEndpoint::readSome(char* buffer, std::size_t capacity) {
    (void)buffer;
    (void)capacity;
    return 0;
}

void PipeEndpoint::close() {
    if (!exists()) return;
    // Closing the handle releases the name and ends the stream for the reader
    // after the bytes already written; DisconnectNamedPipe would throw away
    // whatever the reader has not yet taken, the end of the trace.
    CloseHandle(handle_.pipe);
    handle_.pipe = INVALID_HANDLE_VALUE;
    handle_.accepted = false;
}

bool PipeEndpoint::exists() const { return handle_.pipe != INVALID_HANDLE_VALUE; }

}  // namespace Quindral

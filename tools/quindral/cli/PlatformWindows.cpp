#include "cli/Platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <windows.h>

namespace {

std::atomic<unsigned> interruptCount{0};
std::atomic<bool> terminateRequested{false};
// Manual-reset; set with the flag so that a pause ends at once.
HANDLE stopEvent = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI onConsoleControl(DWORD type) {
    if (type == CTRL_C_EVENT)
        ++interruptCount;
    else if (type == CTRL_BREAK_EVENT)
        terminateRequested = true;
    else
        return FALSE;
    if (stopEvent != nullptr) SetEvent(stopEvent);
    return TRUE;
}

}  // namespace

StopRequests::StopRequests() {
    interruptCount = 0;
    terminateRequested = false;
    if (stopEvent == nullptr) stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent != nullptr) ResetEvent(stopEvent);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

StopRequests::~StopRequests() { SetConsoleCtrlHandler(onConsoleControl, FALSE); }

unsigned StopRequests::interrupts() { return interruptCount; }
bool StopRequests::terminated() { return terminateRequested; }

bool stderrIsTerminal() {
    // A console that understands the escape sequence the progress line uses.
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err == INVALID_HANDLE_VALUE || err == nullptr || !GetConsoleMode(err, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool stdoutIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::size_t terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &screen)) return 0;
    return std::size_t(screen.srWindow.Right - screen.srWindow.Left + 1);
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    localtime_s(&local, &when);
    return local;
}

void pauseFor(std::chrono::milliseconds duration) {
    const DWORD ms = DWORD(duration.count());
    if (stopEvent != nullptr)
        WaitForSingleObject(stopEvent, ms);
    else
        Sleep(ms);
}

std::FILE* binaryStdout() {
    // Text mode would turn every 0x0A byte into CR LF.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    return stdout;
}

std::string errorText(int error) { return std::strerror(error); }

namespace {
int errnoFromWindows(DWORD code) {
    switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

std::optional<FileId> idOfHandle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}
}  // namespace

std::optional<FileId> fileIdOf(const std::string& path) {
    const HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    const std::optional<FileId> id = idOfHandle(h);
    CloseHandle(h);
    return id;
}

std::optional<FileId> fileIdOf(std::FILE* file) {
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
    return idOfHandle(h);
}

PathKind pathKind(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::missing;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::directory;
    return PathKind::regular;
}

OutputTarget resolveOutput(const std::string& path) {
    using Kind = OutputTarget::Kind;
    OutputTarget target;
    target.path = path;
    switch (pathKind(path)) {
    case PathKind::missing: target.kind = Kind::missing; return target;
    case PathKind::directory: target.kind = Kind::directory; return target;
    case PathKind::regular:
    case PathKind::other: target.kind = Kind::regular; return target;
    case PathKind::link: break;
    }
    // A link: the file it leads to, by its final name.
    const HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        target.kind = Kind::unresolved;
        return target;
    }
    char finalPath[MAX_PATH * 4];
    const DWORD n = GetFinalPathNameByHandleA(h, finalPath, DWORD(sizeof finalPath), FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (n == 0 || n >= sizeof finalPath) {
        target.kind = Kind::unresolved;
        return target;
    }
    target.path.assign(finalPath, n);
    target.kind = pathKind(target.path) == PathKind::directory ? Kind::directory : Kind::regular;
    return target;
}

std::FILE* writeThroughDescriptor(int fd, int& error) {
    if (fd == 1) return binaryStdout();
    error = EBADF;
    return nullptr;
}

std::FILE* createNewFile(const std::string& path, int& error) {
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = errnoFromWindows(GetLastError());
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        error = EMFILE;
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        error = errno;
        _close(fd);
    }
    return file;
}

std::FILE* openDeviceForWriting(const std::string&, int& error) {
    error = EEXIST;  // devices have no names of their own here
    return nullptr;
}

bool replaceFile(const std::string& from, const std::string& to, int& error) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    error = errnoFromWindows(GetLastError());
    return false;
}

bool removeFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

namespace {
std::string interruptedPath;

// Runs on a thread of its own; the file was opened with FILE_SHARE_DELETE,
// so it goes once the process has ended.
BOOL WINAPI removeOnControl(DWORD) {
    DeleteFileA(interruptedPath.c_str());
    return FALSE;  // then the default: the process ends
}
}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) {
    interruptedPath = path;
    SetConsoleCtrlHandler(removeOnControl, TRUE);
}

RemoveOnInterrupt::~RemoveOnInterrupt() { SetConsoleCtrlHandler(removeOnControl, FALSE); }

struct ChildProgram::Native {
    PROCESS_INFORMATION process{};
    bool started = false;
    std::optional<int> status;
};

ChildProgram::ChildProgram() : native_(std::make_unique<Native>()) {}

ChildProgram::~ChildProgram() {
    if (native_->started) {
        CloseHandle(native_->process.hProcess);
        CloseHandle(native_->process.hThread);
    }
}

namespace {
// One argument quoted the way the C runtime's command-line parser reads it.
void appendQuoted(std::string& line, const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}
}  // namespace

bool ChildProgram::start(const std::vector<std::string>& argv, std::string& error) {
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty()) line += ' ';
        appendQuoted(line, a);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // Same console and standard handles, so Ctrl-C reaches both processes.
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &native_->process)) {
        const DWORD code = GetLastError();
        char text[512];
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 sizeof text, nullptr);
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.' || text[n - 1] == ' ')) --n;
        error = n != 0 ? std::string(text, n) : "error " + std::to_string(code);
        return false;
    }
    native_->started = true;
    return true;
}

std::optional<int> ChildProgram::exitStatus() {
    if (native_->status || !native_->started) return native_->status;
    if (WaitForSingleObject(native_->process.hProcess, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(native_->process.hProcess, &code);
    native_->status = int(code);
    return native_->status;
}

void ChildProgram::terminate() {}

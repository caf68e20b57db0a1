/*
 * Implements on the Windows API what the command-line code asks of its platform: stop requests,
 * terminal queries, output files, child programs and the live console view. Ctrl-C and Ctrl-Break
 * arrive on a system thread, which sets atomic flags and signals an event; the main loop polls the
 * flags, and pauseFor waits on the event. File functions report failures as errno values, so
 * callers need no Windows codes. ChildProgram and LiveTerminal keep their handles in a Native
 * struct that their destructors use to clean up. The loopback server and browser calls only report
 * failure here.
 */
#include "cli/Platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <windows.h>

namespace {

// Atomic because the control handler writes these on its own thread while the main loop reads
// them. Ctrl-C is counted rather than flagged, since a recording with a launched program goes on
// after the first and stops at the second.
std::atomic<unsigned> interruptCount{0};
std::atomic<bool> terminateRequested{false};
// Manual-reset; set with the flag so that a pause ends at once.
HANDLE stopEvent = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI onConsoleControl(DWORD type) {
    // Ctrl-C and Ctrl-Break are claimed by returning TRUE, which keeps the default handler from
    // ending the process. Other events, such as closing the console window, go on to the next
    // handler.
    if (type == CTRL_C_EVENT)
        ++interruptCount;
    else if (type == CTRL_BREAK_EVENT)
        terminateRequested = true;
    else
        return FALSE;
    // Signalled after the flag is set, so that a pause woken by it already finds the request.
    if (stopEvent != nullptr) SetEvent(stopEvent);
    return TRUE;
}

// Eight digits and the terminator fill the nine bytes: code 5 gives "00000005".
std::string hex8(DWORD code) {
    char text[9];
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(code));
    return text;
}

}  // namespace

StopRequests::StopRequests() {
    // Old requests are cleared before the handler is registered; the other way round, a Ctrl-C
    // arriving in between would be lost.
    interruptCount = 0;
    terminateRequested = false;
    // Created once and kept for later objects. The reset clears a stop left by an earlier one,
    // which would otherwise end the next pause at once.
    if (stopEvent == nullptr) stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent != nullptr) ResetEvent(stopEvent);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

StopRequests::~StopRequests() { SetConsoleCtrlHandler(onConsoleControl, FALSE); }

unsigned StopRequests::interrupts() { return interruptCount; }
bool StopRequests::terminated() { return terminateRequested; }
// Windows has no signal number to pass on; terminated() stands for Ctrl-Break here.
int StopRequests::terminatingSignal() { return 0; }

bool stderrIsTerminal() {
    // A console that understands the escape sequence the progress line uses.
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // The handle can be null when the process has no standard error. GetConsoleMode fails for a
    // file or pipe, so redirected output counts as no terminal.
    if (err == INVALID_HANDLE_VALUE || err == nullptr || !GetConsoleMode(err, &mode)) return false;
    // True if the console interprets escape sequences already or accepts being switched to it now.
    // The switch stays on after the call.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool stdoutIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::size_t terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    // Zero means that the width is unknown, as when standard output is redirected.
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &screen)) return 0;
    // The window's edges are inclusive, hence the 1: Left 0 and Right 119 make 120 columns. This
    // is the visible window, not the wider scroll buffer.
    return std::size_t(screen.srWindow.Right - screen.srWindow.Left + 1);
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    // Microsoft's localtime_s takes the result first, the reverse of the C11 function of that
    // name.
    localtime_s(&local, &when);
    return local;
}

void pauseFor(std::chrono::milliseconds duration) {
    // The duration must not be negative: DWORD is unsigned, and -1 would become INFINITE.
    const DWORD ms = DWORD(duration.count());
    // Until the first StopRequests has been built there is no event, and the pause runs its full
    // length.
    if (stopEvent != nullptr)
        WaitForSingleObject(stopEvent, ms);
    else
        Sleep(ms);
}

std::FILE* binaryStdout() {
    // Text mode would turn every 0x0A byte into CR LF.
    std::fflush(stdout);
    // The flush comes first because text still buffered would otherwise go out under the new mode.
    // The mode then holds for whatever is printed to stdout later.
    _setmode(_fileno(stdout), _O_BINARY);
    return stdout;
}

// Expects an errno value, not a GetLastError code; errnoFromWindows does that conversion.
std::string errorText(int error) { return std::strerror(error); }

namespace {
// Codes without a case of their own, a sharing violation for instance, come out as a general I/O
// error.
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
    // The index is widened before the shift, as moving a 32-bit value by 32 is undefined. High 1
    // and low 2 give 0x100000002.
    return FileId{info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}
}  // namespace

std::optional<FileId> fileIdOf(const std::string& path) {
    // Access 0 asks for metadata only, and full sharing avoids conflicts with programs that have
    // the file open. Backup semantics are needed to open a directory. Links are followed, so the
    // id is that of the target.
    const HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    const std::optional<FileId> id = idOfHandle(h);
    CloseHandle(h);
    return id;
}

std::optional<FileId> fileIdOf(std::FILE* file) {
    // The handle still belongs to the FILE, so it must not be closed here.
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    // Pipes and consoles have no file index to compare, so they get no id.
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
    return idOfHandle(h);
}

PathKind pathKind(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // Any failed query ends up here, not just an absent name.
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::missing;
    // Tested before the directory bit, because a link to a directory carries both and would
    // otherwise pass for a plain directory.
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
    // A dangling link ends here; target.path then still holds the link's own name.
    if (h == INVALID_HANDLE_VALUE) {
        target.kind = Kind::unresolved;
        return target;
    }
    char finalPath[MAX_PATH * 4];
    const DWORD n = GetFinalPathNameByHandleA(h, finalPath, DWORD(sizeof finalPath), FILE_NAME_NORMALIZED);
    CloseHandle(h);
    // On success n is the length without the terminator; if the buffer is too small, it is the
    // size needed and the text is unusable. With 1040 bytes, the longest usable name has 1039.
    if (n == 0 || n >= sizeof finalPath) {
        target.kind = Kind::unresolved;
        return target;
    }
    target.path.assign(finalPath, n);
    target.kind = pathKind(target.path) == PathKind::directory ? Kind::directory : Kind::regular;
    return target;
}

std::FILE* writeThroughDescriptor(int fd, int& error) {
    // Standard output is the one descriptor supported; error is left untouched on success.
    if (fd == 1) return binaryStdout();
    error = EBADF;
    return nullptr;
}

std::FILE* createNewFile(const std::string& path, int& error) {
    // CREATE_NEW fails if the name is taken, so an existing file is never overwritten, and a link
    // there is not followed. Sharing for deletion lets the file be removed or renamed while still
    // open.
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = errnoFromWindows(GetLastError());
        return nullptr;
    }
    // Ownership moves from handle to descriptor to FILE. After each step only the newest owner may
    // be closed, which closes what lies beneath it.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        error = EMFILE;
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        // Saved before _close, which may change errno.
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
    // Without the flag that allows copying, a move to another volume fails, so both names must lie
    // on the same one.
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
    // Set before the handler is registered, which may run at once. There is one path for the whole
    // process, so only one of these objects should be alive at a time.
    interruptedPath = path;
    SetConsoleCtrlHandler(removeOnControl, TRUE);
}

RemoveOnInterrupt::~RemoveOnInterrupt() { SetConsoleCtrlHandler(removeOnControl, FALSE); }

InterruptsDeferred::InterruptsDeferred() : saved_{} {}
InterruptsDeferred::~InterruptsDeferred() = default;

struct ChildProgram::Native {
    // The handles are valid only once started is true; status keeps the exit code after it is
    // first seen.
    PROCESS_INFORMATION process{};
    bool started = false;
    std::optional<int> status;
};

ChildProgram::ChildProgram() : native_(std::make_unique<Native>()) {}

ChildProgram::~ChildProgram() {
    if (native_->started) {
        // Closing the handles does not end the child, which runs on if it has not finished.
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
        // Backslashes are special only before a quote, where each is doubled and one more escapes
        // the quote: a\"b becomes a\\\"b. Before other characters they stay as counted.
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}
}  // namespace

bool ChildProgram::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         std::string& error) {
    // Inherited by the child; the recorder itself reads none of them.
    for (const std::string& setting : environment) {
        // Splits at the first equals sign, so NAME=a=b sets NAME to a=b. A setting without one is
        // skipped.
        const std::size_t equals = setting.find('=');
        if (equals != std::string::npos)
            SetEnvironmentVariableA(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1);
    }
    // No application name is passed to CreateProcessA, so the program is taken from the first word
    // of this line; argv[0] therefore needs quoting like the rest.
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
        // Read at once, before another call can replace it.
        const DWORD code = GetLastError();
        char text[512];
        // No arguments are supplied, so placeholders in the message must be ignored. The line end
        // and full stop are trimmed to fit the text into a one-line error; with no text, the
        // number is shown.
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
    // A zero timeout only polls. The exit code alone cannot tell whether the child is running,
    // since Windows reports 259 for that and a program may also exit with 259.
    if (WaitForSingleObject(native_->process.hProcess, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(native_->process.hProcess, &code);
    // Crash codes turn negative: 0xC0000005 becomes -1073741819. describeExitStatus converts them
    // back.
    native_->status = int(code);
    return native_->status;
}

void ChildProgram::terminate(int) {}

namespace {
// Status codes a program that could not start or crashed ends with.
struct StatusName {
    DWORD code;
    const char* name;
    const char* meaning;
};
constexpr StatusName kStatusNames[] = {
    {0xC0000135, "STATUS_DLL_NOT_FOUND", "a DLL it needs was not found (a runtime DLL missing beside it?)"},
    {0xC0000139, "STATUS_ENTRYPOINT_NOT_FOUND", "a function it imports is missing from a DLL"},
    {0xC0000142, "STATUS_DLL_INIT_FAILED", "a DLL failed to initialise"},
    {0xC000007B, "STATUS_INVALID_IMAGE_FORMAT", "it or a DLL is not a valid program for this system"},
    {0xC0000005, "STATUS_ACCESS_VIOLATION", "it crashed"},
    {0xC00000FD, "STATUS_STACK_OVERFLOW", "it crashed"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN", "it crashed or aborted"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION", "it crashed"},
    {0xC000013A, "STATUS_CONTROL_C_EXIT", "ended by Ctrl-C"},
};
}  // namespace

std::string describeExitStatus(int status) {
    const DWORD code = DWORD(status);
    for (const StatusName& s : kStatusNames)
        if (s.code == code) return std::string(s.name) + ", 0x" + hex8(code) + ": " + s.meaning;
    // Codes from here up have the form of system errors and are clearer in hexadecimal: -1 reads
    // "status 0xFFFFFFFF", while 3 reads "exit status 3".
    if (code >= 0xC0000000u) return "status 0x" + hex8(code);
    return "exit status " + std::to_string(status);
}

// With no image known, the "nothing recorded" message falls back to its general reason instead of
// naming an exec.
std::optional<std::string> programImageOf(int64_t) { return std::nullopt; }

struct LiveTerminal::Native {
    HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE;
    // The modes found at opening, which the destructor puts back.
    DWORD inMode = 0, outMode = 0;
};

LiveTerminal::LiveTerminal() : native_(std::make_unique<Native>()) {}

std::unique_ptr<LiveTerminal> LiveTerminal::open(std::string& error) {
    std::unique_ptr<LiveTerminal> terminal(new LiveTerminal());
    Native& n = *terminal->native_;
    n.in = GetStdHandle(STD_INPUT_HANDLE);
    n.out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!GetConsoleMode(n.in, &n.inMode) || !GetConsoleMode(n.out, &n.outMode) ||
        !SetConsoleMode(n.out, n.outMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        error = "the live view needs a console that takes escape sequences for its input and output";
        return nullptr;
    }
    // Keys one by one, no echo; Ctrl-C stays a control event.
    SetConsoleMode(n.in, (n.inMode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT);
    // Switches to the alternate screen and hides the cursor, so the user's earlier screen text
    // survives the live view.
    std::fputs("\033[?1049h\033[?25l", stdout);
    std::fflush(stdout);
    return terminal;
}

LiveTerminal::~LiveTerminal() {
    // Sent and flushed before the old output mode returns, since a console without escape
    // processing would print these as text.
    std::fputs("\033[?25h\033[?1049l", stdout);
    std::fflush(stdout);
    SetConsoleMode(native_->in, native_->inMode);
    SetConsoleMode(native_->out, native_->outMode);
}

int LiveTerminal::width() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // Falls back to 80 columns if the query fails. A narrower window than 20 is reported as 20, so
    // the layout has a minimum to work with.
    if (!GetConsoleScreenBufferInfo(native_->out, &info)) return 80;
    return std::max(20, int(info.srWindow.Right - info.srWindow.Left + 1));
}

int LiveTerminal::height() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(native_->out, &info)) return 24;
    return std::max(5, int(info.srWindow.Bottom - info.srWindow.Top + 1));
}

int LiveTerminal::readKey() {
    DWORD waiting = 0;
    // The count is checked first because ReadConsoleInputA blocks on an empty queue. Key releases,
    // mouse events and keys without a character are read and dropped until a character is found;
    // later keys stay queued for the next call.
    while (GetNumberOfConsoleInputEvents(native_->in, &waiting) && waiting > 0) {
        INPUT_RECORD record{};
        DWORD got = 0;
        if (!ReadConsoleInputA(native_->in, &record, 1, &got) || got == 0) return -1;
        // Going through unsigned char keeps bytes above 127 positive: 0xE9 gives 233, which cannot
        // be mistaken for the -1 that means no key.
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown && record.Event.KeyEvent.uChar.AsciiChar)
            return int(static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar));
    }
    return -1;
}

void LiveTerminal::write(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

LoopbackServer::LoopbackServer() = default;
LoopbackServer::~LoopbackServer() = default;
bool LoopbackServer::listen(std::string& error) {
    error = "view is not available on Windows yet: export the trace and open it at https://ui.perfetto.dev";
    return false;
}
int LoopbackServer::port() const { return port_; }
std::unique_ptr<LoopbackServer::Connection> LoopbackServer::accept(int) { return nullptr; }
LoopbackServer::Connection::~Connection() = default;
long LoopbackServer::Connection::read(char*, std::size_t, int) { return -1; }
bool LoopbackServer::Connection::writeAll(const char*, std::size_t) { return false; }

// Nothing serves on Windows yet (LoopbackServer::listen fails), so no token
// is needed; empty, which `view` refuses.
std::string randomHex(std::size_t) { return std::string(); }

bool openInBrowser(const std::string&) { return false; }

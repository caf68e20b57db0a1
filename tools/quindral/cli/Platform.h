#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the commands need of the system besides the live endpoint: stop
// requests from the user, files that are created without harming existing
// ones, the traced program started by `record`, whether a stream is a
// terminal, local time, short pauses and byte-exact standard output.

// While one lives, Ctrl-C (on Linux also SIGINT, SIGTERM and SIGHUP) ends
// recording cleanly instead of the process: it sets requested() and cuts
// short a pauseFor() or an endpoint wait where the system allows. On Linux a
// closed pipe at stdout no longer ends the process either (SIGPIPE): the
// write fails and is reported.
class StopRequests {
public:
    StopRequests();  // forgets any earlier request
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    static bool requested() { return interrupts() != 0 || terminated(); }
    // Ctrl-C (SIGINT) so far; the terminal sends it to the traced program too.
    static unsigned interrupts();
    // A request meant for the recorder alone (SIGTERM, or SIGHUP when the
    // terminal has gone).
    static bool terminated();
    // The signal behind terminated() (SIGTERM or SIGHUP), to pass on; 0 on
    // Windows or without one.
    static int terminatingSignal();
};

// Whether stderr / stdout is a terminal (stderr: one that shows the live
// progress line).
bool stderrIsTerminal();
bool stdoutIsTerminal();

// The width in columns of the terminal on stdout; 0 when it is none or does
// not say.
std::size_t terminalColumns();

std::tm localTime(std::time_t when);

void pauseFor(std::chrono::milliseconds duration);

// stdout, switched where needed so that bytes written reach it unchanged.
std::FILE* binaryStdout();

// The text of a C library error number.
std::string errorText(int error);

// Which file a name leads to, following links: two names of one file have
// equal ids.
struct FileId {
    uint64_t device = 0, index = 0;
    bool operator==(const FileId& o) const { return device == o.device && index == o.index; }
};
std::optional<FileId> fileIdOf(const std::string& path);
std::optional<FileId> fileIdOf(std::FILE* file);

// What is at a name itself (a link is not followed).
enum class PathKind { missing, regular, directory, link, other };
PathKind pathKind(const std::string& path);

// What writing to a name means once every link on the way is followed.
struct OutputTarget {
    enum class Kind {
        missing,     // nothing there yet: create `path`
        regular,     // a regular file at `path`: replace it (a link on the way stays)
        directory,
        special,     // a device, FIFO or socket at `path`: written through
        descriptor,  // names a descriptor of this process (/dev/stdout, /dev/fd/N): written through it
        unresolved,  // a loop of links, or a link that cannot be read
    };
    Kind kind = Kind::missing;
    std::string path;     // the name links lead to
    int descriptor = -1;  // with Kind::descriptor
};
OutputTarget resolveOutput(const std::string& path);
// A new stream writing through descriptor `fd` of this process (stdout itself
// for 1); the descriptor stays open.
std::FILE* writeThroughDescriptor(int fd, int& error);

// Creates a new file for writing; fails (with EEXIST in `error`) if anything
// exists at the name, a link included, which is never followed.
std::FILE* createNewFile(const std::string& path, int& error);
// Opens something that exists and is not a regular file (a device, a FIFO)
// for writing; nothing is created or truncated. Fails for regular files and
// directories.
std::FILE* openDeviceForWriting(const std::string& path, int& error);
// Renames `from` over `to` (replacing a link at `to`, never its target).
bool replaceFile(const std::string& from, const std::string& to, int& error);
bool removeFile(const std::string& path);

// While one lives, an interruption (Ctrl-C; on Linux also SIGTERM and SIGHUP)
// first removes `path`, then ends the process as it would have without it.
// For temporary files that must not outlive an interrupted command.
class RemoveOnInterrupt {
public:
    explicit RemoveOnInterrupt(const std::string& path);
    ~RemoveOnInterrupt();
    RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
    RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;
};

// While one lives, the interruptions that RemoveOnInterrupt handles wait (on
// Linux they are blocked, and one that came arrives when it ends), so that a
// file created and handed to a RemoveOnInterrupt meanwhile is never left
// behind by an interruption in between. On Windows nothing waits.
class InterruptsDeferred {
public:
    InterruptsDeferred();
    ~InterruptsDeferred();
    InterruptsDeferred(const InterruptsDeferred&) = delete;
    InterruptsDeferred& operator=(const InterruptsDeferred&) = delete;

private:
    unsigned char saved_[256];  // the signal mask before (Linux)
};

// The program that `record -- PROGRAM` starts: same environment, same
// standard streams, same console or process group, so a Ctrl-C reaches both.
class ChildProgram {
public:
    ChildProgram();
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // `argv[0]` is looked up in PATH like a shell does. `environment`:
    // NAME=VALUE settings added to (or replacing those of) the recorder's own.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               std::string& error);
    // Its exit status once it has ended (a death by signal N as 128+N);
    // never waits.
    std::optional<int> exitStatus();
    // Asks it to end (SIGTERM, or `signal`; nothing on Windows, where the
    // console's control events reach it directly).
    void terminate(int signal = 0);

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

// An exit status in words: "exit status 3", "killed by SIGKILL (status
// 137)"; on Windows a status code by its name and hex value
// ("STATUS_DLL_NOT_FOUND, 0xC0000135: a DLL it needs was not found").
std::string describeExitStatus(int status);

// The program file a running process executes (Linux: /proc/PID/exe), to
// tell whether it has replaced itself by exec; nothing where unknown.
std::optional<std::string> programImageOf(int64_t pid);

// The terminal a live view draws on: stdout switched to its alternate screen
// with the cursor hidden, and keys read from stdin without echo or waiting
// for a line. Restored when destroyed.
class LiveTerminal {
public:
    // Null, with `error` saying why, unless stdin and stdout are terminals.
    static std::unique_ptr<LiveTerminal> open(std::string& error);
    ~LiveTerminal();
    LiveTerminal(const LiveTerminal&) = delete;
    LiveTerminal& operator=(const LiveTerminal&) = delete;

    // Columns and rows now (at least 20 x 5).
    int width() const;
    int height() const;
    // A key typed since the last call, or -1; never waits.
    int readKey();
    // Writes a whole screen's bytes (text and escape sequences) at once.
    void write(const std::string& bytes);

private:
    LiveTerminal();
    struct Native;
    std::unique_ptr<Native> native_;
};

// A TCP server on 127.0.0.1 only, on a port the system picks, for `view`.
// Not on Windows yet: listen() says so.
class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool listen(std::string& error);
    int port() const;

    // One accepted connection; closed when destroyed.
    class Connection {
    public:
        ~Connection();
        // Up to `size` bytes within `waitMs`: the count, 0 at the end of the
        // stream, -1 on a time-out or failure.
        long read(char* data, std::size_t size, int waitMs);
        bool writeAll(const char* data, std::size_t size);

    private:
        friend class LoopbackServer;
        explicit Connection(intptr_t handle) : handle_(handle) {}
        intptr_t handle_;
    };
    // The next connection within `waitMs` (a stop request cuts the wait
    // short), or null.
    std::unique_ptr<Connection> accept(int waitMs);

private:
    intptr_t handle_ = -1;
    int port_ = 0;
};

// `count` random bytes as hex, from the system's random source.
std::string randomHex(std::size_t count);

// Opens `url` in the desktop's browser where there is a desktop (Linux:
// xdg-open with DISPLAY or WAYLAND_DISPLAY set), without waiting for it;
// whether it was started.
bool openInBrowser(const std::string& url);

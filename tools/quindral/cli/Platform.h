#pragma once

#include <chrono>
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

// While one lives, Ctrl-C (on Linux also SIGINT and SIGTERM) ends recording
// cleanly instead of the process: it sets requested() and cuts short a
// pauseFor() or an endpoint wait where the system allows.
class StopRequests {
public:
    StopRequests();  // forgets any earlier request
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    static bool requested() { return interrupts() != 0 || terminated(); }
    // Ctrl-C (SIGINT) so far; the terminal sends it to the traced program too.
    static unsigned interrupts();
    // A request meant for the recorder alone (SIGTERM).
    static bool terminated();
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

// The program that `record -- PROGRAM` starts: same environment, same
// standard streams, same console or process group, so a Ctrl-C reaches both.
class ChildProgram {
public:
    ChildProgram();
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // `argv[0]` is looked up in PATH like a shell does.
    bool start(const std::vector<std::string>& argv, std::string& error);
    // Its exit status once it has ended (a death by signal N as 128+N);
    // never waits.
    std::optional<int> exitStatus();
    // Asks it to end (SIGTERM; nothing on Windows, where the console's
    // control events reach it directly).
    void terminate();

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

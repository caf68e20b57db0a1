#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// The traced program serves its stream on its live endpoint; the reader
// connects to it as a client.
//
// On Linux the endpoint is a Unix-domain stream socket file in the user's
// runtime folder ($XDG_RUNTIME_DIR when it is a private folder of ours, else
// /tmp/quindral-<euid>), and the program holds a lock on the file beside it
// (PATH.lock) for as long as its endpoint lives; once its one reader is
// accepted it removes the socket file. So without taking anybody's place a
// reader can tell a program that waits (the socket accepts), one that is
// already being read (no socket, lock held) and none at all.
//
// The lock file's length tells a program that waits for its socket (empty)
// from one already being read (one byte).
//
// On Windows it is the named pipe \\.\pipe\NAME, which a served program keeps
// busy.
constexpr const char* kDefaultEndpointName = "vmq.trace.pipe.1";

// Where to look for a traced program.
struct EndpointAddress {
    std::string socket;  // Linux: socket file path; Windows: pipe name
    std::string lock;    // Linux: the lock file beside it; empty on Windows
};

// The endpoint this user's traced programs serve. False, with `error` saying
// why in one line, when no runtime folder can be used.
bool defaultEndpoint(EndpointAddress& address, std::string& error);
// The endpoint at a given path (--endpoint).
EndpointAddress endpointAt(const std::string& path);

// What --endpoint names here, for help texts.
const char* endpointKind();

// Whether a traced program holds the endpoint now (waiting for its reader or
// already being read), found without connecting. False where the system
// cannot tell.
bool endpointHeld(const EndpointAddress& address);

// A private folder for the endpoints of the programs that `record --
// PROGRAM` launches (Linux): made with mode 0700 in the runtime folder and
// handed to them as QUINDRAL_ENDPOINT, so that each traced process serves
// its own endpoint "<folder>/<pid>" there, where no other reader looks and
// from where no other program is recorded. Removed, with what the programs
// left in it, when destroyed; a process still waiting there for its reader
// is first connected and let go, so that it runs on untraced rather than
// waiting for ever.
class EndpointFolder {
public:
    EndpointFolder() = default;
    ~EndpointFolder();
    EndpointFolder(const EndpointFolder&) = delete;
    EndpointFolder& operator=(const EndpointFolder&) = delete;

    // False where the system has no such folders (Windows: `error` empty) or
    // when it cannot be made (`error` says why).
    bool create(std::string& error);
    const std::string& path() const { return path_; }
    // The endpoints served in the folder now that were not returned by the
    // last call (each socket file once while it stays).
    std::vector<EndpointAddress> newEndpoints();

private:
    // A socket file, told apart from one made at the same name or with the
    // same inode later (inodes of removed files are soon reused).
    struct SocketId {
        std::string name;
        uint64_t inode = 0;
        int64_t changedNs = 0;
        bool operator==(const SocketId& o) const {
            return name == o.name && inode == o.inode && changedNs == o.changedNs;
        }
    };

    std::string path_;
    std::vector<SocketId> seen_;
};

// The name of the environment variable that hands a program its endpoint
// folder.
constexpr const char* kEndpointVariable = "QUINDRAL_ENDPOINT";

// A connection to a traced program's endpoint; closed when destroyed.
class LiveConnection {
public:
    enum class Connect { connected, notThereYet, busy, failed };
    enum class Read { data, idle, ended, failed };

    LiveConnection();
    ~LiveConnection();
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

    // One attempt to connect. notThereYet: nobody serves it yet; worth trying
    // again. busy: a traced program holds it and is already being read.
    // failed: error() says why (on Linux also a server that runs as another
    // user than ours or root, which is refused).
    Connect connect(const EndpointAddress& address);

    // Waits up to `waitMs` for bytes and reads what has arrived into `buf`,
    // setting `got`. idle: nothing arrived in time (or a stop request cut the
    // wait short); ended: the traced program closed the stream; failed:
    // error() says why.
    Read read(unsigned char* buf, std::size_t size, int waitMs, std::size_t& got);

    // Ends the connection (the program's later writes fail; it goes on).
    void close();

    // Waits up to `waitMs` until one of `connections` has bytes or has ended;
    // returns at once where the system cannot wait on several (Windows, where
    // `record` has one connection at a time and read() does the waiting).
    static void waitForAny(const std::vector<LiveConnection*>& connections, int waitMs);
    // Whether waitForAny waits; if not, read() must.
    static bool canWaitForAny();

    // The connected traced program's process id, where the system tells it.
    std::optional<pid_t> peerPid() const { return peerPid_; }

    const std::string& error() const { return error_; }

private:
    struct Native;
    std::unique_ptr<Native> native_;
    std::optional<pid_t> peerPid_;
    std::string error_;
};

#pragma once

#include <cstddef>
#include <memory>
#include <string>

// The traced program serves its stream on its live endpoint; the reader
// connects to it as a client. On Linux the endpoint is a Unix-domain stream
// socket in the abstract namespace (no file; the name is the bytes after a
// leading zero in sun_path); on Windows it is the named pipe \\.\pipe\NAME.
constexpr const char* kDefaultEndpointName = "vmq.trace.pipe.1";

// What an endpoint name names here, for help texts.
const char* endpointKind();

// Longest endpoint name the platform takes.
std::size_t maxEndpointNameLength();

// A connection to a traced program's endpoint; closed when destroyed.
class LiveConnection {
public:
    enum class Connect { connected, notThereYet, failed };
    enum class Read { data, idle, ended, failed };

    LiveConnection();
    ~LiveConnection();
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

    // One attempt to connect to `name`. notThereYet: nobody serves it yet, or
    // it is busy for a moment; worth trying again. failed: error() says why.
    Connect connect(const std::string& name);

    // Waits up to `waitMs` for bytes and reads what has arrived into `buf`,
    // setting `got`. idle: nothing arrived in time (or a stop request cut the
    // wait short); ended: the traced program closed the stream; failed:
    // error() says why.
    Read read(unsigned char* buf, std::size_t size, int waitMs, std::size_t& got);

    const std::string& error() const { return error_; }

    // The connected traced program's process id (Linux: the socket's peer
    // credentials), or -1 where it is not known.
    long peerProcessId() const;

private:
    struct Native;
    std::unique_ptr<Native> native_;
    std::string error_;
};

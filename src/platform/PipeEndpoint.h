// PipeEndpoint: the server end of the live endpoint that a viewer connects to.
#ifndef QUINDRAL_PLATFORM_PIPEENDPOINT_H
#define QUINDRAL_PLATFORM_PIPEENDPOINT_H

#include <cstddef>
#include <string>

#include "ByteRange.h"
#include "NativeHandles.h"

namespace Quindral {

// The name of the live endpoint: on Windows the pipe's full name, on Linux the
// socket file's name in the user's runtime folder.
extern const char* const kTracePipeName;

// Where this process serves its live endpoint. On Windows kTracePipeName. On
// Linux "<runtime folder>/vmq.trace.pipe.1", the runtime folder being
// $XDG_RUNTIME_DIR when that is an absolute path to a real directory owned by
// the effective user with no group or other permissions, and otherwise
// /tmp/quindral-<euid>, made with mode 0700 if missing and checked the same
// way; a runtime folder whose socket path would pass the socket address's 107
// bytes is passed over the same way. Empty when neither folder passes: the
// endpoint is then not served.
//
// QUINDRAL_ENDPOINT (read with secure_getenv at every call) names a private
// folder instead, one per recording, in which each process serves its own
// endpoint "<folder>/<pid>"; a folder that fails the same checks, or is too
// long, gives one line on stderr and an empty name, never the shared default,
// whose readers the variable is there to avoid.
std::string liveEndpointName();

// A named endpoint that admits one reader at a time. While an endpoint is held
// its name stays taken: a second endpoint of the same name, in this or another
// process, cannot be created, and once a reader has been accepted every
// further reader is refused at once. On Linux the name is the socket file's
// path, and "<name>.lock" beside it holds the name; on Windows it is a pipe
// name.
//
// Only readers running as the same user as this process, or as root, are
// accepted; any other reader's connection is closed and the wait goes on.
//
// Writes block while the reader is behind. A reader that goes away makes
// writes fail; it never raises a signal in the traced process.
//
// Not thread-safe: the owner serialises all calls, except that readSome may
// overlap a write (close must overlap neither).
class PipeEndpoint {
public:
    PipeEndpoint();
    ~PipeEndpoint();

    PipeEndpoint(const PipeEndpoint&) = delete;
    PipeEndpoint& operator=(const PipeEndpoint&) = delete;

    // Creates the endpoint under `name` and waits, without time-out, until a
    // reader has connected (one that connected before the wait counts). Returns
    // at once, holding nothing, if the name is taken. Does nothing while an
    // endpoint is already held. Equivalent to listen() then acceptReader().
    void create(const char* name);
    // The two steps of create(). listen() takes the name and starts admitting
    // readers into the queue; false, holding nothing, if the name is taken or
    // not a valid name, or while an endpoint is already held. acceptReader()
    // waits, without time-out, for an admissible reader, and from then on
    // refuses every other one; a failed wait shows at the first write.
    bool listen(const char* name);
    void acceptReader();
    // As acceptReader(), but waits at most `milliseconds` (0: only takes a
    // reader already queued, without waiting; negative: without time-out).
    // True once a reader is connected. On time-out the endpoint goes on
    // admitting readers into the queue, for a later call.
    bool acceptReader(int milliseconds);
    // One blocking write; the number of bytes taken, 0 on failure or when no
    // reader is connected. A signal that interrupts a write after some bytes
    // went out ends it early with that count.
    std::size_t writeSome(const char* data, std::size_t size);
    // Writes all bytes through writeSome, in order; false when a call fails or
    // takes nothing. Writing 0 bytes succeeds without a call.
    bool writeAll(const char* data, std::size_t size);
    // Writes every byte of the ranges, for a crash: async-signal-safe on
    // POSIX, and waits for a slow reader at most `milliseconds` in all. False
    // when not all could be written.
    bool writeAllInCrash(const ByteRange* ranges, std::size_t count, int milliseconds);
    // What the reader sent, without waiting: up to `capacity` bytes, 0 when
    // nothing is waiting, the reader has gone, or the endpoint carries nothing
    // inbound (the Windows pipe is used outbound only).
    std::size_t readSome(char* buffer, std::size_t capacity);
    // Disconnects the reader and releases the name; nothing if none is held.
    // Does not wait for the reader to take what was already written. On Linux
    // it first discards, up to a bound, what the reader sent and nobody read.
    void close();
    // Whether an endpoint is held (between a successful creation and close).
    bool exists() const;
    // Whether the program closed one of the endpoint's descriptors under the
    // library and may have reused its number (POSIX): that descriptor is held
    // no more and writes fail from then on. Never on Windows.
    bool takenAway() const { return takenAway_; }

private:
    native::PipeHandle handle_;
    bool takenAway_ = false;
};

}  // namespace Quindral

#endif

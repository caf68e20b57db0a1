// PipeEndpoint: the server end of the live endpoint that a viewer connects to.
#ifndef QUINDRAL_PLATFORM_PIPEENDPOINT_H
#define QUINDRAL_PLATFORM_PIPEENDPOINT_H

#include <cstddef>

#include "NativeHandles.h"

namespace Quindral {

// The name of the live endpoint. On Linux it is a name in the abstract socket
// namespace, so a process that dies leaves nothing behind on disk.
extern const char* const kTracePipeName;

// A named endpoint that admits one reader at a time; the library only writes
// to it. While an endpoint is held its name stays taken: a second endpoint of
// the same name, in this or another process, cannot be created, and once a
// reader has been accepted every further reader is refused at once.
//
// Only readers running as the same user as this process, or as root, are
// accepted; any other reader's connection is closed and the wait goes on.
//
// Writes block while the reader is behind. A reader that goes away makes
// writes fail; it never raises a signal in the traced process.
//
// Not thread-safe: the owner serialises all calls (close must not overlap a
// write).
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
    // One blocking write; the number of bytes taken, 0 on failure or when no
    // reader is connected. A signal that interrupts a write after some bytes
    // went out ends it early with that count.
    std::size_t writeSome(const char* data, std::size_t size);
    // Writes all bytes through writeSome, in order; false when a call fails or
    // takes nothing. Writing 0 bytes succeeds without a call.
    bool writeAll(const char* data, std::size_t size);
    // Disconnects the reader and releases the name; nothing if none is held.
    // Does not wait for the reader to take what was already written.
    void close();
    // Whether an endpoint is held (between a successful creation and close).
    bool exists() const;

private:
    native::PipeHandle handle_;
};

}  // namespace Quindral

#endif

// PipeEndpoint: the server end of the live endpoint that a viewer connects to.
#ifndef QUINDRAL_PLATFORM_PIPEENDPOINT_H
#define QUINDRAL_PLATFORM_PIPEENDPOINT_H

#include <cstddef>

#include "NativeHandles.h"

namespace Quindral {

// The name of the live endpoint.
extern const char* const kTracePipeName;

// A named endpoint that admits one reader at a time. Writes block while the
// reader is behind. A reader that goes away makes writes fail; it never raises
// a signal in the traced process.
class PipeEndpoint {
public:
    PipeEndpoint();
    ~PipeEndpoint();

    PipeEndpoint(const PipeEndpoint&) = delete;
    PipeEndpoint& operator=(const PipeEndpoint&) = delete;

    // Creates the endpoint under `name` and waits, without time-out, until a
    // reader has connected (one that connected before the wait counts). Returns
    // at once, holding nothing, if the name is taken.
    void create(const char* name);
    // One blocking write; the number of bytes taken, 0 on failure.
    std::size_t writeSome(const char* data, std::size_t size);
    // Writes all bytes through writeSome, in order; false when a call fails or
    // takes nothing. Writing 0 bytes succeeds without a call.
    bool writeAll(const char* data, std::size_t size);
    // Disconnects the reader and releases the name; nothing if none is held.
    void close();
    // Whether an endpoint is held (between a successful create and close).
    bool exists() const;

private:
    native::PipeHandle handle_;
};

}  // namespace Quindral

#endif

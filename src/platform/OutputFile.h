// OutputFile: a file the library creates for its own output and appends to.
#ifndef QUINDRAL_PLATFORM_OUTPUTFILE_H
#define QUINDRAL_PLATFORM_OUTPUTFILE_H

#include <cstddef>

#include "ByteRange.h"
#include "NativeHandles.h"

namespace Quindral {

// Never opens a file that already exists: whatever is at the name, a symbolic
// link (even one pointing nowhere) included, makes the creation fail, so the
// library never writes into a file it did not make. The handle is not passed
// on to programs the process starts. Other processes may open the file for
// reading and writing while it is held.
//
// A forked child does not keep the handle (POSIX): it is closed at the fork,
// without writing anything.
//
// Not thread-safe: the owner serialises all calls.
class OutputFile {
public:
    enum class Created { yes, nameTaken, failed };

    OutputFile();
    ~OutputFile();

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates `name` (relative to the working directory) as a new, empty
    // file. nameTaken: something exists at the name; failed: any other reason.
    // Does nothing, returning failed, while a file is held.
    Created createNew(const char* name);
    // Appends up to `size` bytes; the number written, 0 on failure. Never
    // raises a signal: a write that would cross the process's file size limit
    // writes up to the limit, and the next one fails.
    std::size_t writeSome(const char* data, std::size_t size);
    // Appends the bytes of `ranges[0 .. count)`, in order, but the first
    // `skipInFirst` bytes of the first, in one system call where the platform
    // gathers (POSIX): as many as that call takes, 0 on failure, as writeSome.
    // The first range must have bytes beyond `skipInFirst`.
    std::size_t writeSomeGathered(const ByteRange* ranges, std::size_t count, std::size_t skipInFirst);
    // Appends every byte of the ranges, for a crash: async-signal-safe on
    // POSIX (no lock, no heap; the descriptor's identity is checked first).
    // False when not all could be written.
    bool writeAllInCrash(const ByteRange* ranges, std::size_t count);
    // Releases the file; nothing if none is held.
    void close();
    bool isOpen() const;
    // Whether the program closed the file's descriptor under the library and
    // may have reused its number (POSIX): writes failed from then on, and the
    // file is held no more. Never on Windows.
    bool takenAway() const { return takenAway_; }

private:
    // Before each write: false, setting takenAway_, once the descriptor is
    // no longer the file's.
    bool stillOurs();

    native::FileHandle handle_;
    bool takenAway_ = false;
};

}  // namespace Quindral

#endif

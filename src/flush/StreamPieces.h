// Several pieces of the trace stream in one call: an extension of
// IFlushStorage that the library's own storages implement, so that the flush
// thread can give a storage all the records of several hand-overs at once.
#ifndef QUINDRAL_FLUSH_STREAMPIECES_H
#define QUINDRAL_FLUSH_STREAMPIECES_H

#include <cstddef>

#include "ByteRange.h"

using StreamPiece = Quindral::ByteRange;

class IStreamPieceWriter {
public:
    // Appends the pieces, in order, as if each were written by its own write();
    // called where write() is (the flush thread), with the same failure rules.
    virtual void writePieces(const StreamPiece* pieces, std::size_t count) = 0;

protected:
    ~IStreamPieceWriter() = default;
};

// What the library's own storages do for a crash: append the pieces from a
// signal handler (or an unhandled-exception filter), without a lock or the
// heap, after whatever the storage itself still buffers. Called only while
// the flusher holds the flush thread off (TraceBufferFlusher::holdForCrash).
class ICrashWriter {
public:
    // False when the bytes could not all be written.
    virtual bool writeInCrash(const StreamPiece* pieces, std::size_t count) = 0;

protected:
    ~ICrashWriter() = default;
};

#endif

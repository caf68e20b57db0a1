// FileStorage: writes the trace stream into a new file "<base>.<tick>.trace"
// in the working directory.
#ifndef QUINDRAL_STORAGE_FILESTORAGE_H
#define QUINDRAL_STORAGE_FILESTORAGE_H

#include <cstddef>
#include <string>

#include "OutputFile.h"
#include "StreamPieces.h"
#include "quindral/IFlushStorage.h"
#include "quindral/Mutex.h"

// The file is created once, by the first open() or write(), and named by the
// tick count at that moment. It is always a new file: when something already
// exists at "<base>.<tick>.trace" (an older trace, another process's trace of
// the same tick, a symbolic link) the storage takes the first free name of
// "<base>.<tick>.1.trace", "<base>.<tick>.2.trace", ... up to
// kMaxNameSuffix, and never writes into or through what was there.
//
// A failure to create the file, or a failed write (a full disk, the file size
// limit), is never reported: the storage then discards everything, also what
// it still buffers, and never tries again. Nothing it does raises a signal.
// After close() nothing reaches a file any more. No operation throws.
//
// open() may race the flush thread's first write; openLock_ makes the first
// open happen once. write(), flush() and close() come from the flusher, which
// serialises close() with writes.
class FileStorage final : public IFlushStorage, public IStreamPieceWriter, public ICrashWriter {
public:
    static constexpr int kMaxNameSuffix = 9999;

    explicit FileStorage(std::string baseName);
    ~FileStorage();

    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;

    void write(const char* data, int size) override;
    // All the pieces, after what write() still buffers, in as few system
    // calls as the platform allows.
    void writePieces(const StreamPiece* pieces, std::size_t count) override;
    void flush() override;
    void open() override;
    void close() override;
    bool writeInCrash(const StreamPiece* pieces, std::size_t count) override;

    // Where the file goes instead of "<base>.<tick>.trace" in the working
    // directory: a folder (an existing directory, or a path ending in '/'),
    // which then holds that name, or a file path. The same rules hold for a
    // path: "run.trace" taken, the first free of "run.1.trace", ... (a path
    // not ending in ".trace" gets ".1", ... appended). With `announce` the
    // name taken is told to the user. Before the first open; empty: the
    // working directory.
    void setTarget(std::string target, bool announce);

private:
    void openIfNeeded();
    // Hands `size` bytes to the file; on failure the storage turns to
    // discarding for good.
    void writeThrough(const char* data, std::size_t size);
    void writeOutBuffer();
    void reportTakenAway();

    static constexpr std::size_t kBufferBytes = 8192;

    // Set by the first attempt to open, successful or not; never cleared.
    // Guarded by openLock_ until set.
    bool opened_ = false;
    // Set by a failed write: from then on everything is discarded.
    bool failed_ = false;
    std::string baseName_;
    std::string target_;
    bool announce_ = false;
    Quindral::OutputFile file_;
    // Bytes written but not yet handed to the file.
    char buffer_[kBufferBytes];
    std::size_t buffered_ = 0;
    Quindral::Mutex openLock_;
};

#endif

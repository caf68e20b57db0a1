// FileStorage: appends the trace stream to "<base>.<tick>.trace" in the
// working directory.
#ifndef QUINDRAL_STORAGE_FILESTORAGE_H
#define QUINDRAL_STORAGE_FILESTORAGE_H

#include <fstream>
#include <string>

#include "StreamPieces.h"
#include "quindral/IFlushStorage.h"
#include "quindral/Mutex.h"

// The file is opened once, by the first open() or write(), and named by the
// tick count at that moment. A failure to open it, or a failed write, is never
// reported: the storage then discards everything, and never tries again. After
// close() nothing reaches a file any more. No operation throws.
//
// open() may race the flush thread's first write; openLock_ makes the first
// open happen once. write(), flush() and close() come from the flusher, which
// serialises close() with writes.
class FileStorage final : public IFlushStorage, public IStreamPieceWriter {
public:
    explicit FileStorage(std::string baseName);
    ~FileStorage();

    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;

    void write(const char* data, int size) override;
    void writePieces(const StreamPiece* pieces, std::size_t count) override;
    void flush() override;
    void open() override;
    void close() override;

private:
    void openIfNeeded();

    // Set by the first attempt to open, successful or not; never cleared.
    bool opened_ = false;
    std::string baseName_;
    std::ofstream stream_;
    Quindral::Mutex openLock_;
};

#endif

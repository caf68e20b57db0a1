#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli/Platform.h"

// How the commands write files without ever harming one the user did not ask
// them to write.

// Why writing `output` would destroy `input` (the same file, however named;
// "-" stands for standard output), or an empty string.
std::string outputIsInput(const std::string& input, const std::string& output);

// An export's output. The text goes to a new temporary file beside the
// target (created exclusively, no link followed), which commit() renames over
// the target once it is complete; until then, and on any failure, the target
// is untouched, and the destructor removes the temporary, as does an
// interruption (Ctrl-C) while it exists. Links at the target are followed:
// a regular file they lead to is replaced (the link stays); "-", a
// descriptor's name (/dev/stdout, /dev/fd/N) and a device, FIFO or socket
// are written through, never replaced.
class ReplacingOutput {
public:
    ReplacingOutput() = default;
    ~ReplacingOutput();
    ReplacingOutput(const ReplacingOutput&) = delete;
    ReplacingOutput& operator=(const ReplacingOutput&) = delete;

    bool open(const std::string& target, std::string& error);
    std::FILE* file() const { return file_; }
    // Closes and puts the output in place; `error` says what failed.
    bool commit(std::string& error);

private:
    void discard();

    std::string target_, temp_;
    std::string replaced_;  // the file renamed over: the target, links followed
    std::unique_ptr<RemoveOnInterrupt> removeOnInterrupt_;
    std::FILE* file_ = nullptr;
    bool direct_ = false;  // written through (a descriptor or a device): no temporary
};

// The file `record` writes. It never truncates, replaces or deletes anything
// it did not create:
// - links at the name are followed; a new file is created exclusively where
//   they lead; an existing file is refused unless `force`;
// - with `force`, an existing regular file is replaced (a link to it stays)
//   by a new file renamed over it when the first bytes arrive, so that
//   nothing is lost while nothing was recorded; a device, FIFO or socket is
//   written through;
// - "-" and a descriptor's name (/dev/stdout, /dev/fd/N) are written
//   through that descriptor, without `force`;
// - discard() (nothing recorded) removes only a file made here.
// Every write reaches the file at once, so what a killed recorder received
// stays in it.
class RecordFile {
public:
    RecordFile() = default;
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    bool open(const std::string& path, bool force, std::string& error);
    // A new file with the default name quindral-YYYYMMDD-HHMMSS.mmm.trace (a
    // counter -2, -3, ... added while the name is taken).
    bool openDefault(std::string& error);
    bool write(const unsigned char* data, std::size_t size, std::string& error);
    bool close(std::string& error);
    void discard();
    // The name given ("standard output" for "-").
    const std::string& path() const { return path_; }
    // Written through a descriptor or special file: no side file beside it,
    // nothing to read back.
    bool writesThrough() const { return writesThrough_; }
    // Written through one of this process's descriptors (e.g. standard output).
    bool throughDescriptor() const { return throughDescriptor_; }

private:
    bool adopt(std::FILE* file, const std::string& writtenPath);

    std::string path_;         // the name the user sees
    std::string writtenPath_;  // the file written (links followed; a temporary until the first bytes)
    std::string replaced_;     // with --force: the file the temporary replaces at the first bytes
    std::FILE* file_ = nullptr;
    std::optional<FileId> created_;  // the file made here, for discard()
    bool made_ = false;
    bool writesThrough_ = false;
    bool throughDescriptor_ = false;
};

/*
 * Writes output files so that an existing file keeps its contents until a finished replacement, or
 * the first recorded bytes, can take its name. For a given name other than "-", both classes ask
 * resolveOutput where it leads, then either write straight through a descriptor or device or
 * create a new file exclusively. ReplacingOutput collects its text in a temporary that commit()
 * renames, and its destructor drops what was not committed. RecordFile renames at the first
 * write() instead, so a recording grows under its final name; removing a file that received
 * nothing takes a call to discard().
 */
#include "cli/OutputFiles.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <random>

#include <fmt/format.h>

namespace {

// Keeps the trailing slash, so a file name can be appended directly: "out/a.json" gives "out/",
// and a bare "a.json" gives "", which leaves the result relative to the current folder.
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string baseNameOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file beside `target`, named .NAME.XXXXXXXX.tmp.
std::FILE* createTemporaryBeside(const std::string& target, std::string& temp, int& error) {
    // The shift binds tighter than the xor: the seed fills the upper 32 bits and the clock is
    // mixed over the whole, so two runs started together are unlikely to try the same names.
    std::random_device seed;
    std::mt19937_64 random(uint64_t(seed()) << 32 ^ uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = fmt::format("{}.{}.{:08x}.tmp", folderOf(target), baseNameOf(target), uint32_t(random()));
        std::FILE* file = createNewFile(temp, error);
        // Only a name already taken is worth another attempt; an error such as a read-only folder
        // would recur with any name. After 100 taken names the caller gets null with EEXIST still
        // in `error`.
        if (file != nullptr || error != EEXIST) return file;
    }
    return nullptr;
}

// Reports the first failure of flush, earlier writes and close. ferror() catches a write that
// failed long before and whose result nobody checked; errno may say nothing about it by then,
// hence EIO. The stream is gone after fclose even when that fails, so `file` becomes null either
// way.
bool closeFile(std::FILE*& file, int& error) {
    errno = 0;
    const bool ok = std::fflush(file) == 0 && !std::ferror(file);
    if (!ok) error = errno != 0 ? errno : EIO;
    const bool closed = std::fclose(file) == 0;
    if (ok && !closed) error = errno != 0 ? errno : EIO;
    file = nullptr;
    return ok && closed;
}

}  // namespace

// Compares file identities rather than spellings, so links and "./a" against "a" are caught, as is
// a shell redirection of standard output onto the input. An output that does not exist yet has no
// identity and cannot be the input.
std::string outputIsInput(const std::string& input, const std::string& output) {
    const std::optional<FileId> in = fileIdOf(input);
    if (!in) return {};
    const std::optional<FileId> out = output == "-" ? fileIdOf(stdout) : fileIdOf(output);
    if (!out || !(*in == *out)) return {};
    if (output == "-") return fmt::format("standard output is the input file {}; refusing to write over it", input);
    return fmt::format("the output {} is the input file {}; refusing to write over it", output, input);
}

ReplacingOutput::~ReplacingOutput() { discard(); }

bool ReplacingOutput::open(const std::string& target, std::string& error) {
    using Kind = OutputTarget::Kind;
    target_ = target;
    int code = 0;
    const OutputTarget where = target == "-" ? OutputTarget{Kind::descriptor, target, 1} : resolveOutput(target);
    switch (where.kind) {
    case Kind::directory: error = fmt::format("cannot write {}: {}", target, errorText(EISDIR)); return false;
    case Kind::unresolved:
        error = fmt::format("cannot write {}: {}", target, errorText(ELOOP));
        return false;
    case Kind::descriptor:
        file_ = writeThroughDescriptor(where.descriptor, code);
        break;
    case Kind::special:
        file_ = openDeviceForWriting(where.path, code);
        break;
    case Kind::missing:
    case Kind::regular: {
        // The file a link leads to is replaced; the link stays. A Ctrl-C
        // between the temporary's creation and its removal's set-up waits
        // until that is in place.
        const InterruptsDeferred deferred;
        replaced_ = where.path;
        file_ = createTemporaryBeside(replaced_, temp_, code);
        if (file_ == nullptr) {
            error = fmt::format("cannot create a file beside {}: {}", replaced_, errorText(code));
            // After a failure temp_ holds the last name tried, which may belong to someone else's
            // file; cleared, it cannot be removed by discard().
            temp_.clear();
            return false;
        }
        // Must happen while `deferred` lives: an interruption held back until the return then
        // finds the removal handler installed.
        removeOnInterrupt_ = std::make_unique<RemoveOnInterrupt>(temp_);
        return true;
    }
    }
    direct_ = file_ != nullptr;
    if (file_ == nullptr) error = fmt::format("cannot write {}: {}", target, errorText(code));
    return file_ != nullptr;
}

// Needs a successful open() before it and is called once per open. For a temporary the order is
// close, rename, forget: the name changes hands only after every byte was accepted without error.
bool ReplacingOutput::commit(std::string& error) {
    int code = 0;
    if (file_ == stdout) {
        // Standard output belongs to the process, so it is flushed and checked but not closed;
        // with file_ null the destructor leaves it alone.
        file_ = nullptr;
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            error = fmt::format("error writing standard output: {}", errorText(errno != 0 ? errno : EIO));
            return false;
        }
        return true;
    }
    if (!closeFile(file_, code)) {
        error = fmt::format("error writing {}: {}", target_, errorText(code));
        discard();
        return false;
    }
    if (direct_) return true;
    if (!replaceFile(temp_, replaced_, code)) {
        error = fmt::format("cannot put the export in place at {}: {}", target_, errorText(code));
        discard();
        return false;
    }
    // The temporary's name no longer exists after the rename. Clearing it keeps the destructor's
    // discard() from deleting whatever might later appear there.
    temp_.clear();
    removeOnInterrupt_.reset();
    return true;
}

// May run at any point and more than once: each step leaves null or empty state behind, so after a
// commit() it does nothing. The temporary is removed before the interrupt handler goes, so an
// interruption in between still cleans up.
void ReplacingOutput::discard() {
    if (file_ == stdout) std::fflush(stdout);
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
    file_ = nullptr;
    if (!temp_.empty()) removeFile(temp_);
    temp_.clear();
    removeOnInterrupt_.reset();
}

// Only closes. A recording has to survive its RecordFile, so removal is left to an explicit
// discard().
RecordFile::~RecordFile() {
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
}

bool RecordFile::adopt(std::FILE* file, const std::string& writtenPath) {
    file_ = file;
    writtenPath_ = writtenPath;
    // The identity comes from the open stream, not the name, so it is that of the file just made
    // even if the name is changed meanwhile. A rename keeps it, so it stays valid after write()
    // moves the temporary into place.
    created_ = fileIdOf(file);
    return true;
}

bool RecordFile::open(const std::string& path, bool force, std::string& error) {
    using Kind = OutputTarget::Kind;
    path_ = path;
    int code = 0;
    const OutputTarget where = path == "-" ? OutputTarget{Kind::descriptor, path, 1} : resolveOutput(path);
    // Tested before `force`, since writing through a descriptor replaces nothing. made_ stays
    // false here, so discard() never treats writtenPath_, which may be the words "standard
    // output", as a file to remove.
    if (where.kind == Kind::descriptor) {
        // One of this process's descriptors (standard output): nothing to
        // replace or remove, so no --force needed.
        file_ = writeThroughDescriptor(where.descriptor, code);
        if (file_ == nullptr) {
            error = fmt::format("cannot write {}: {}", path, errorText(code));
            return false;
        }
        if (path == "-") path_ = "standard output";
        writtenPath_ = path_;
        throughDescriptor_ = true;
        writesThrough_ = true;
        return true;
    }
    // If something appears at the name after resolveOutput looked, the exclusive creation fails
    // with EEXIST instead of overwriting it.
    if (where.kind == Kind::missing) {
        // Created exclusively where the name (or a dangling link) leads.
        if (std::FILE* file = createNewFile(where.path, code)) {
            made_ = true;
            writtenPath_ = where.path;
            return adopt(file, where.path);
        }
        error = fmt::format("cannot create {}: {}", path, errorText(code));
        return false;
    }
    if (where.kind == Kind::unresolved) {
        error = fmt::format("cannot write {}: {}", path, errorText(ELOOP));
        return false;
    }
    if (!force) {
        error = fmt::format("{} already exists; choose another name, or add --force to replace it", path);
        return false;
    }
    if (where.kind == Kind::directory) {
        error = fmt::format("cannot write {}: {}", path, errorText(EISDIR));
        return false;
    }
    if (where.kind == Kind::special) {
        std::FILE* file = openDeviceForWriting(where.path, code);
        if (file == nullptr) {
            error = fmt::format("cannot write {}: {}", path, errorText(code));
            return false;
        }
        file_ = file;
        writtenPath_ = path;
        writesThrough_ = true;
        return true;  // not made here: never removed
    }
    // The regular file a link leads to is replaced; the link stays.
    replaced_ = where.path;
    std::string temp;
    std::FILE* file = createTemporaryBeside(replaced_, temp, code);
    if (file == nullptr) {
        error = fmt::format("cannot create a file beside {}: {}", replaced_, errorText(code));
        return false;
    }
    // From here writtenPath_ names the temporary and a non-empty replaced_ marks the rename as
    // still to be done by write().
    made_ = true;
    return adopt(file, temp);
}

bool RecordFile::openDefault(std::string& error) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds, and padded to three digits: 7 ms becomes
    // ".007", so names sort by time.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm local = localTime(seconds);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string stem = fmt::format("quindral-{}.{:03}", stamp, millis);
    int code = 0;
    for (unsigned n = 1; n < 10000; ++n) {
        path_ = n == 1 ? stem + ".trace" : fmt::format("{}-{}.trace", stem, n);
        if (std::FILE* file = createNewFile(path_, code)) {
            made_ = true;
            return adopt(file, path_);
        }
        if (code != EEXIST) break;
    }
    error = fmt::format("cannot create {}: {}", path_, errorText(code));
    return false;
}

bool RecordFile::write(const unsigned char* data, std::size_t size, std::string& error) {
    int code = 0;
    // replaced_ doubles as the "not yet renamed" flag. The stream stays open across the rename and
    // goes on writing to the same file under its new name. If the rename fails, the flag stays set
    // and the old file is untouched.
    if (!replaced_.empty()) {
        // The first bytes of a forced recording: the new file takes the name.
        if (!replaceFile(writtenPath_, replaced_, code)) {
            error = fmt::format("cannot replace {}: {}", path_, errorText(code));
            return false;
        }
        writtenPath_ = replaced_;
        replaced_.clear();
    }
    errno = 0;
    if (std::fwrite(data, 1, size, file_) != size || std::fflush(file_) != 0) {
        error = fmt::format("writing {}: {}", path_, errorText(errno != 0 ? errno : EIO));
        return false;
    }
    return true;
}

// A second call, or one without an open file, succeeds. made_ and created_ are kept, so discard()
// can still remove the file afterwards.
bool RecordFile::close(std::string& error) {
    if (file_ == nullptr) return true;
    int code = 0;
    if (file_ == stdout) {
        file_ = nullptr;
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            error = fmt::format("writing {}: {}", path_, errorText(errno != 0 ? errno : EIO));
            return false;
        }
        return true;
    }
    if (!closeFile(file_, code)) {
        error = fmt::format("writing {}: {}", path_, errorText(code));
        return false;
    }
    return true;
}

// Works before or after close(). The fclose result is ignored because the contents are being given
// up, and comparing identities spares a file that someone else has since put at the name.
void RecordFile::discard() {
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
    file_ = nullptr;
    // Only the file made here, and only while the name still leads to it.
    if (made_ && created_ && pathKind(writtenPath_) == PathKind::regular && fileIdOf(writtenPath_) == created_)
        removeFile(writtenPath_);
    made_ = false;
}

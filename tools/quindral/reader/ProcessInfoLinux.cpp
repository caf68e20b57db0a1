/*
 * Reads a live process's names from /proc and keeps them in a JSON side file beside the trace.
 * onConnected() makes the first capture, dataArrived() the first save, and poll() and finish()
 * capture again and save when something changed. save() writes only threads reported through
 * threadSeen(), and saveTraceInfo() puts the text in a temporary file before giving it its final
 * name. A failed save clears active_, which turns the later calls into no-ops.
 */
#include "reader/ProcessInfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quindral::reader {

namespace {

constexpr std::size_t kMaxCommandLineBytes = 64 * 1024;

// Up to `limit` bytes of a small /proc file; empty when it cannot be read.
std::string readSmallFile(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    // Reads to the end of the file instead of asking for its size, which /proc reports as 0.
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, std::min<std::size_t>(std::size_t(n), limit - text.size()));
    }
    ::close(fd);
    return text;
}

std::string readComm(const std::string& path) {
    std::string name = readSmallFile(path, 256);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

std::string utcIso8601(std::chrono::system_clock::time_point when) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    const std::time_t secs = std::time_t(us / 1000000);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    // Six digits with leading zeros: 1,500,000 µs gives "1970-01-01T00:00:01.500000Z".
    return fmt::format("{}.{:06}Z", buf, us % 1000000);
}

}  // namespace

bool captureProcessInfo(int64_t pid, TraceInfo& info) {
    if (pid <= 0) return false;
    const std::string base = fmt::format("/proc/{}", pid);
    bool changed = false;
    if (info.pid != pid) {
        info.pid = pid;
        changed = true;
    }
    std::string name = readComm(base + "/comm");
    // An empty result, as from a process that has ended, leaves the earlier name in place.
    if (!name.empty() && name != info.processName) {
        info.processName = std::move(name);
        changed = true;
    }
    const std::string cmdline = readSmallFile(base + "/cmdline", kMaxCommandLineBytes);
    if (!cmdline.empty()) {
        std::vector<std::string> args;
        for (std::size_t at = 0; at < cmdline.size();) {
            // Each argument ends in a NUL: "ls\0-l\0" gives "ls" at 0 and "-l" at 3, then stops at
            // 6 without an extra empty argument. A last argument without its NUL, as after the
            // size limit, runs to the end.
            const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
            args.emplace_back(cmdline, at, end - at);
            at = end + 1;
        }
        if (args != info.commandLine) {
            info.commandLine = std::move(args);
            changed = true;
        }
    }
    const std::unique_ptr<DIR, DirCloser> tasks(::opendir((base + "/task").c_str()));
    if (!tasks) return changed;
    while (const dirent* entry = ::readdir(tasks.get())) {
        char* end = nullptr;
        const unsigned long tid = std::strtoul(entry->d_name, &end, 10);
        // Skips "." and ".." (no digits read) and whatever else is not wholly a number in the
        // 32-bit range.
        if (end == entry->d_name || *end != '\0' || tid == 0 || tid > UINT32_MAX) continue;
        std::string threadName = readComm(fmt::format("{}/task/{}/comm", base, tid));
        if (!threadName.empty()) changed |= info.setThreadName(uint32_t(tid), std::move(threadName));
    }
    return changed;
}

SideFileRecorder::SideFileRecorder(std::string tracePath, bool replaceExisting)
    : path_(tracePath.empty() ? std::string() : traceInfoPath(tracePath)), replaceExisting_(replaceExisting) {}

void SideFileRecorder::onConnected(int64_t pid) {
    if (pid <= 0 || path_.empty()) return;
    const auto now = std::chrono::system_clock::now();
    info_.recordingStartedUtc = utcIso8601(now);
    info_.recordingStartedUnixUs =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    active_ = true;
    captureProcessInfo(pid, info_);
    lastLook_ = std::chrono::steady_clock::now();
}

void SideFileRecorder::dataArrived() {
    // Written only once the trace has data, so that a recording that gets
    // nothing (and so leaves an older trace in place) leaves its side file too.
    if (!active_ || saving_) return;
    saving_ = true;
    save();
}

void SideFileRecorder::threadSeen(uint32_t tid) {
    // Runs of events from one thread skip the search. The empty() test is needed because lastSeen_
    // starts at 0, which would otherwise hide a first tid of 0.
    if (!active_ || (tid == lastSeen_ && !seen_.empty())) return;
    lastSeen_ = tid;
    const auto at = std::lower_bound(seen_.begin(), seen_.end(), tid);
    if (at != seen_.end() && *at == tid) return;
    seen_.insert(at, tid);
    seenChanged_ = true;
}

void SideFileRecorder::poll() {
    if (!active_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook_ < std::chrono::milliseconds(100)) return;
    lastLook_ = now;
    // A change found before dataArrived() needs no mark of its own, because the first save writes
    // from the whole of info_.
    if ((captureProcessInfo(info_.pid, info_) | seenChanged_) && saving_) save();
}

void SideFileRecorder::finish() {
    if (!active_) return;
    if ((captureProcessInfo(info_.pid, info_) | seenChanged_) && saving_) save();
    active_ = false;
}

void SideFileRecorder::discard() {
    active_ = false;
    // Only a file this recorder wrote is removed; one that was there before and was left alone
    // stays.
    if (written_) ::unlink(path_.c_str());
    written_ = false;
}

void SideFileRecorder::save() {
    seenChanged_ = false;
    // Only the threads the trace has events of: the others' names are of no
    // use to a reader, and a program of many threads would otherwise make a
    // side file out of proportion to its trace.
    TraceInfo written = info_;
    written.threads.clear();
    for (const ThreadName& t : info_.threads)
        if (std::binary_search(seen_.begin(), seen_.end(), t.tid)) written.threads.push_back(t);
    // The first save replaces an existing file only if the caller asked for it. After a success
    // the file is the recorder's own, so later saves have to replace it.
    const std::string failure = saveTraceInfo(path_, written, written_ || replaceExisting_);
    if (failure.empty()) {
        written_ = true;
        return;
    }
    error_ = failure;
    active_ = false;  // one report, no further attempts
}

std::string saveTraceInfo(const std::string& path, const TraceInfo& info, bool replace) {
    const std::string text = traceInfoToJson(info);
    // mkstemp creates exclusively (O_EXCL), so it never writes through a
    // symlink or into somebody else's file.
    std::string temp = path + ".XXXXXX";
    // The temporary file lies in the target's directory, so rename and link stay within one file
    // system. The side file keeps the owner-only permissions that mkstemp gives.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return fmt::format("cannot create a temporary file beside {}: {}", path, std::strerror(errno));
    const auto fail = [&](const std::string& what) {
        // Formed before unlink, which could overwrite errno.
        const std::string why = fmt::format("{} {}: {}", what, path, std::strerror(errno));
        ::unlink(temp.c_str());
        return why;
    };
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return fail("writing");
        }
        at += std::size_t(n);
    }
    // Some file systems report a failed write only at close, so the file gets its final name after
    // this check.
    if (::close(fd) != 0) return fail("writing");
    // rename replaces a symlink at `path` itself, never its target; link
    // refuses any existing name.
    if (replace) {
        if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot write");
        return {};
    }
    // On success the file has two names until the temporary one is removed below.
    if (::link(temp.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) {
            ::unlink(temp.c_str());
            return fmt::format("{} exists already; left as it is, no side file written", path);
        }
        return fail("cannot create");
    }
    ::unlink(temp.c_str());
    return {};
}

}  // namespace quindral::reader

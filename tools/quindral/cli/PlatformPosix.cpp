#include "cli/Platform.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

volatile std::sig_atomic_t interruptCount = 0;
volatile std::sig_atomic_t terminateRequested = 0;
void requestStop(int sig) {
    if (sig == SIGINT)
        interruptCount = interruptCount + 1;
    else
        terminateRequested = 1;
}

struct sigaction oldInt {}, oldTerm {};

}  // namespace

// No SA_RESTART, so a blocking call returns EINTR and the loops notice the request.
StopRequests::StopRequests() {
    interruptCount = 0;
    terminateRequested = 0;
    struct sigaction sa {};
    sa.sa_handler = requestStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
}

StopRequests::~StopRequests() {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
}

unsigned StopRequests::interrupts() { return unsigned(interruptCount); }
bool StopRequests::terminated() { return terminateRequested != 0; }

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }
bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

std::size_t terminalColumns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

void pauseFor(std::chrono::milliseconds duration) {
    timespec ts{time_t(duration.count() / 1000), long(duration.count() % 1000) * 1000000L};
    ::nanosleep(&ts, nullptr);  // a stop signal cuts it short, which is wanted
}

std::FILE* binaryStdout() { return stdout; }

std::string errorText(int error) { return std::strerror(error); }

namespace {
FileId idOf(const struct stat& st) { return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)}; }
}  // namespace

std::optional<FileId> fileIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return idOf(st);
}

std::optional<FileId> fileIdOf(std::FILE* file) {
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) return std::nullopt;
    return idOf(st);
}

PathKind pathKind(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return PathKind::missing;
    if (S_ISLNK(st.st_mode)) return PathKind::link;
    if (S_ISREG(st.st_mode)) return PathKind::regular;
    if (S_ISDIR(st.st_mode)) return PathKind::directory;
    return PathKind::other;
}

namespace {
std::FILE* asFile(int fd, int& error) {
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        error = errno;
        ::close(fd);
    }
    return file;
}
}  // namespace

std::FILE* createNewFile(const std::string& path, int& error) {
    return asFile(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666), error);
}

std::FILE* openDeviceForWriting(const std::string& path, int& error) {
    // No O_NOFOLLOW: `path` is what resolveOutput found links to lead to.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
        ::close(fd);
        return nullptr;
    }
    return asFile(fd, error);
}

namespace {
// The descriptor that a name of the kernel's descriptor links stands for:
// /dev/stdout, /dev/stderr, /dev/stdin, /dev/fd/N, /proc/self/fd/N,
// /proc/thread-self/fd/N or /proc/PID/fd/N with this process's PID.
std::optional<int> descriptorOfName(const std::string& path) {
    if (path == "/dev/stdin") return 0;
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    const std::string ownPid = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (const std::string& folder : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                      std::string("/proc/thread-self/fd/"), ownPid}) {
        if (path.compare(0, folder.size(), folder) != 0 || path.size() == folder.size()) continue;
        const std::string number = path.substr(folder.size());
        if (number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return std::stoi(number);
    }
    return std::nullopt;
}

std::string folderPart(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
}  // namespace

OutputTarget resolveOutput(const std::string& path) {
    using Kind = OutputTarget::Kind;
    OutputTarget target;
    target.path = path;
    // The kernel's descriptor links lead to "pipe:[N]" or "socket:[N]",
    // which are no names: such a target is the descriptor itself.
    for (int hops = 0; hops <= 40; ++hops) {
        if (const std::optional<int> fd = descriptorOfName(target.path)) {
            target.kind = Kind::descriptor;
            target.descriptor = *fd;
            return target;
        }
        struct stat st {};
        if (::lstat(target.path.c_str(), &st) != 0) {
            target.kind = Kind::missing;
            return target;
        }
        if (!S_ISLNK(st.st_mode)) {
            target.kind = S_ISREG(st.st_mode) ? Kind::regular : S_ISDIR(st.st_mode) ? Kind::directory : Kind::special;
            return target;
        }
        std::string link(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(target.path.c_str(), link.data(), link.size());
        if (n <= 0 || std::size_t(n) >= link.size()) break;
        link.resize(std::size_t(n));
        target.path = link[0] == '/' ? link : folderPart(target.path) + link;
    }
    target.kind = Kind::unresolved;
    target.path = path;
    return target;
}

std::FILE* writeThroughDescriptor(int fd, int& error) {
    if (::fcntl(fd, F_GETFD) < 0) {
        error = errno;
        return nullptr;
    }
    if (fd == STDOUT_FILENO) return stdout;
    return asFile(::fcntl(fd, F_DUPFD_CLOEXEC, 3), error);
}

bool replaceFile(const std::string& from, const std::string& to, int& error) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error = errno;
    return false;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

namespace {
// The path the handler removes; written only while no handler is installed.
char interruptedPath[4096];
constexpr int kRemovalSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction removalPrevious[3];

void removeAndDie(int sig) {
    ::unlink(interruptedPath);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}
}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) {
    const std::size_t n = std::min(path.size(), sizeof interruptedPath - 1);
    std::memcpy(interruptedPath, path.data(), n);
    interruptedPath[n] = '\0';
    struct sigaction sa {};
    sa.sa_handler = removeAndDie;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < 3; ++i) sigaction(kRemovalSignals[i], &sa, &removalPrevious[i]);
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
    for (std::size_t i = 0; i < 3; ++i) sigaction(kRemovalSignals[i], &removalPrevious[i], nullptr);
}

struct ChildProgram::Native {
    pid_t pid = -1;
    std::optional<int> status;
};

ChildProgram::ChildProgram() : native_(std::make_unique<Native>()) {}
ChildProgram::~ChildProgram() = default;

bool ChildProgram::start(const std::vector<std::string>& argv, std::string& error) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Signals the recorder handles are reset to their defaults by exec; the
    // child stays in our process group, so the terminal's Ctrl-C reaches it.
    const int rc = ::posix_spawnp(&native_->pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        error = std::strerror(rc);
        native_->pid = -1;
        return false;
    }
    return true;
}

std::optional<int> ChildProgram::exitStatus() {
    if (native_->status || native_->pid < 0) return native_->status;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(native_->pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == native_->pid) native_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return native_->status;
}

void ChildProgram::terminate() {
    if (native_->pid > 0 && !exitStatus()) ::kill(native_->pid, SIGTERM);
}

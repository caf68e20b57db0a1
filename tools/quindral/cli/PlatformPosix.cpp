/*
 * Provides the commands' system services on Linux: signals, file identity and creation, child
 * processes, the terminal and a loopback TCP server. A signal handler receives no object, so
 * StopRequests and RemoveOnInterrupt keep their state in file-level variables; each saves the
 * previous handlers on construction and restores them on destruction, so at most one of each may
 * live at a time and overlapping lifetimes must nest. For output files, resolveOutput classifies a
 * name, and the kind it returns tells the caller which opening function fits. Those functions turn
 * descriptors into stdio streams through asFile and hand back the error number instead of printing
 * anything.
 */
#include "cli/Platform.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

// The process's environment, which POSIX leaves to the program to declare; start() merges it and
// openInBrowser passes it on unchanged.
extern char** environ;

namespace {

// volatile sig_atomic_t is the type a handler may store to while ordinary code reads it.
volatile std::sig_atomic_t interruptCount = 0;
volatile std::sig_atomic_t terminateRequested = 0;  // the signal number, 0 if none
// Interrupts are counted, so a caller can tell a second Ctrl-C from the first. Of the other
// signals the first one wins: SIGTERM followed by SIGHUP leaves 15, SIGTERM's number.
void requestStop(int sig) {
    if (sig == SIGINT)
        interruptCount = interruptCount + 1;
    else if (terminateRequested == 0)
        terminateRequested = sig;
}
// A handler, not SIG_IGN: exec resets it, so a launched program still gets
// the default action.
void ignorePipe(int) {}

// One set of saved handlers for the whole process. A second StopRequests alive at the same time
// would save the first one's handlers here and the originals would be lost.
struct sigaction oldInt {}, oldTerm {}, oldHup {}, oldPipe {};

}  // namespace

// No SA_RESTART, so a blocking call returns EINTR and the loops notice the request.
StopRequests::StopRequests() {
    // Reset before the handlers go in, so a signal arriving right after installation is not wiped
    // out.
    interruptCount = 0;
    terminateRequested = 0;
    struct sigaction sa {};
    sa.sa_handler = requestStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    sigaction(SIGHUP, &sa, &oldHup);
    sa.sa_handler = ignorePipe;
    sigaction(SIGPIPE, &sa, &oldPipe);
}

// Puts the handlers back but leaves the counters, so requested() still answers for the finished
// recording until the next StopRequests is made.
StopRequests::~StopRequests() {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
}

unsigned StopRequests::interrupts() { return unsigned(interruptCount); }
bool StopRequests::terminated() { return terminateRequested != 0; }
int StopRequests::terminatingSignal() { return int(terminateRequested); }

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }
bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

std::size_t terminalColumns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// localtime_r fills the caller's structure instead of the static one that localtime shares between
// calls.
std::tm localTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

void pauseFor(std::chrono::milliseconds duration) {
    // tv_nsec must stay below one second, so the duration is split: 1500 ms becomes 1 s and
    // 500000000 ns. The duration must not be negative.
    timespec ts{time_t(duration.count() / 1000), long(duration.count() % 1000) * 1000000L};
    ::nanosleep(&ts, nullptr);  // a stop signal cuts it short, which is wanted
}

// POSIX streams do no newline translation, so there is no mode to switch.
std::FILE* binaryStdout() { return stdout; }

std::string errorText(int error) { return std::strerror(error); }

namespace {
// An inode number is unique only within its device, so the identity needs both.
FileId idOf(const struct stat& st) { return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)}; }
}  // namespace

// stat follows links, so a link and its target give equal ids, and a dangling link gives none.
std::optional<FileId> fileIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return idOf(st);
}

// Asks the open descriptor, so the answer holds even after the file was renamed or its name
// removed.
std::optional<FileId> fileIdOf(std::FILE* file) {
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) return std::nullopt;
    return idOf(st);
}

// lstat reports a link as a link. Any failure counts as missing, so a caller that deletes only
// what it sees as regular leaves the file alone in doubt.
PathKind pathKind(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return PathKind::missing;
    if (S_ISLNK(st.st_mode)) return PathKind::link;
    if (S_ISREG(st.st_mode)) return PathKind::regular;
    if (S_ISDIR(st.st_mode)) return PathKind::directory;
    return PathKind::other;
}

namespace {
// Takes over `fd`: the stream owns it on success, and it is closed on failure. A negative `fd`
// means the call that produced it has just failed, so errno must still be that call's. In the
// fdopen case errno is saved before close() can change it.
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

// O_CREAT with O_EXCL makes the existence check and the creation one step, so no other process can
// slip a file in between. O_CLOEXEC keeps the descriptor out of launched programs, and the umask
// narrows mode 0666.
std::FILE* createNewFile(const std::string& path, int& error) {
    return asFile(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666), error);
}

// O_NOCTTY keeps a terminal opened here from becoming the controlling terminal. Opening a FIFO for
// writing waits until it has a reader.
std::FILE* openDeviceForWriting(const std::string& path, int& error) {
    // No O_NOFOLLOW: `path` is what resolveOutput found links to lead to.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    // The type is checked on the opened descriptor rather than the name, so the thing checked is
    // the thing written, even if the name changed after resolveOutput looked at it.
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
        // The bare folder "/dev/fd/" names no descriptor and is passed over.
        if (path.compare(0, folder.size(), folder) != 0 || path.size() == folder.size()) continue;
        const std::string number = path.substr(folder.size());
        // At most nine digits, 999999999, always fit an int, so stoi cannot throw. "/dev/fd/12"
        // gives 12, while "/dev/fd/1x" gives nothing.
        if (number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return std::stoi(number);
    }
    return std::nullopt;
}

// Keeps the slash so that a relative link's text can be appended: "/a/cur" gives "/a/".
std::string folderPart(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
}  // namespace

// Follows links by hand, one per pass, because the kernel's own resolution would skip past the
// descriptor names on the way. Each name is tested as a descriptor before lstat sees it. Up to 40
// links are followed; a further one, as in a loop, ends as unresolved.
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
            // After at least one link, the path is the place a dangling link points to, so the
            // caller creates the file there and the link stays.
            target.kind = Kind::missing;
            return target;
        }
        if (!S_ISLNK(st.st_mode)) {
            target.kind = S_ISREG(st.st_mode) ? Kind::regular : S_ISDIR(st.st_mode) ? Kind::directory : Kind::special;
            return target;
        }
        // Links under /proc report size 0, so 255 is assumed then. The extra byte reveals
        // truncation: for a size of 10 the buffer holds 11, and a result of 11 means the link grew
        // since lstat, so it is not trusted.
        std::string link(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(target.path.c_str(), link.data(), link.size());
        if (n <= 0 || std::size_t(n) >= link.size()) break;
        link.resize(std::size_t(n));
        // A relative link counts from the folder that holds it: "/a/cur" leading to "run.trace"
        // becomes "/a/run.trace".
        target.path = link[0] == '/' ? link : folderPart(target.path) + link;
    }
    target.kind = Kind::unresolved;
    target.path = path;
    return target;
}

std::FILE* writeThroughDescriptor(int fd, int& error) {
    // F_GETFD changes nothing and fails with EBADF when the descriptor is not open.
    if (::fcntl(fd, F_GETFD) < 0) {
        error = errno;
        return nullptr;
    }
    // Returning stdout itself keeps one buffer, so this output stays in order with other text
    // printed there. Callers compare against stdout to know that they must not close it.
    if (fd == STDOUT_FILENO) return stdout;
    // The stream gets a duplicate, so closing it leaves the original open. The minimum of 3 keeps
    // the duplicate off the standard streams' numbers even if one of those is closed.
    return asFile(::fcntl(fd, F_DUPFD_CLOEXEC, 3), error);
}

// rename swaps the name in one step, so others see either the old file or the new one. It fails
// across file systems, which is why temporaries are made beside their target.
bool replaceFile(const std::string& from, const std::string& to, int& error) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error = errno;
    return false;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

namespace {
// The path the handler removes; written only while no handler is installed.
char interruptedPath[4096];
// The order matters: removalPrevious[i] holds the earlier handler of kRemovalSignals[i].
constexpr int kRemovalSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction removalPrevious[3];

// Uses only calls allowed in a signal handler. The signal is blocked while its handler runs, so
// the raised one takes effect on return, now with the default action; the parent therefore sees a
// death by that signal rather than an ordinary exit.
void removeAndDie(int sig) {
    ::unlink(interruptedPath);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}
}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) {
    const std::size_t n = std::min(path.size(), sizeof interruptedPath - 1);
    // The path is complete before the first sigaction call, so the handler cannot read a
    // half-written name.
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

// The header reserves plain bytes so that it need not include the signal headers; this checks that
// the mask fits in them.
static_assert(sizeof(sigset_t) <= 256, "InterruptsDeferred keeps a signal mask");

InterruptsDeferred::InterruptsDeferred() {
    sigset_t removal;
    sigemptyset(&removal);
    for (const int sig : kRemovalSignals) sigaddset(&removal, sig);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &removal, &previous);
    // Copied as bytes because saved_ need not have the alignment of a sigset_t.
    std::memcpy(saved_, &previous, sizeof previous);
}

// Restores the whole earlier mask instead of unblocking the three signals, so one that was already
// blocked before stays blocked. A signal that came meanwhile is delivered here, to whichever
// handler is now installed.
InterruptsDeferred::~InterruptsDeferred() {
    sigset_t previous;
    std::memcpy(&previous, saved_, sizeof previous);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// pid is -1 until a start succeeds; status is filled once, when the ended child is collected.
struct ChildProgram::Native {
    pid_t pid = -1;
    std::optional<int> status;
};

ChildProgram::ChildProgram() : native_(std::make_unique<Native>()) {}
ChildProgram::~ChildProgram() = default;

// `argv` must hold at least the program's name. The child gets our environment minus the variables
// that `environment` sets, followed by those settings.
bool ChildProgram::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         std::string& error) {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* equals = std::strchr(*e, '=');
        // For "PATH=/bin" the name length is 4. The setting "PATH=/x" matches in its first four
        // characters and has '=' at index 4, so ours is dropped; "PATHS=1" has 'S' there and
        // leaves it.
        const std::size_t nameLength = equals != nullptr ? std::size_t(equals - *e) : std::strlen(*e);
        bool replaced = false;
        for (const std::string& setting : environment)
            replaced = replaced || (setting.size() > nameLength && setting.compare(0, nameLength, *e, nameLength) == 0 &&
                                    setting[nameLength] == '=');
        if (!replaced) env.push_back(*e);
    }
    // The pointers lead into the caller's strings, which outlive the call; posix_spawnp takes
    // char* but does not modify them.
    for (const std::string& setting : environment) env.push_back(const_cast<char*>(setting.c_str()));
    env.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Signals the recorder handles are reset to their defaults by exec; the
    // child stays in our process group, so the terminal's Ctrl-C reaches it.
    const int rc = ::posix_spawnp(&native_->pid, args[0], nullptr, nullptr, args.data(), env.data());
    // posix_spawnp returns the error number instead of setting errno. Setting pid back to -1 makes
    // exitStatus() and terminate() treat the child as never started.
    if (rc != 0) {
        error = std::strerror(rc);
        native_->pid = -1;
        return false;
    }
    return true;
}

std::optional<int> ChildProgram::exitStatus() {
    // waitpid can collect a child only once, after which its number may be reused, so the
    // remembered status answers later calls.
    if (native_->status || native_->pid < 0) return native_->status;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(native_->pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG a result of 0 means still running, and status stays empty. A death by signal 9
    // is stored as 137.
    if (r == native_->pid) native_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return native_->status;
}

void ChildProgram::terminate(int signal) {
    // kill(-1) would signal every process we may reach, hence the test on pid. exitStatus() comes
    // next so that a child already collected, whose number may belong to another process, gets no
    // signal.
    if (native_->pid > 0 && !exitStatus()) ::kill(native_->pid, signal != 0 ? signal : SIGTERM);
}

std::string describeExitStatus(int status) {
    // 137 gives signal 9, whose abbreviation is "KILL". A number without a name falls through to
    // the plain form, and a program that itself exits with 137 reads the same as a killed one.
    if (status > 128 && status < 128 + NSIG) {
        const char* name = sigabbrev_np(status - 128);
        if (name != nullptr) return fmt::format("killed by SIG{} (status {})", name, status);
    }
    return fmt::format("exit status {}", status);
}

std::optional<std::string> programImageOf(int64_t pid) {
    char target[4096];
    const std::string link = fmt::format("/proc/{}/exe", pid);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminating zero and cuts silently, so a full buffer may be a truncated
    // path and is treated as unknown.
    if (n <= 0 || std::size_t(n) >= sizeof target) return std::nullopt;
    return std::string(target, std::size_t(n));
}

struct LiveTerminal::Native {
    termios saved{};
};

LiveTerminal::LiveTerminal() : native_(std::make_unique<Native>()) {}

std::unique_ptr<LiveTerminal> LiveTerminal::open(std::string& error) {
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
        error = "the live view needs a terminal for its input and output";
        return nullptr;
    }
    std::unique_ptr<LiveTerminal> terminal(new LiveTerminal());
    if (::tcgetattr(STDIN_FILENO, &terminal->native_->saved) != 0) {
        error = "cannot read the terminal's settings: " + std::string(std::strerror(errno));
        return nullptr;
    }
    termios raw = terminal->native_->saved;
    // Without ICANON keys arrive without waiting for Enter; without ECHO they do not appear on the
    // drawing.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);  // ISIG stays: Ctrl-C is still a stop request
    // With both at zero a read returns at once, with 0 bytes if no key is waiting, which readKey()
    // turns into -1.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    std::fputs("\033[?1049h\033[?25l", stdout);  // alternate screen, no cursor
    std::fflush(stdout);
    return terminal;
}

LiveTerminal::~LiveTerminal() {
    std::fputs("\033[?25h\033[?1049l", stdout);
    std::fflush(stdout);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &native_->saved);
}

namespace {
winsize terminalSize() {
    winsize size{};
    // A terminal may answer with a width of 0 when it does not know its size; 80 by 24 stands in
    // then. The size is asked for on each call, so a resized window is picked up at the next
    // drawing.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) size.ws_col = 80, size.ws_row = 24;
    return size;
}
}  // namespace

int LiveTerminal::width() const { return std::max(20, int(terminalSize().ws_col)); }
int LiveTerminal::height() const { return std::max(5, int(terminalSize().ws_row)); }

// Delivers single bytes, so a key that sends an escape sequence, such as an arrow, takes several
// calls.
int LiveTerminal::readKey() {
    unsigned char key = 0;
    return ::read(STDIN_FILENO, &key, 1) == 1 ? int(key) : -1;
}

void LiveTerminal::write(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() {
    if (handle_ >= 0) ::close(int(handle_));
}

// Called once per server. The socket goes into handle_ before bind, so the destructor closes it
// even when a later step fails.
bool LoopbackServer::listen(std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot make a socket: " + std::string(std::strerror(errno));
        return false;
    }
    handle_ = fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system picks a free port
    socklen_t length = sizeof address;
    // With port 0 the number is chosen during bind, so getsockname has to follow to learn it; it
    // comes back in network byte order.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = "cannot serve on 127.0.0.1: " + std::string(std::strerror(errno));
        return false;
    }
    port_ = ntohs(address.sin_port);
    return true;
}

int LoopbackServer::port() const { return port_; }

std::unique_ptr<LoopbackServer::Connection> LoopbackServer::accept(int waitMs) {
    pollfd pfd{int(handle_), POLLIN, 0};
    // A time-out and a wait cut short by a signal both give null, so the caller's loop gets to
    // look at StopRequests.
    if (::poll(&pfd, 1, waitMs) <= 0) return nullptr;
    const int fd = ::accept4(int(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    // The constructor is private and open only to the server, which rules out make_unique.
    return std::unique_ptr<Connection>(new Connection(fd));
}

LoopbackServer::Connection::~Connection() { ::close(int(handle_)); }

long LoopbackServer::Connection::read(char* data, std::size_t size, int waitMs) {
    pollfd pfd{int(handle_), POLLIN, 0};
    if (::poll(&pfd, 1, waitMs) <= 0) return -1;
    const ssize_t n = ::recv(int(handle_), data, size, 0);
    return n < 0 ? -1 : long(n);
}

// send may take only part of the data, so the loop advances by what was taken. MSG_NOSIGNAL turns
// a connection closed by the peer into a failed call instead of a SIGPIPE that could end the
// process.
bool LoopbackServer::Connection::writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(int(handle_), data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Gives two digits for each byte, so a count of 16 makes 32 characters.
std::string randomHex(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    std::size_t got = 0;
    while (got < count) {
        // May deliver fewer bytes than asked for or be interrupted, so each pass requests only the
        // remainder.
        const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) got += std::size_t(n);
    }
    std::string hex;
    for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

bool openInBrowser(const std::string& url) {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no desktop.
    if ((x == nullptr || *x == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
    char opener[] = "xdg-open";
    // The URL is an argument of its own and no shell is involved here, so characters such as '&'
    // need no quoting.
    std::vector<char*> args{opener, const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = -1;
    // Its own output would mix with ours; whatever it says, the URL is printed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These redirections are applied in the child only; our own stdout and stderr are unaffected.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid, opener, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Success means that the opener was launched, not that a page was shown.
    return rc == 0;
}

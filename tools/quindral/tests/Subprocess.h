#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "TempDir.h"

namespace quindral::reader::test {

struct ChildSetup {
    std::vector<std::string> env;  // NAME=value, set on top of ours
    std::string cwd;               // empty: ours
    std::string stdoutPath;        // empty: a capture file; else this file (e.g. /dev/full)
    bool stdoutTerminal = false;   // stdout is a pseudo-terminal, captured
    bool allOnTerminal = false;    // stdin, stdout and stderr are one pseudo-terminal, captured as out()
    int columns = 80, rows = 24;   // that terminal's size
    bool ownProcessGroup = false;  // leads a new process group (signalGroup reaches its children)
};

inline ChildSetup inFolder(const std::string& cwd, std::vector<std::string> env = {}) {
    ChildSetup setup;
    setup.env = std::move(env);
    setup.cwd = cwd;
    return setup;
}

// A child process with stdout/stderr captured to files. Every wait is bounded
// so a hang fails the test instead of stalling it.
class Subprocess {
public:
    explicit Subprocess(const std::vector<std::string>& args, const ChildSetup& setup = {});
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // Waits up to `seconds`; returns the exit status, 128+signal if killed by
    // one, or -1 on timeout (the child is then killed).
    int wait(double seconds);
    // Whether it still runs (never waits).
    bool running();
    void signal(int sig);
    void signalGroup(int sig);  // with ownProcessGroup
    // Types `keys` on the pseudo-terminal (allOnTerminal).
    void type(const std::string& keys);
    // Waits up to `seconds` until the terminal has shown `text`.
    bool waitForOutput(const std::string& text, double seconds);
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string outPath_, errPath_;
    bool group_ = false;  // leads its own process group, which is ended with it
    int terminal_ = -1;   // pty master when stdoutTerminal
    std::string terminalOut_;
    void drainTerminal();
};

struct RunResult {
    int status;
    std::string out, err;
};

// Runs the quindral program with `args` and waits up to 30 s.
RunResult runCli(const std::vector<std::string>& args, const ChildSetup& setup = {});


// The command line that runs `script` with /bin/sh in a private mount
// namespace whose /dev is a fresh tmpfs holding only the descriptor links
// (fd, stdin, stdout, stderr, as the system has them) and a null device, so
// that a test can write to "special files" without touching the machine's
// own. `$Q` is the quindral program. Needs root; privateDevWorks() says.
std::vector<std::string> inPrivateDev(const std::string& script);
bool privateDevWorks();

std::string tempPath(const std::string& stem);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace quindral::reader::test

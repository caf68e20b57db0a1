#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace quindral::reader::test {

// A child process with stdout/stderr captured to files. Every wait is bounded
// so a hang fails the test instead of stalling it.
class Subprocess {
public:
    explicit Subprocess(const std::vector<std::string>& args);
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // Waits up to `seconds`; returns the exit status, 128+signal if killed by
    // one, or -1 on timeout (the child is then killed).
    int wait(double seconds);
    void signal(int sig);
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string outPath_, errPath_;
};

struct RunResult {
    int status;
    std::string out, err;
};

// Runs the quindral program with `args` and waits up to 30 s.
RunResult runCli(const std::vector<std::string>& args);

std::string tempPath(const std::string& stem);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace quindral::reader::test

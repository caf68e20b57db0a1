// Runs a program in a child process under a time bound, with its output in
// files, for tests that need a process of their own (load, unload, exit).
#ifndef QUINDRAL_TESTS_CHILDPROCESS_H
#define QUINDRAL_TESTS_CHILDPROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "StreamDecoder.h"

namespace testing_support {

struct ChildResult {
    bool timedOut = false;
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    // Starts `argv` in `directory` with stdout and stderr going to files there.
    ChildProcess(const std::vector<std::string>& argv, const std::string& directory)
        : outPath_(directory + "/child." + std::to_string(++counter()) + ".out"),
          errPath_(outPath_ + ".err") {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(directory.c_str()) != 0) _exit(126);
            const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            dup2(out, 1);
            dup2(err, 2);
            dup2(in, 0);
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the child to end; kills it once `bound` has passed.
    // The bound is generous: sanitizer builds on a 2-core machine run slowly.
    ChildResult wait(std::chrono::milliseconds bound = std::chrono::seconds(90)) {
        ChildResult result;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = lastStatus_;
        while (!reaped_) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                result.timedOut = true;
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        reaped_ = true;
        result.exited = WIFEXITED(status);
        result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.out = readWholeFile(outPath_);
        result.err = readWholeFile(errPath_);
        unlink(outPath_.c_str());
        unlink(errPath_.c_str());
        return result;
    }

    // Whether the child is still running (not reaped).
    bool running() {
        if (reaped_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        // Ended: keep the status for wait().
        reaped_ = true;
        lastStatus_ = status;
        return false;
    }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int lastStatus_ = 0;
    std::string outPath_;
    std::string errPath_;
};

}  // namespace testing_support

#endif

// Helpers shared by the tests: bounded waits and a private working directory.
#ifndef QUINDRAL_TESTS_TESTSUPPORT_H
#define QUINDRAL_TESTS_TESTSUPPORT_H

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Generous bound for anything that should take milliseconds: a hang fails the
// test instead of blocking the run, and a slow shared machine still passes.
constexpr std::chrono::seconds kHangBound{60};

// Runs `body` on a thread and reports whether it finished within `bound`. A
// body that hangs is left running (detached) so that the test can fail.
inline bool finishesWithin(std::function<void()> body,
                           std::chrono::milliseconds bound = kHangBound) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(body));
    std::future<void> done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(bound) != std::future_status::ready) return false;
    done.get();
    return true;
}

// Polls `condition` until it holds or `bound` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = kHangBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Makes a fresh directory the working directory for the object's lifetime.
class ScopedWorkingDirectory {
public:
    ScopedWorkingDirectory() : previous_(std::filesystem::current_path()) {
        // A random name, made only if it did not exist: ours alone.
        std::random_device random;
        do {
            path_ = std::filesystem::temp_directory_path() /
                    ("quindral-test-" + std::to_string(random()) + std::to_string(random()));
        } while (!std::filesystem::create_directory(path_));
        std::filesystem::current_path(path_);
    }
    ~ScopedWorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

    // Regular files in the directory, by name.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

}  // namespace testing_support

#endif

#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quindral::reader::test {

// A fresh private folder (mode 0700) for one test, removed with everything
// in it when the test ends, also when it fails. In $TMPDIR (or /tmp), or in
// `base`.
class TempDir {
public:
    explicit TempDir(const std::string& base = "") {
        const char* tmp = std::getenv("TMPDIR");
        const std::string folder = !base.empty() ? base : std::string(tmp && *tmp ? tmp : "/tmp");
        std::string pattern = folder + "/quindral-test-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names in the folder, sorted.
    std::vector<std::string> list() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

}  // namespace quindral::reader::test

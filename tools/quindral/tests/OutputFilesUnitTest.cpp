// The file rules of the commands, in process, on every platform the tool
// builds for (the Windows build runs them under Wine).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "cli/OutputFiles.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder of its own, removed with everything in it.
class Folder {
public:
    Folder() {
        std::random_device seed;
        // The random number and the clock together keep folders apart, also between test programs
        // running at the same time.
        path_ = fs::temp_directory_path() / ("quindral-files-" + std::to_string(seed()) + "-" +
                                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directory(path_);
    }
    ~Folder() {
        // With an error code remove_all() reports failure instead of throwing, which a destructor
        // must not do.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // An empty name gives the folder with a separator at its end, which the tests below use.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, and the tests compare whole lists.
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path path_;
};

std::string contents(const std::string& path) {
    // Binary mode keeps Windows from translating line ends. A file that cannot be opened reads as
    // an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the text is flushed and the file closed when the statement ends.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// No terminating zero, so sizeof gives 3 and the file holds exactly "new".
const unsigned char kBytes[] = {'n', 'e', 'w'};

TEST(ReplacingOutput, TargetChangesOnlyOnCommit) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "abandoned");
        Folder d;
        put(d.file("out.json"), "earlier");
        {
            // The inner scope matters for the abandoned case, where only the destructor is left to
            // remove the temporary.
            ReplacingOutput out;
            std::string error;
            ASSERT_TRUE(out.open(d.file("out.json"), error)) << error;
            std::fputs("complete export", out.file());
            // A target emptied by open() would already read as "" here, even with the new text
            // still in the stdio buffer.
            EXPECT_EQ(contents(d.file("out.json")), "earlier") << "untouched while written";
            if (commit) {
                ASSERT_TRUE(out.commit(error)) << error;
            }
        }
        EXPECT_EQ(contents(d.file("out.json")), commit ? "complete export" : "earlier");
        EXPECT_EQ(d.names(), std::vector<std::string>{"out.json"}) << "no temporary left";
    }
}

TEST(OutputIsInput, SameFileHoweverNamed) {
    Folder d;
    put(d.file("in.trace"), "x");
    put(d.file("other"), "x");
    EXPECT_NE(outputIsInput(d.file("in.trace"), d.file("in.trace")), "");
    // The length of file("") includes the separator, so "./" lands just before in.trace: another
    // spelling of the same path.
    EXPECT_NE(outputIsInput(d.file("in.trace"), d.file("in.trace").insert(d.file("").size(), "./")), "");
    EXPECT_EQ(outputIsInput(d.file("in.trace"), d.file("other")), "") << "equal contents, different files";
    EXPECT_EQ(outputIsInput(d.file("in.trace"), d.file("missing")), "");
}

TEST(RecordFile, CreatesNewFilesAndRemovesOnlyItsOwn) {
    Folder d;
    std::string error;
    put(d.file("old.trace"), "old");
    {
        RecordFile file;
        EXPECT_FALSE(file.open(d.file("old.trace"), false, error));
        EXPECT_NE(error.find("already exists"), std::string::npos) << error;
    }
    {
        RecordFile file;  // forced, nothing recorded: the old file stays
        ASSERT_TRUE(file.open(d.file("old.trace"), true, error)) << error;
        // Forcing alone must not cost the old file: until a first write there is nothing to put in
        // its place.
        file.discard();
        EXPECT_EQ(contents(d.file("old.trace")), "old");
    }
    {
        RecordFile file;  // forced, recorded: replaced at the first bytes
        ASSERT_TRUE(file.open(d.file("old.trace"), true, error)) << error;
        EXPECT_EQ(contents(d.file("old.trace")), "old");
        ASSERT_TRUE(file.write(kBytes, sizeof kBytes, error)) << error;
        // Read before close(), so the bytes must have reached the file by the time write()
        // returns.
        EXPECT_EQ(contents(d.file("old.trace")), "new");
        ASSERT_TRUE(file.close(error)) << error;
    }
    {
        RecordFile file;  // a new file, nothing recorded: removed
        ASSERT_TRUE(file.open(d.file("fresh.trace"), false, error)) << error;
        file.discard();
    }
    // One listing covers all the blocks above: fresh.trace is gone, old.trace is still there and
    // no temporary is left.
    EXPECT_EQ(d.names(), std::vector<std::string>{"old.trace"});
}

TEST(RecordFile, DefaultNamesAreNewEveryTime) {
    Folder d;
    const fs::path before = fs::current_path();
    // Default names land in the current folder, which belongs to the whole process. It is put back
    // before the Folder is removed, since Windows refuses to delete a folder in use.
    fs::current_path(d.file(""));
    std::vector<std::string> made;
    for (int i = 0; i < 5; ++i) {
        RecordFile file;
        std::string error;
        ASSERT_TRUE(file.openDefault(error)) << error;
        ASSERT_TRUE(file.write(kBytes, sizeof kBytes, error)) << error;
        ASSERT_TRUE(file.close(error)) << error;
        made.push_back(file.path());
    }
    fs::current_path(before);
    // Five files for five recordings made in quick succession: a repeated name would leave fewer.
    EXPECT_EQ(d.names().size(), 5u);
    for (const std::string& name : made) EXPECT_EQ(name.rfind("quindral-", 0), 0u) << name;
}

}  // namespace

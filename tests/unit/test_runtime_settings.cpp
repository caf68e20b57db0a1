// The run-time settings' parsing, without a process of its own.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "RuntimeSettings.h"

using Quindral::OutputChoice;

// Checks how text from the environment becomes settings: single values, the placeholders of the
// file pattern, and then a whole set of variables read together. The parsers return whether the
// text was accepted and write the result through a reference. The reader takes its lookup as a
// function, so the last test can supply a map and leave the real environment alone.
TEST(RuntimeSettings, ValuesParseOrAreRefused) {
    struct Case {
        const char* text;
        bool valid;
        int seconds;
    };
    for (const Case& c : {Case{"0", true, 0}, Case{"1", true, 1}, Case{"86400", true, 86400}, Case{"86401", false, 0},
                          Case{"", false, 0}, Case{"-1", false, 0}, Case{"1.5", false, 0}, Case{"5s", false, 0},
                          Case{"99999999999999999999", false, 0}}) {
        SCOPED_TRACE(c.text);
        // No accepted text gives -7, as the range is 0 to 86400, so a refused value that was
        // written anyway would be noticed.
        int seconds = -7;
        EXPECT_EQ(Quindral::parseWaitSeconds(c.text, seconds), c.valid);
        EXPECT_EQ(seconds, c.valid ? c.seconds : -7) << "left alone when refused";
    }
    OutputChoice output = OutputChoice::builtIn;
    EXPECT_TRUE(Quindral::parseOutputChoice("off", output));
    EXPECT_EQ(output, OutputChoice::off);
    // The match is exact: a capital letter or a trailing space is enough for a refusal.
    for (const char* bad : {"", "Live", "file ", "none"}) EXPECT_FALSE(Quindral::parseOutputChoice(bad, output)) << bad;
    bool on = false;
    EXPECT_TRUE(Quindral::parseSwitch("1", on));
    EXPECT_TRUE(on);
    // The text is compared, not its number: "01" is refused although "1" is accepted.
    for (const char* bad : {"", "yes", "true", "01", "2"}) EXPECT_FALSE(Quindral::parseSwitch(bad, on)) << bad;
}

TEST(RuntimeSettings, FilePatternExpandsPidAndStartTime) {
    const std::string time = "20261231-130000";
    const std::map<std::string, std::string> cases = {
        {"run.trace", "run.trace"},
        {"run-%p.trace", "run-4711.trace"},
        {"%t/%p-%p", "20261231-130000/4711-4711"},
        {"100%%", "100%"},
        {"%x%", "%x%"},
        {"end%", "end%"},
    };
    // An unknown placeholder and a lone percent sign at the end stay as they are: "%x%" has one of
    // each and comes back unchanged.
    for (const auto& [pattern, expanded] : cases) {
        EXPECT_EQ(Quindral::expandFilePattern(pattern, 4711, time), expanded) << pattern;
    }
}

TEST(RuntimeSettings, EachBadValueIsOneComplaintAndTheDefault) {
    // Static, so that the lookup below can reach it without a capture. The pointers it returns
    // point into this map, which must not change while the settings are read.
    static std::map<std::string, std::string> environment;
    environment = {{"QUINDRAL_OUTPUT", "file"}, {"QUINDRAL_WAIT", "later"}, {"QUINDRAL_CRASH_HANDLER", "0"},
                   {"QUINDRAL_FILE", ""}};
    std::vector<std::string> complaints;
    const Quindral::RuntimeSettings settings = Quindral::readRuntimeSettings(
        [](const char* name) -> const char* {
            const auto found = environment.find(name);
            // Null means not set, while "" means set but empty. The difference counts: the empty
            // QUINDRAL_FILE earns a complaint.
            return found == environment.end() ? nullptr : found->second.c_str();
        },
        complaints);
    EXPECT_EQ(settings.output, OutputChoice::file);
    EXPECT_EQ(settings.waitSeconds, Quindral::kWaitForever);
    EXPECT_FALSE(settings.crashHandler);
    EXPECT_TRUE(settings.file.empty());
    EXPECT_FALSE(settings.quiet);
    // Stops the test here if the count is wrong, since both entries are indexed next.
    ASSERT_EQ(complaints.size(), 2u);
    EXPECT_NE(complaints[0].find("QUINDRAL_FILE=''"), std::string::npos) << complaints[0];
    EXPECT_NE(complaints[1].find("QUINDRAL_WAIT='later'"), std::string::npos) << complaints[1];
}

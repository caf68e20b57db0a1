/*
 * Checks how call durations become percentiles, per-scope figures, comparison rows and fitted text
 * tables. The histogram tests hold estimates against sorted values and merged histograms against
 * undivided ones. The trace tests turn enter and leave events into a byte stream, pass it through
 * a tracker and a collector, and compare the sorted scopes with sums that can be done by hand. The
 * tracker is kept with the results, because a scope row is matched to its name through it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "TestTraces.h"
#include "reader/Analysis.h"
#include "reader/Diff.h"
#include "reader/FittedTable.h"
#include "reader/Stats.h"

namespace quindral::reader {
namespace {

using namespace test;

// Nearest-rank percentile: sorts its own copy and takes the value at rank ceil(p * n), counted
// from 1. With 5 values and p = 0.5 that is ceil(2.5) = 3, so index 2. The list must not be empty.
int64_t exactPercentile(std::vector<int64_t> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = std::max<std::size_t>(1, std::size_t(std::ceil(p * double(values.size()))));
    return values[rank - 1];
}

TEST(DurationHistogram, PercentilesWithinTheStatedErrorOnKnownDistributions) {
    // The fixed seed repeats the draws on each run with the same standard library. The cases share
    // this generator, so reordering them changes their values.
    std::mt19937_64 rng(7);
    const auto uniform = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    const struct {
        const char* name;
        std::function<int64_t()> draw;
        std::size_t count;
    } cases[] = {
        {"constant", [] { return int64_t(1234); }, 1000},
        {"small exact values", [&] { return uniform(0, 31); }, 5000},
        {"uniform", [&] { return uniform(1, 100000); }, 20001},
        {"log-normal", [&] { return int64_t(std::lognormal_distribution<double>(6.0, 2.0)(rng)); }, 20000},
        {"bimodal", [&] { return uniform(0, 9) < 9 ? uniform(90, 110) : uniform(900000, 1100000); }, 10000},
        {"hours", [&] { return uniform(int64_t(1) << 32, int64_t(1) << 40); }, 1000},
        {"single", [] { return int64_t(77777); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DurationHistogram h;
        std::vector<int64_t> values;
        for (std::size_t i = 0; i < c.count; ++i) {
            values.push_back(c.draw());
            h.add(values.back());
        }
        const int64_t lo = *std::min_element(values.begin(), values.end());
        const int64_t hi = *std::max_element(values.begin(), values.end());
        // In the bimodal case about nine draws in ten lie near 100 and the rest near a million, so
        // p = 0.9 falls close to the jump, where a neighbouring rank could miss by far.
        for (const double p : {0.01, 0.5, 0.9, 0.99, 1.0}) {
            const int64_t exact = exactPercentile(values, p);
            const int64_t estimate = h.percentile(p, lo, hi);
            // The allowance scales with the exact value, so an exact 0 has to be estimated as 0.
            EXPECT_LE(std::abs(double(estimate - exact)), DurationHistogram::kRelativeError * double(exact))
                << "p" << p << ": exact " << exact << ", estimate " << estimate;
        }
    }
}

// Few distinct buckets are kept as pairs, many in an array; merging any two
// gives what adding every value to one histogram gives.
TEST(DurationHistogram, MergingEqualsAddingAll) {
    const struct {
        const char* name;
        int64_t step, limit;
    } cases[] = {
        {"few buckets each, few together", 1, 10},
        {"few buckets each, many together", 1, 30},
        {"many buckets", 7, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DurationHistogram a, b, all;
        // Odd v go to a, even v to b. A step of 7 also alternates between odd and even, so the
        // split stays nearly equal in each case.
        for (int64_t v = 0; v < c.limit; v += c.step) {
            (v % 2 ? a : b).add(v * v);
            all.add(v * v);
        }
        a.merge(b);
        EXPECT_EQ(a.count(), all.count());
        // The largest value added is 4998 squared, 24980004, far below the upper bound of 2^40, so
        // these bounds cannot hide a difference.
        for (const double p : {0.1, 0.5, 0.9, 0.99, 1.0})
            EXPECT_EQ(a.percentile(p, 0, int64_t(1) << 40), all.percentile(p, 0, int64_t(1) << 40)) << p;
    }
}

TEST(Stats, PercentilesOfEachScopeFromTheTrace) {
    StreamBuilder s;
    s.name(1, "a").name(2, "b");
    std::vector<Event> events;
    int32_t t = 0;
    for (int i = 1; i <= 100; ++i) {  // a lasts 1..100 µs, b 1000 µs each
        events.push_back(enter(t, 7, 1));
        // Moving the clock inside the argument puts the leave exactly i after the enter, and the
        // next scope starts at that same time.
        events.push_back(leave(t += i, 7, 1));
        events.push_back(enter(t, 8, 2));
        events.push_back(leave(t += 1000, 8, 2));
    }
    s.buffer(events);
    ScopeTracker tracker;
    StatsCollector stats;
    analyzeBytes(s.bytes, tracker, stats);
    const auto scopes = stats.sorted(tracker.names());
    ASSERT_EQ(scopes.size(), 2u);
    // Finds the two scopes by name, so the test does not depend on the sort order.
    const ScopeStats& a = tracker.names().slot(scopes[0].slot).text == "a" ? scopes[0] : scopes[1];
    const ScopeStats& b = &a == &scopes[0] ? scopes[1] : scopes[0];
    EXPECT_NEAR(double(a.median), 50, 50 / 64.0);
    EXPECT_NEAR(double(a.p90), 90, 90 / 64.0);
    EXPECT_NEAR(double(a.p99), 99, 99 / 64.0);
    EXPECT_EQ(b.median, 1000);  // clamped to the scope's min and max
    EXPECT_EQ(b.p99, 1000);
}

// Two runs: "steady" as before, "slower" twice as slow per call, "more" called
// twice as often at the same speed (and named by another id), "gone" only in the base, "new" only in
// the second, and "split" named by two ids in the second run.
std::string run(bool second) {
    StreamBuilder s;
    // Id 3 changes its name between the runs and "more" moves from id 4 to id 3, so matching by id
    // would pair the wrong scopes.
    s.name(1, "steady").name(2, "slower").name(3, second ? "more" : "gone").name(4, "more").name(5, "split");
    if (second) s.name(6, "new").name(7, "split");
    std::vector<Event> events;
    int32_t t = 0;
    const auto scope = [&](uint32_t id, int32_t length) {
        events.push_back(enter(t, 1, id, 0, 0));
        // The length is in µs and CPU time in 100 ns units, so the factor 10 keeps the scope busy
        // for its whole length.
        events.push_back(leave(t += length, 1, id, uint64_t(length) * 10, 0));
    };
    for (int i = 0; i < 10; ++i) {
        scope(1, 100);
        scope(2, second ? 200 : 100);
        scope(3, 50);
        if (second)
            scope(3, 50);
        else
            scope(4, 50);
        scope(5, 10);
        if (second) scope(6, 5), scope(7, 10);
    }
    s.buffer(events);
    return s.bytes;
}

struct Analysed {
    ScopeTracker tracker;
    StatsCollector stats;
    std::vector<ScopeStats> sorted;
    explicit Analysed(const std::string& bytes) {
        analyzeBytes(bytes, tracker, stats);
        sorted = stats.sorted(tracker.names());
    }
};

TEST(Diff, MatchesScopesByNameAndSortsByChangeInTotal) {
    Analysed base(run(false)), now(run(true));
    const auto rows = diffScopes(base.sorted, base.tracker.names(), now.sorted, now.tracker.names());
    std::vector<std::string> order;
    for (const DiffRow& r : rows) order.push_back(r.name);
    // Changes in total are +1000, +500, +100, +50, 0 and -500 µs. The order is by signed change,
    // not by size, or "gone" would stand beside "more".
    EXPECT_EQ(order, (std::vector<std::string>{"slower", "more", "split", "new", "steady", "gone"}));

    const DiffRow& slower = rows[0];
    EXPECT_EQ(slower.base.calls, 10u);
    EXPECT_EQ(slower.now.calls, 10u);
    EXPECT_EQ(slower.base.total, 1000);
    EXPECT_EQ(slower.now.total, 2000);
    // 1000 µs over 10 calls is 100 µs a call, or 100000 ns.
    EXPECT_EQ(slower.base.mean, 100000);  // ns
    EXPECT_EQ(slower.now.median, 200);
    EXPECT_EQ(slower.now.cpu, 20000u);  // 100 ns units
    double change = 0;
    ASSERT_TRUE(relativeChange(slower, DiffMetric::Mean, change));
    EXPECT_DOUBLE_EQ(change, 1.0);

    const DiffRow& more = rows[1];
    EXPECT_EQ(more.now.calls, 20u);
    ASSERT_TRUE(relativeChange(more, DiffMetric::Total, change));
    EXPECT_DOUBLE_EQ(change, 1.0);
    ASSERT_TRUE(relativeChange(more, DiffMetric::Mean, change));
    EXPECT_DOUBLE_EQ(change, 0.0);
    EXPECT_EQ(rows[2].now.calls, 20u);  // both ids of "split"
    EXPECT_FALSE(rows[3].inBase);
    // Without a base there is nothing to divide by, so no relative change is reported.
    EXPECT_FALSE(relativeChange(rows[3], DiffMetric::Mean, change));
    EXPECT_FALSE(rows[5].inNew);
    EXPECT_EQ(rows[5].totalChange(), -500);
}

}  // namespace
}  // namespace quindral::reader

namespace quindral::reader {
namespace {

TEST(FittedTable, CutsNamesBetweenCodePointsAndLeavesOutTheLeastImportantColumns) {
    // "é" is two bytes, one column.
    EXPECT_EQ(fitToWidth("short", 10), "short");
    // Eight columns into seven: two characters, three dots, two characters. A cut by bytes could
    // split a character.
    EXPECT_EQ(fitToWidth("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 7), "\xc3\xa9\xc3\xa9...\xc3\xa9\xc3\xa9");
    EXPECT_EQ(displayWidth(fitToWidth(std::string(100, 'x') + "\xe2\x82\xac", 33)), 33u);
    EXPECT_EQ(fitToWidth("abcdef", 2), "..");

    FittedTable t({{"a", 0}, {"bbbbbbbbbb", 2}, {"c", 1}}, "name");
    t.addRow({"1", "2", "3"}, std::string(40, 'n'));
    // 32 columns for the name, then as many numbers as fit, most important first.
    const std::string narrow = t.render(40, true);
    // The name's 32 columns leave 8 for numbers. "a c" and the two-space gap take 5; the ten-wide
    // column, with the highest number in its pair, no longer fits.
    EXPECT_EQ(narrow.substr(0, narrow.find('\n')), "a c  name");
    EXPECT_EQ(displayWidth(narrow.substr(narrow.find('\n') + 1, narrow.size() - narrow.find('\n') - 2)), 40u) << narrow;
    const std::string wide = t.render(100, true);
    EXPECT_EQ(wide, "a bbbbbbbbbb c  name\n1          2 3  " + std::string(40, 'n') + "\n");
    EXPECT_EQ(t.render(40, false).find(std::string(40, 'n')) != std::string::npos, true) << "whole off a terminal";

    // "one two" takes 7 columns and " three" would make 13. The indent counts too: "  three four"
    // is 12, so "four" gets its own line.
    EXPECT_EQ(wrapLines("one two three four", 9, 2), "one two\n  three\n  four\n");
    EXPECT_EQ(wrapLines("unbreakable-word here", 5, 0), "unbreakable-word\nhere\n");
}

}  // namespace
}  // namespace quindral::reader

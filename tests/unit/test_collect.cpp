// Trace events, buffers, the counter conversion and the name registry.
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "NameRegistry.h"
#include "PerformanceCounter.h"
#include "TestSeams.h"
#include "TestSupport.h"
#include "TraceDataBuffer.h"

namespace {

// Copies the record as it lies in memory, so the tests below see field order, byte order and size
// together.
std::vector<unsigned char> bytesOf(const TraceEvent& event) {
    std::vector<unsigned char> bytes(sizeof event);
    std::memcpy(bytes.data(), &event, sizeof event);
    return bytes;
}

TraceEvent eventWithName(std::uint32_t name) {
    TraceEvent event;
    event.name = name;
    return event;
}

}  // namespace

// By the field order of the next test, these four words are time, thread id, name and type: a
// default record has 0 for time and name, and all bits set in thread id and type. The CPU times
// after byte 16 are not compared.
TEST(TraceEvent, DefaultRecordBytes) {
    const auto bytes = bytesOf(TraceEvent());
    const std::vector<unsigned char> expected = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 16), expected);
}

TEST(TraceEvent, FieldsAreLittleEndianInStreamOrder) {
    TraceEvent event;
    event.time = 0x01020304;
    event.threadId = 0x05060708;
    event.name = 0x090A0B0C;
    event.type = 1;
    event.kernelTime = {0x11121314, 0x15161718};
    event.userTime = {0x21222324, 0x25262728};
    // No two bytes of the multi-byte fields are alike, so a swapped field or a reversed byte order
    // shows up. The vectors are equal only if their lengths are too, which also fixes the record
    // at 32 bytes.
    const std::vector<unsigned char> expected = {
        0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09, 1, 0, 0, 0,
        0x14, 0x13, 0x12, 0x11, 0x18, 0x17, 0x16, 0x15, 0x24, 0x23, 0x22, 0x21, 0x28, 0x27, 0x26, 0x25};
    EXPECT_EQ(bytesOf(event), expected);
}

TEST(TraceEvent, FromFieldsKeepsTheKindAndSplitsTheCpuTimesLowHalfFirst) {
    Quindral::platform::ThreadTimes times{};
    // The two halves differ, so storing them the wrong way round would fail: 0x0000000500000006
    // must split into low 6 and high 5.
    times.kernel = 0x0000000500000006ULL;
    times.user = 0x0000000700000008ULL;
    const TraceEvent event(-3, 9, 10, static_cast<TraceEventTypes>(42), times);
    EXPECT_EQ(event.time, -3);
    EXPECT_EQ(event.threadId, 9u);
    EXPECT_EQ(event.name, 10u);
    EXPECT_EQ(event.type, 42) << "other kinds are stored unchanged";
    EXPECT_EQ(event.kernelTime.low, 6u);
    EXPECT_EQ(event.kernelTime.high, 5u);
    EXPECT_EQ(event.userTime.low, 8u);
    EXPECT_EQ(event.userTime.high, 7u);
}

TEST(TraceDataBuffer, FillsToCapacityAndClearsWithoutShrinking) {
    TraceDataBuffer buffer;
    EXPECT_EQ(buffer.getCount(), 0u);
    EXPECT_EQ(buffer.getDataSize(), 0u);
    EXPECT_FALSE(buffer.isFull());
    EXPECT_EQ(buffer.slotCount(), 10240u);

    // Stops one event short of the 10,240 slots, to pin the exact event at which isFull changes.
    // The full size is 10,240 events of 32 bytes, 327,680 in all.
    for (std::uint32_t i = 0; i < 10239; ++i) buffer.addEvent(eventWithName(i));
    EXPECT_FALSE(buffer.isFull());
    buffer.addEvent(eventWithName(10239));
    EXPECT_TRUE(buffer.isFull());
    EXPECT_EQ(buffer.getDataSize(), 327680u);
    EXPECT_EQ(buffer.getData()[10239].name, 10239u);

    // Added before clear to show that clear drops the events but leaves the names; whoever reuses
    // a buffer must empty those separately.
    buffer.addName("kept");
    buffer.clear();
    EXPECT_EQ(buffer.getCount(), 0u);
    EXPECT_FALSE(buffer.isFull());
    EXPECT_EQ(buffer.slotCount(), 10240u);
    EXPECT_EQ(buffer.getNames().size(), 1u) << "the writer empties the names itself";
}

TEST(TraceDataBuffer, GrowsPastCapacityAsAFallback) {
    TraceDataBuffer buffer;
    // One event more than the slots: addEvent takes it on a full buffer and adds a single slot, so
    // no event is lost when a caller goes on past isFull.
    for (std::uint32_t i = 0; i < 10241; ++i) buffer.addEvent(eventWithName(i));
    EXPECT_EQ(buffer.slotCount(), 10241u);
    EXPECT_EQ(buffer.getCount(), 10241u);
    EXPECT_EQ(buffer.getData()[10240].name, 10240u);
}

TEST(TicksToMicroseconds, TruncatesTowardZeroAndWraps) {
    const std::int64_t perSecond = getPerformanceFrequency();
    // The cases are in nanoseconds, converted to whole ticks of the counter.
    ASSERT_EQ(1000000000 % perSecond, 0) << "a tick is a whole number of nanoseconds";
    // Exact only because of the check above. A 10 MHz counter gives 100 ns a tick, so the 1,500 ns
    // case becomes 15 ticks and must convert to 1 us.
    const std::int64_t nanosecondsPerTick = 1000000000 / perSecond;
    struct Case {
        std::int64_t nanoseconds;
        std::int32_t microseconds;
    };
    // The negative rows tell truncation from rounding down: -1.5 us must give -1, not -2. In the
    // last row 4,294,967,301 us is 2^32 + 5, which leaves 5 in the low 32 bits.
    const Case cases[] = {
        {1000000000, 1000000},  // one second
        {999900, 999},          // 999.9 us
        {1500, 1},              // 1.5 us
        {-700, 0},              // -0.7 us
        {-1500, -1},
        {2147483647000LL, 2147483647},  // the last value that fits
        // Past 2^31 us the value is the low 32 bits of the exact microseconds.
        {2147483648000LL, INT32_MIN},
        {4294967296000LL + 5000, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ticksToMicroseconds(c.nanoseconds / nanosecondsPerTick), c.microseconds)
            << c.nanoseconds << " ns";
    }
}

// The run-time conversion (the only one a counter of a run-time rate uses)
// against the exact quotient, at rates counters have: a 10 MHz counter
// once gave 248 us for 2,490 ticks.
TEST(TicksToMicroseconds, RunTimeRateIsExactForEveryTickCount) {
    EXPECT_EQ(ticksToMicrosecondsAt(2490, 10000000), 249);
    EXPECT_EQ(ticksToMicrosecondsAt(-2490, 10000000), -249);
    EXPECT_EQ(ticksToMicrosecondsAt(INT64_MIN, 1000000), 0) << "2^63 us: the low 32 bits";
    EXPECT_EQ(ticksToMicrosecondsAt(INT64_MAX, 1000000), -1) << "2^63 - 1 us: the low 32 bits";
    // 2^62 ticks at 2^22 Hz are 2^40 s = 1,099,511,627,776,000,000 us exactly.
    EXPECT_EQ(ticksToMicrosecondsAt(std::int64_t{1} << 62, std::int64_t{1} << 22),
              static_cast<std::int32_t>(static_cast<std::uint32_t>(1099511627776000000ULL)));
    const std::int64_t rates[] = {10000000, 3579545, 1000000000, 2445000123LL, 1};
    // A fixed seed makes each run test the same counts. It must not be zero, since the shifts and
    // xors below would then yield zero for ever.
    std::uint64_t state = 88172645463325252ULL;
    for (std::int64_t rate : rates) {
        for (int i = 0; i < 200000; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // Up to 2^44 ticks, where ticks * 10^6 fits 64 bits for the
            // reference: small counts, counts next to whole microseconds, any.
            std::uint64_t magnitude = state % (std::uint64_t{1} << 44);
            if (i % 3 == 0) magnitude = state % 100000000;
            if (i % 3 == 1) {
                // Starts from a whole number of microseconds, rounds down to ticks and adds 0 to
                // 2, to land on both sides of a step. At 3,579,545 Hz, 2 us gives 7 ticks: 7 ticks
                // are still 1 us, 8 ticks are 2 us.
                magnitude = (state % 1000000) * static_cast<std::uint64_t>(rate) / 1000000 + (state >> 60) % 3;
            }
            const std::uint64_t exact = magnitude * 1000000 / static_cast<std::uint64_t>(rate);
            const bool negative = (state >> 63) != 0;
            const auto ticks = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
            // The quotient is taken on the magnitude and negated afterwards, so it truncates
            // toward zero. Unsigned negation wraps by definition: 5 becomes 0xFFFFFFFB in the low
            // 32 bits, which reads as -5.
            const auto expected = static_cast<std::int32_t>(static_cast<std::uint32_t>(negative ? 0 - exact : exact));
            ASSERT_EQ(ticksToMicrosecondsAt(ticks, rate), expected) << ticks << " ticks at " << rate << " Hz";
        }
    }
}

TEST(NameRegistry, DistinctStableIdsWithoutZeroBytes) {
    auto& registry = Quindral::NameRegistry::instance();
    EXPECT_EQ(registry.idFor(nullptr), 0u);
    EXPECT_EQ(registry.nameFor(0), nullptr);

    // Many names, so the table grows several times under the lookups.
    static char names[5000][2];
    // Nothing writes to the names, so they all have the same contents; distinct ids must therefore
    // come from their addresses.
    std::set<std::uint32_t> ids;
    for (auto& name : names) {
        const std::uint32_t id = registry.idFor(name);
        EXPECT_TRUE(ids.insert(id).second) << "ids are distinct";
        if (Quindral::NameRegistry::kIdIsAddress) {
            EXPECT_EQ(id, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(name)));
        } else {
            // Where ids are not addresses, none of their four bytes may be zero: 0x01010101 would
            // pass, 0x01000101 would not.
            for (int byte = 0; byte < 4; ++byte) EXPECT_NE((id >> (8 * byte)) & 0xFF, 0u);
        }
    }
    // A second pass once all the names are registered, so an id that changed while the table grew
    // would be caught. nameFor must return the same pointer, not just equal text.
    for (auto& name : names) {
        const std::uint32_t id = registry.idFor(name);
        EXPECT_EQ(registry.nameFor(id), name) << "stable and reversible";
    }
    EXPECT_EQ(registry.nameFor(0x7F7F7F7Fu), nullptr) << "an id nobody has";
}

TEST(NameRegistry, ConcurrentFirstLookupsAgree) {
    auto& registry = Quindral::NameRegistry::instance();
    static char names[2000][2];
    constexpr int kThreads = 8;
    // Sized before the threads start: each thread appends only to its own element, so the results
    // need no lock.
    std::vector<std::vector<std::uint32_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The threads walk the names in the same order, so that their first lookups of a name
            // are likely to meet.
            for (auto& name : names) seen[t].push_back(registry.idFor(name));
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
    // Agreement alone is not enough, as one id shared by all the names would agree too.
    EXPECT_EQ(std::set<std::uint32_t>(seen[0].begin(), seen[0].end()).size(), 2000u);
}

/*
 * Feeds byte streams to StreamDecoder and compares what reaches the sink, and the final error,
 * with expected values. decode() cuts a stream into chunks, RecordingSink notes each callback in a
 * Decoded, and expectSame holds two such records against each other. A test first checks the
 * decode of the whole stream against literal offsets and then uses it as the reference for decodes
 * in small pieces, since the cuts must make no difference.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "TestTraces.h"
#include "reader/StreamDecoder.h"

namespace quindral::reader {
namespace {

using namespace test;

// Each entry starts with its offset in the stream. For buffers that is the offset of the record's
// tag, followed by the size of its events in bytes, not their number; for events it is the offset
// of the event itself.
struct Decoded {
    std::vector<std::tuple<uint64_t, uint32_t, std::string>> names;
    std::vector<std::pair<uint64_t, uint32_t>> buffers;
    std::vector<std::pair<uint64_t, Event>> events;
    bool ok = false;
    std::optional<DecodeError> error;
};

// Compares field by field, so a field added to Event must be added here or differences in it go
// unnoticed.
bool operator==(const Event& a, const Event& b) {
    return a.time == b.time && a.threadId == b.threadId && a.nameId == b.nameId && a.type == b.type &&
           a.kernelTime == b.kernelTime && a.userTime == b.userTime;
}

class RecordingSink final : public DecodeSink {
public:
    explicit RecordingSink(Decoded& d) : d_(d) {}
    // The text is a view, so it is copied: the Decoded is still read after the decoder is gone.
    void onName(uint64_t offset, uint32_t id, std::string_view text) override {
        d_.names.emplace_back(offset, id, std::string(text));
    }
    void onBufferRecord(uint64_t offset, uint32_t count) override { d_.buffers.emplace_back(offset, count); }
    // A batch is contiguous and first is the offset of its first event. Storing an offset per
    // event makes the result independent of how many calls a buffer's events arrive in.
    void onEvents(const Event* events, std::size_t count, uint64_t first) override {
        for (std::size_t i = 0; i < count; ++i) d_.events.emplace_back(first + i * kEventSize, events[i]);
    }

private:
    Decoded& d_;
};

// chunk must be above 0, or the loop would not advance. An empty stream skips the loop and goes
// straight to finish().
Decoded decode(const std::string& bytes, std::size_t chunk) {
    Decoded d;
    RecordingSink sink(d);
    StreamDecoder decoder(sink);
    bool ok = true;
    for (std::size_t at = 0; ok && at < bytes.size(); at += chunk)
        ok = decoder.feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
    // finish() is called just when every feed succeeded. It can fail itself, on a record cut off
    // by the end of the stream, so the error is read after it.
    d.ok = ok && decoder.finish();
    d.error = decoder.error();
    return d;
}

void expectSame(const Decoded& a, const Decoded& b) {
    EXPECT_EQ(a.names, b.names);
    EXPECT_EQ(a.buffers, b.buffers);
    // The sizes must agree before the loop indexes both vectors.
    ASSERT_EQ(a.events.size(), b.events.size());
    for (std::size_t i = 0; i < a.events.size(); ++i) {
        EXPECT_EQ(a.events[i].first, b.events[i].first);
        EXPECT_TRUE(a.events[i].second == b.events[i].second) << "event " << i;
    }
    EXPECT_EQ(a.ok, b.ok);
    ASSERT_EQ(a.error.has_value(), b.error.has_value());
    if (a.error) {
        EXPECT_EQ(a.error->offset, b.error->offset);
        EXPECT_EQ(a.error->what, b.error->what);
    }
}

TEST(StreamDecoder, DecodesEveryRecordHoweverTheBytesAreSplit) {
    // Extreme values for each field: a negative time, the lowest int32_t, all bits set, and a type
    // 42 that is neither enter nor exit and must still be delivered.
    const std::vector<Event> events{
        ev(-5, 7, 0x1000, kEnter, 1, 2),
        ev(int32_t(0x80000000u), 0xFFFFFFFFu, 0xDEADBEEF, kExit, 0x123456789ull, 0xFFFFFFFFFFFFFFFFull),
        ev(9, 8, 0, 42, 0, 0),
    };
    StreamBuilder s;
    // A name record is 9 bytes of header, the text and a zero byte, so the records start at 0, 14,
    // 24 and 38. The empty buffer is a bare 5-byte header, which puts the next one at 43 and its
    // first event at 48.
    s.name(0x1000, "main").name(0x2000, "").name(0x3000, std::string("a\0b\xff", 4)).buffer({});
    s.buffer(events);
    const Decoded whole = decode(s.bytes, s.bytes.size());

    ASSERT_TRUE(whole.ok);
    using Name = std::tuple<uint64_t, uint32_t, std::string>;
    EXPECT_EQ(whole.names, (std::vector<Name>{{0, 0x1000, "main"}, {14, 0x2000, ""}, {24, 0x3000, std::string("a\0b\xff", 4)}}));
    EXPECT_EQ(whole.buffers, (std::vector<std::pair<uint64_t, uint32_t>>{{38, 0}, {43, 96}}));
    ASSERT_EQ(whole.events.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(whole.events[i].first, 48 + 32 * i);
        EXPECT_TRUE(whole.events[i].second == events[i]) << "event " << i;
    }
    for (std::size_t chunk = 1; chunk <= s.bytes.size(); ++chunk) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        expectSame(decode(s.bytes, chunk), whole);
    }
}

TEST(StreamDecoder, EmptyStreamIsValid) {
    const Decoded d = decode("", 1);
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.events.empty());
}

std::string le32(uint32_t v) {
    std::string s;
    appendLe32(s, v);
    return s;
}

// The cases are filled in by position, so the order of the fields matters. offset is where the
// fault is reported; the last two count what must have been delivered by then, prefix included.
struct BadCase {
    const char* label;
    std::string bytes;
    uint64_t offset;
    const char* message;  // a part of the error text
    std::size_t namesBefore;
    std::size_t eventsBefore;
};

TEST(StreamDecoder, BadInputStopsWithOffsetAndKeepsWhatCameBefore) {
    std::string prefix;  // 14-byte name record + 37-byte buffer record = 51 bytes
    appendNameRecord(prefix, 0x1000, "main");
    appendBufferRecord(prefix, std::vector<Event>{enter(1, 7, 0x1000)});
    const std::string oneEvent = prefix.substr(19, 32);
    // Most faults are reported at the start of their record, 51. The missing zero byte is reported
    // at its own place, 51 + 9 + 2 = 62. Where 96 bytes are declared and 32 + 8 arrive, the whole
    // event is kept, which makes 2 with the prefix's. 0xFFFFFFE0 is a multiple of 32, so it gets
    // past that check and fails on the missing bytes.
    const std::vector<BadCase> cases{
        {"unknown tag", prefix + "x", 51, "unknown record tag 0x78 ('x')", 1, 1},
        {"zero byte where a tag belongs", prefix + std::string(1, '\0'), 51, "unknown record tag 0x00", 1, 1},
        {"file ends after a tag", prefix + "b", 51, "ends inside the header of a buffer record (1 of 5", 1, 1},
        {"truncated buffer header", prefix + "b" + le32(64).substr(0, 2), 51, "inside the header of a buffer record", 1, 1},
        {"truncated name header", prefix + "n" + le32(5), 51, "inside the header of a name record (5 of 9", 1, 1},
        {"byte count not a multiple of 32", prefix + "b" + le32(33) + std::string(33, 'z'), 51, "byte count 33 is not a multiple of 32", 1, 1},
        {"byte count past the end", prefix + "b" + le32(96) + oneEvent + "12345678", 51, "declares 96 bytes of events but the stream ends after 40 (kept 1 complete events)", 1, 2},
        {"huge byte count", prefix + "b" + le32(0xFFFFFFE0u) + oneEvent, 51, "declares 4294967264 bytes", 1, 2},
        {"name length zero", prefix + "n" + le32(0x2000) + le32(0), 51, "id 0x00002000 has length 0", 1, 1},
        {"name length past the end", prefix + "n" + le32(0x2000) + le32(100) + "abc", 51, "declares 100 bytes of text but the stream ends after 3", 1, 1},
        {"huge name length", prefix + "n" + le32(0x2000) + le32(0xFFFFFFFFu) + "ab", 51, "declares 4294967295 bytes of text", 1, 1},
        {"name without its zero byte", prefix + "n" + le32(0x2000) + le32(3) + "abc", 62, "does not end with a zero byte", 1, 1},
        {"bad record first", "\xff", 0, "unknown record tag 0xff", 0, 0},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Decoded whole = decode(c.bytes, c.bytes.size());
        EXPECT_FALSE(whole.ok);
        ASSERT_TRUE(whole.error.has_value());
        EXPECT_EQ(whole.error->offset, c.offset);
        EXPECT_NE(whole.error->what.find(c.message), std::string::npos) << whole.error->what;
        const std::string line = whole.error->describe();
        EXPECT_EQ(line.rfind("offset " + std::to_string(c.offset) + ": ", 0), 0u) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(whole.names.size(), c.namesBefore);
        EXPECT_EQ(whole.events.size(), c.eventsBefore);
        expectSame(decode(c.bytes, 1), whole);
        // 7 has no factor in common with the 32 bytes of an event, so the cuts fall at changing
        // places within events.
        expectSame(decode(c.bytes, 7), whole);
    }
}

// A name record may hold a name of several megabytes, but one that declares
// more than the cap fails at its header, before any of its text is held.
TEST(StreamDecoder, NameLengthIsCappedButLongNamesPass) {
    const std::string longName(3u << 20, 'x');
    StreamBuilder ok;
    ok.name(1, longName).buffer({enter(1, 7, 1)});
    const Decoded d = decode(ok.bytes, 4096);
    EXPECT_TRUE(d.ok);
    ASSERT_EQ(d.names.size(), 1u);
    EXPECT_EQ(std::get<2>(d.names[0]), longName);

    // The first value is the smallest one refused. 1000 bytes of text follow, yet the error must
    // be about the cap and not about a stream that ends early.
    for (const uint32_t declared : {StreamDecoder::kMaxNameLength + 1, 0xFFFFFFF0u}) {
        StreamBuilder bad;
        bad.raw("n");
        appendLe32(bad.bytes, 0x42);
        appendLe32(bad.bytes, declared);
        bad.raw(std::string(1000, 'y'));
        const Decoded e = decode(bad.bytes, bad.bytes.size());
        ASSERT_TRUE(e.error);
        EXPECT_EQ(e.error->offset, 0u);
        EXPECT_NE(e.error->what.find("more than the 16 MiB a name may have"), std::string::npos) << e.error->what;
    }
}

// The second feed starts after the bad byte, at a buffer record that is valid by itself. It is
// still refused: a fault is final for the decoder, and its error keeps the first offset.
TEST(StreamDecoder, NothingIsDeliveredAfterTheFirstFault) {
    StreamBuilder s;
    s.raw("?").buffer({enter(1, 1, 1)});
    Decoded d;
    RecordingSink sink(d);
    StreamDecoder decoder(sink);
    EXPECT_FALSE(decoder.feed(s.bytes.data(), s.bytes.size()));
    EXPECT_FALSE(decoder.feed(s.bytes.data() + 1, s.bytes.size() - 1));
    EXPECT_FALSE(decoder.finish());
    EXPECT_TRUE(d.events.empty());
    EXPECT_EQ(decoder.error()->offset, 0u);
}

}  // namespace
}  // namespace quindral::reader

// A small decoder of the trace stream for the tests, written from the format
// alone: records open with a tag byte; integers are little-endian.
//   'n' u32 id, u32 length (text bytes incl. the zero), text
//   'b' u32 byteCount (32 per event), events
#ifndef QUINDRAL_TESTS_STREAMDECODER_H
#define QUINDRAL_TESTS_STREAMDECODER_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

struct DecodedEvent {
    std::int32_t time;
    std::uint32_t threadId;
    std::uint32_t nameId;
    std::int32_t type;
    std::uint64_t kernelTime;
    std::uint64_t userTime;
};

struct DecodedName {
    std::uint32_t id;
    std::string text;  // without the terminating zero
    std::size_t at;    // where the record starts in the stream
};

// Thread names (events of type 2, whose name id is a name record holding the
// thread's name) are kept apart from the scope data the tests compare: their
// events are in `threadNameEvents`, not in `buffers`, and a name record that
// only they use is in `threadNameTexts`, not in `names`.
struct DecodedStream {
    std::vector<DecodedName> names;                // in stream order
    std::vector<std::vector<DecodedEvent>> buffers;  // one per buffer record
    std::vector<DecodedEvent> threadNameEvents;    // in stream order
    std::vector<std::uint32_t> threadNameRecordThreads;  // each one's buffer record's first thread id
    std::vector<DecodedName> threadNameTexts;
    std::vector<std::size_t> bufferStarts;           // where each buffer record starts
    std::string error;                             // empty when the stream is well formed

    std::vector<DecodedEvent> allEvents() const {
        std::vector<DecodedEvent> events;
        for (const auto& buffer : buffers) events.insert(events.end(), buffer.begin(), buffer.end());
        return events;
    }
    std::map<std::uint32_t, std::string> nameTable() const {
        std::map<std::uint32_t, std::string> table;
        for (const auto& name : names) table[name.id] = name.text;
        return table;
    }
};

inline std::uint32_t readU32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

inline DecodedStream decodeStream(const std::string& bytes) {
    DecodedStream stream;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const char tag = bytes[at];
        if (bytes.size() - at < 5) {
            stream.error = "truncated record at " + std::to_string(at);
            break;
        }
        if (tag == 'n') {
            if (bytes.size() - at < 9) {
                stream.error = "truncated name record at " + std::to_string(at);
                break;
            }
            const std::uint32_t id = readU32(bytes, at + 1);
            const std::uint32_t length = readU32(bytes, at + 5);
            if (length == 0 || bytes.size() - at - 9 < length || bytes[at + 9 + length - 1] != '\0') {
                stream.error = "bad name record at " + std::to_string(at);
                break;
            }
            stream.names.push_back({id, bytes.substr(at + 9, length - 1), at});
            at += 9 + length;
        } else if (tag == 'b') {
            const std::uint32_t count = readU32(bytes, at + 1);
            if (count % 32 != 0 || bytes.size() - at - 5 < count) {
                stream.error = "bad buffer record at " + std::to_string(at);
                break;
            }
            std::vector<DecodedEvent> events;
            const std::uint32_t recordThread = count == 0 ? 0 : readU32(bytes, at + 5 + 4);
            for (std::size_t e = at + 5; e < at + 5 + count; e += 32) {
                const bool threadName = readU32(bytes, e + 12) == 2;
                DecodedEvent event;
                event.time = static_cast<std::int32_t>(readU32(bytes, e));
                event.threadId = readU32(bytes, e + 4);
                event.nameId = readU32(bytes, e + 8);
                event.type = static_cast<std::int32_t>(readU32(bytes, e + 12));
                event.kernelTime = readU32(bytes, e + 16) | std::uint64_t{readU32(bytes, e + 20)} << 32;
                event.userTime = readU32(bytes, e + 24) | std::uint64_t{readU32(bytes, e + 28)} << 32;
                (threadName ? stream.threadNameEvents : events).push_back(event);
                if (threadName) stream.threadNameRecordThreads.push_back(recordThread);
            }
            stream.buffers.push_back(std::move(events));
            stream.bufferStarts.push_back(at);
            at += 5 + count;
        } else {
            stream.error = "unknown tag at " + std::to_string(at);
            break;
        }
    }
    std::map<std::uint32_t, bool> usedByScopes;
    for (const auto& buffer : stream.buffers) {
        for (const auto& event : buffer) usedByScopes[event.nameId] = true;
    }
    for (const auto& event : stream.threadNameEvents) usedByScopes.emplace(event.nameId, false);
    std::vector<DecodedName> scopeNames;
    for (const auto& name : stream.names) {
        const auto use = usedByScopes.find(name.id);
        (use != usedByScopes.end() && !use->second ? stream.threadNameTexts : scopeNames).push_back(name);
    }
    stream.names = std::move(scopeNames);
    return stream;
}

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testing_support

#endif

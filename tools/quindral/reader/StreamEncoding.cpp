/*
 * Builds name and buffer records by appending their bytes to a string, in the layout StreamDecoder
 * reads.
 */
#include "reader/StreamEncoding.h"

namespace quindral::reader {

void appendLe32(std::string& stream, uint32_t v) {
    unsigned char b[4];
    detail::storeLe32(b, v);
    stream.append(reinterpret_cast<const char*>(b), 4);
}

void appendNameRecord(std::string& stream, uint32_t id, std::string_view text) {
    stream += 'n';
    appendLe32(stream, id);
    // The length counts the terminating zero: "abc" is stored with length 4, and its record takes
    // 13 bytes.
    appendLe32(stream, static_cast<uint32_t>(text.size() + 1));
    stream.append(text.data(), text.size());
    stream += '\0';
}

void appendBufferRecord(std::string& stream, const Event* events, std::size_t count) {
    stream += 'b';
    appendLe32(stream, static_cast<uint32_t>(count * kEventSize));
    const std::size_t at = stream.size();
    stream.resize(at + count * kEventSize);
    // Taken after resize(), which may move the string's storage.
    auto* dst = reinterpret_cast<unsigned char*>(&stream[at]);
    for (std::size_t i = 0; i < count; ++i) encodeEvent(events[i], dst + i * kEventSize);
}

}  // namespace quindral::reader

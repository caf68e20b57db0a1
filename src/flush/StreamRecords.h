// The headers of the trace stream's two records, shared by every writer of
// the stream (the flush thread, a viewer connecting late, the crash writer).
// Integers are unsigned 32-bit little-endian:
//   name record   'n' id length text   (length counts the text's zero byte)
//   buffer record 'b' byteCount events (byteCount = 32 x events)
// Plain stores into the caller's bytes: usable in a signal handler.
#ifndef QUINDRAL_FLUSH_STREAMRECORDS_H
#define QUINDRAL_FLUSH_STREAMRECORDS_H

#include <cstddef>
#include <cstdint>

namespace Quindral {

constexpr char kNameRecordTag = 'n';
constexpr char kBufferRecordTag = 'b';
constexpr std::size_t kNameRecordHeaderBytes = 9;    // tag, id, length
constexpr std::size_t kBufferRecordHeaderBytes = 5;  // tag, byte count

inline void storeLittleEndian32(std::uint32_t value, unsigned char* bytes) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// `length` counts the text's terminating zero byte.
inline void encodeNameRecordHeader(std::uint32_t id, std::uint32_t length, unsigned char* header) {
    header[0] = static_cast<unsigned char>(kNameRecordTag);
    storeLittleEndian32(id, header + 1);
    storeLittleEndian32(length, header + 5);
}

inline void encodeBufferRecordHeader(std::uint32_t byteCount, unsigned char* header) {
    header[0] = static_cast<unsigned char>(kBufferRecordTag);
    storeLittleEndian32(byteCount, header + 1);
}

}  // namespace Quindral

#endif

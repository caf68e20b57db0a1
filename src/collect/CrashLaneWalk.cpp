#include "CrashLaneWalk.h"

#include <cstring>

#include "NameRegistry.h"
#include "RecordingLane.h"
#include "StreamRecords.h"
#include "TraceEvent.h"
#include "quindral/TraceManager.h"

namespace Quindral {
namespace {

// Pieces gathered on the stack (an alternate signal stack may be small:
// this is under a kilobyte) and written in batches.
class CrashBatch {
public:
    explicit CrashBatch(ICrashWriter& writer) : writer_(writer) {}
    // Room for one record of up to two pieces and its header.
    unsigned char* header() {
        if (records_ == kRecords) flush();
        return headers_[records_];
    }
    void add(const void* data, std::size_t size) {
        pieces_[pieceCount_++] = StreamPiece{static_cast<const char*>(data), size};
    }
    void endRecord() { ++records_; }
    bool flush() {
        if (pieceCount_ != 0 && !writer_.writeInCrash(pieces_, pieceCount_)) failed_ = true;
        pieceCount_ = 0;
        records_ = 0;
        return !failed_;
    }

private:
    static constexpr std::size_t kRecords = 16;
    ICrashWriter& writer_;
    unsigned char headers_[kRecords][kNameRecordHeaderBytes];
    StreamPiece pieces_[2 * kRecords];
    std::size_t pieceCount_ = 0;
    std::size_t records_ = 0;
    bool failed_ = false;
};

}  // namespace

bool CrashLaneWalk::writeBufferedEvents(ICrashWriter& writer) {
    TraceManager* const manager = TraceManager::theInstance_.load(std::memory_order_acquire);
    if (manager == nullptr || !manager->opened_.load(std::memory_order_acquire)) return false;
    CrashBatch batch(writer);
    NameRegistry::instance().forEachName([&](const char* name, std::uint32_t id) {
        const auto length = static_cast<std::uint32_t>(std::strlen(name) + 1);
        unsigned char* const header = batch.header();
        encodeNameRecordHeader(id, length, header);
        batch.add(header, kNameRecordHeaderBytes);
        batch.add(name, length);
        batch.endRecord();
    });
    if (!batch.flush()) return false;
    // The list only grows, each lane linked in before it is published; a lane
    // made at this moment may be missed.
    for (RecordingLane* lane = manager->lanes_; lane != nullptr; lane = lane->nextOfManager) {
        if (!lane->tryLock()) continue;  // stopped mid-event
        if (lane->count != 0 && lane->slots != nullptr) {
            unsigned char* const header = batch.header();
            const auto bytes = static_cast<std::uint32_t>(lane->count * sizeof(TraceEvent));
            encodeBufferRecordHeader(bytes, header);
            batch.add(header, kBufferRecordHeaderBytes);
            batch.add(lane->slots, bytes);
            batch.endRecord();
            // Written before the lane is given back: the slots stay as they are.
            const bool written = batch.flush();
            if (written) lane->count = 0;
            lane->unlock();
            if (!written) return false;
            continue;
        }
        lane->unlock();
    }
    return true;
}

}  // namespace Quindral

// NPStorage: a write gate in front of the endpoint.
#include "NPStorage.h"

#include <string>

#include <cstring>
#include <vector>

#include "CrashSignals.h"
#include "NameRegistry.h"
#include "ThreadNames.h"
#include "TraceEvent.h"
#include "RuntimeSettings.h"
#include "ScopedLock.h"
#include "StreamRecords.h"
#include "quindral/TraceManager.h"

namespace {

constexpr char kRequestTag = 'r';
// Bytes taken from the endpoint per read, and reads per flush at most: a
// viewer that sends without pause cannot hold the flush thread, and what it
// sent beyond this waits for the next flush.
constexpr std::size_t kRequestReadBytes = 4096;
constexpr int kMaxRequestReadsPerFlush = 64;
// Milliseconds open() waits for a viewer before it says that it waits: a
// viewer already on its way (record starting the program) makes no line.
constexpr int kQuietWaitMs = 300;

// The command that records this endpoint, for the user to copy.
std::string recordCommand(const std::string& name) {
    const bool quote = name.find_first_of(" \t'\"$") != std::string::npos;
    return "quindral record --endpoint " + (quote ? "\"" + name + "\"" : name) + " -o run.trace";
}

}  // namespace

NPStorage::NPStorage() : NPStorage(nullptr) {}

NPStorage::NPStorage(const char* endpointName) : endpointName_(endpointName) {
    connectedEvent_.reset();
}

NPStorage::~NPStorage() { pipe_.close(); }

void NPStorage::write(const char* data, int size) {
    Quindral::ScopedLock lock(writeLock_);
    if (!connectedEvent_.wait(0)) return;  // not open, waiting, dropping or closed
    if (awaitingViewer_ && !viewerArrived()) return;
    const std::size_t count = size > 0 ? static_cast<std::size_t>(size) : 0;
    // On failure the rest of this write and everything after it is dropped:
    // the stream the reader got ends where the failed call cut it.
    if (!pipe_.writeAll(data, count)) stopWriting();
}

void NPStorage::writePieces(const StreamPiece* pieces, std::size_t count) {
    Quindral::ScopedLock lock(writeLock_);
    // A viewer arriving on demand starts at this call: the pieces of one call
    // begin at a record.
    if (awaitingViewer_ && !viewerArrived()) return;
    for (std::size_t i = 0; i < count; ++i) {
        if (!connectedEvent_.wait(0)) return;
        if (!pipe_.writeAll(pieces[i].data, pieces[i].size)) stopWriting();
    }
}

void NPStorage::flush() {
    IServerCommandProcessor* processor = processor_.load(std::memory_order_acquire);
    char received[kRequestReadBytes];
    for (int read = 0; read < kMaxRequestReadsPerFlush; ++read) {
        // No writeLock_: reading may overlap a write on the endpoint, so a
        // flush never waits for a write that is stuck on a slow viewer.
        if (!connectedEvent_.wait(0) || awaitingViewer_) return;
        const std::size_t count = pipe_.readSome(received, sizeof(received));
        if (count == 0) {
            if (pipe_.takenAway()) {
                Quindral::ScopedLock lock(writeLock_);
                if (connectedEvent_.wait(0)) stopWriting();
            }
            return;
        }
        for (std::size_t i = 0; i < count; ++i) takeRequestByte(received[i], processor);
    }
}

void NPStorage::takeRequestByte(char byte, IServerCommandProcessor* processor) {
    if (requestFill_ == 0 && byte != kRequestTag) return;  // not the start of a request
    request_[requestFill_++] = byte;
    if (requestFill_ < kRequestBytes) return;
    requestFill_ = 0;
    if (processor == nullptr) return;
    char command[kRequestBytes + 1];
    for (std::size_t i = 0; i < kRequestBytes; ++i) command[i] = request_[i];
    command[kRequestBytes] = '\0';
    processor->processCommand(command);
}

void NPStorage::setCommandProcessor(IServerCommandProcessor* processor) {
    processor_.store(processor, std::memory_order_release);
}

void NPStorage::setWaitSeconds(int seconds) { waitSeconds_ = seconds; }

bool NPStorage::writeInCrash(const StreamPiece* pieces, std::size_t count) {
    // A viewer that has gone makes the send fail; none yet (on demand): nothing.
    if (awaitingViewer_) return false;
    return pipe_.writeAllInCrash(pieces, count, Quindral::platform::kCrashWaitMs);
}

void NPStorage::open() {
    // An open while the storage still holds its endpoint keeps that endpoint
    // and its reader, and only opens the gate again: a new creation would fail
    // anyway while our own endpoint holds the name, and replacing it would cut
    // off the reader mid-stream. If that reader has gone, the next write fails
    // and closes the gate again.
    if (!pipe_.exists()) {
        requestFill_ = 0;
        const std::string name = endpointName_ != nullptr ? std::string(endpointName_) : Quindral::liveEndpointName();
        if (name.empty()) {
            Quindral::tellUser("no private runtime folder for the live endpoint: this program runs untraced");
        } else if (!pipe_.listen(name.c_str())) {
            Quindral::tellUser("the live endpoint " + name +
                               " is held by another traced program (or cannot be made): this program runs untraced");
        } else if (waitSeconds_ == 0) {
            Quindral::ScopedLock lock(writeLock_);
            awaitingViewer_ = true;
            Quindral::tellUser("tracing on demand; a viewer may connect at any time: " + recordCommand(name));
        } else {
            waitForViewer(name);
        }
    }
    // Opened in every case: a missing endpoint or a reader that is already gone
    // makes the first write fail, which closes the gate again.
    connectedEvent_.set();
}

void NPStorage::waitForViewer(const std::string& name) {
    const bool bounded = waitSeconds_ > 0;
    const int quietMs = bounded && waitSeconds_ * 1000 < kQuietWaitMs ? waitSeconds_ * 1000 : kQuietWaitMs;
    if (pipe_.acceptReader(quietMs)) return;
    if (bounded) {
        Quindral::tellUser("waiting up to " + Quindral::decimalText(static_cast<std::uint32_t>(waitSeconds_)) + " s for a viewer on " + name +
                           "; record it with: " + recordCommand(name));
        if (pipe_.acceptReader(waitSeconds_ * 1000 - quietMs)) return;
        pipe_.close();
        Quindral::tellUser("no viewer came within " + Quindral::decimalText(static_cast<std::uint32_t>(waitSeconds_)) +
                           " s: this program runs untraced");
        return;
    }
    Quindral::tellUser("waiting for a viewer on " + name + "; record it with: " + recordCommand(name) +
                       " (QUINDRAL_WAIT=SECONDS bounds the wait)");
    pipe_.acceptReader(-1);
}

bool NPStorage::viewerArrived() {
    if (!pipe_.acceptReader(0)) {
        if (pipe_.takenAway()) {
            awaitingViewer_ = false;
            stopWriting();
        }
        return false;
    }
    awaitingViewer_ = false;
    sendKnownNames();
    return true;
}

void NPStorage::sendKnownNames() {
    // Every name seen so far, before the first buffer record this viewer gets:
    // the records that defined them went out before it connected. A name seen
    // from here on comes with its hand-over as usual.
    std::vector<unsigned char> records;
    Quindral::NameRegistry::instance().forEachName([&](const char* name, std::uint32_t id) {
        const auto length = static_cast<std::uint32_t>(std::strlen(name) + 1);
        unsigned char header[Quindral::kNameRecordHeaderBytes];
        Quindral::encodeNameRecordHeader(id, length, header);
        records.insert(records.end(), header, header + sizeof(header));
        records.insert(records.end(), name, name + length);
    });
    // And each thread's name, as the thread's name event would have brought
    // it: one buffer record per thread, at the time it was named, so that no
    // thread's times go back.
    for (const Quindral::NamedThread& named : Quindral::namedThreads()) {
        const TraceEvent event(named.time, named.threadId, Quindral::NameRegistry::instance().idFor(named.text),
                               TraceThreadName, Quindral::platform::ThreadTimes{});
        unsigned char header[Quindral::kBufferRecordHeaderBytes];
        Quindral::encodeBufferRecordHeader(sizeof(TraceEvent), header);
        records.insert(records.end(), header, header + sizeof(header));
        const auto* bytes = reinterpret_cast<const unsigned char*>(&event);
        records.insert(records.end(), bytes, bytes + sizeof(TraceEvent));
    }
    if (!pipe_.writeAll(reinterpret_cast<const char*>(records.data()), records.size())) stopWriting();
}

void NPStorage::stopWriting() {
    connectedEvent_.reset();
    // The gate closes once per open: this is said once.
    if (pipe_.takenAway()) Quindral::tellUser("the program closed the live endpoint's descriptor; the trace ends here");
}

void NPStorage::close() {
    pipe_.close();
    awaitingViewer_ = false;
}

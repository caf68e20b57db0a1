/*
 * Turns the scope tracker's callbacks into binary trace records appended to the output buffer.
 * begin() has to run first, because it writes the header and the fixed strings whose table indexes
 * later events use. threadStarted() has to precede a thread's events if they are to use a short
 * thread reference. The scope and event callbacks go through event(), which resolves the name with
 * nameRef(), possibly writing a string record, before laying out its own record.
 */
#include "reader/FxtExporter.h"

#include <cstring>

#include <fmt/format.h>

#include "reader/Numbers.h"
#include "reader/TextEscape.h"

namespace quindral::reader {

namespace {
// Record types (the magic-number record below is a metadata record, type 0).
constexpr uint64_t kInitialization = 1, kString = 2, kThread = 3, kEvent = 4, kKernelObject = 7;
// Event types.
constexpr unsigned kInstant = 0, kDurationBegin = 2, kDurationEnd = 3;
// Argument types.
constexpr uint64_t kArgInt32 = 1, kArgDouble = 5, kArgString = 6, kArgKoid = 8, kArgBool = 9;
// Kernel object types.
constexpr uint64_t kObjProcess = 1, kObjThread = 2;
constexpr uint64_t kMagicRecord = 0x0016547846040010ull;
constexpr uint64_t kTicksPerSecond = 1000000;  // event times are µs

constexpr uint64_t wordsFor(std::size_t bytes) { return (bytes + 7) / 8; }

// Lowest byte first by shifting, so the output is little-endian whatever the host's byte order.
void storeWord(unsigned char* p, uint64_t w) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(w >> (8 * i));
}

// `s` cut to at most `limit` bytes at a UTF-8 boundary.
void cutAt(std::string& s, std::size_t limit) {
    if (s.size() <= limit) return;
    // s[cut] is the first byte dropped; while it is a continuation byte, its character started
    // earlier and has to go whole. "aé" (61 C3 A9) with limit 2 steps back from A9 to C3 and keeps
    // "a".
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
}

std::string fxtText(std::string_view raw) {
    std::string s;
    appendUtf8Sanitized(s, raw);
    cutAt(s, FxtExporter::kMaxString);
    return s;
}
}  // namespace

FxtExporter::FxtExporter(const ScopeTracker& tracker, Output& out, ExportOptions options)
    : tracker_(tracker), out_(out), options_(std::move(options)) {}

void FxtExporter::word(uint64_t w) {
    unsigned char b[8];
    storeWord(b, w);
    out_.buffer().append(reinterpret_cast<const char*>(b), 8);
}

void FxtExporter::padded(std::string_view s) {
    std::string& b = out_.buffer();
    b.append(s.data(), s.size());
    b.append(wordsFor(s.size()) * 8 - s.size(), '\0');
}

// Writes a string record and returns its index. The caller makes sure that an index up to 32767 is
// left, as the record has 15 bits for it.
uint16_t FxtExporter::fixedString(std::string_view s) {
    const uint16_t index = nextString_++;
    word(kString | (1 + wordsFor(s.size())) << 4 | uint64_t(index) << 16 | uint64_t(s.size()) << 32);
    padded(s);
    return index;
}

std::string FxtExporter::scopeNameText(std::string_view raw) {
    std::string s;
    appendUtf8Sanitized(s, raw);
    if (s.size() <= kMaxString) return s;
    // Cut names that share their first bytes must stay apart: each distinct
    // long name gets a number of its own, and the name says where it was cut.
    const auto [it, added] = longNames_.try_emplace(s, uint32_t(longNames_.size() + 1));
    const std::size_t total = s.size();
    // The zeros reserve five digits for the cut position, which has five digits here, so both
    // markers are equally long. With 40,000 bytes and number 1 the marker takes 50, the text is
    // cut to at most 31,950 and the result stays within 32,000.
    std::string marker = fmt::format("... [name cut at byte 00000 of {}; long name {}]", total, it->second);
    cutAt(s, kMaxString - marker.size());
    marker = fmt::format("... [name cut at byte {} of {}; long name {}]", s.size(), total, it->second);
    return s + marker;
}

// Sanitizes a slot's name and tries to give it a table entry once, at its first use. The returned
// view points into slotText_, which a later call may resize, so it has to be used before the next
// call.
FxtExporter::StringRef FxtExporter::nameRef(uint32_t slot) {
    if (slot >= slotReady_.size()) {
        const std::size_t n = tracker_.names().slotCount();
        slotText_.resize(n);
        slotIndex_.resize(n);
        slotReady_.resize(n);
    }
    if (!slotReady_[slot]) {
        slotReady_[slot] = true;
        slotText_[slot] = scopeNameText(tracker_.names().slot(slot).text);
        // Once index 32767 is taken, slotIndex_ stays 0 and the name is sent inline with each
        // event.
        if (nextString_ <= 0x7FFF) slotIndex_[slot] = fixedString(slotText_[slot]);
    }
    if (slotIndex_[slot] != 0) return {slotIndex_[slot], {}};
    const std::string& t = slotText_[slot];
    if (t.empty()) return {0, {}};  // ref 0 is the empty string
    return {static_cast<uint16_t>(0x8000 | t.size()), t};
}

// A trace that starts below zero is shifted to start at 0: with a first time of -50, -50 becomes 0
// and 30 becomes 80. Other traces keep their times; anything still negative is clamped, as ticks
// are unsigned.
uint64_t FxtExporter::ticks(int64_t time) const {
    const int64_t t = time - std::min<int64_t>(0, tracker_.firstTime());
    return t < 0 ? 0 : uint64_t(t);
}

void FxtExporter::begin() {
    word(kMagicRecord);
    word(kInitialization | 2 << 4);
    word(kTicksPerSecond);
    sCategory_ = fixedString("scope");
    sProcess_ = fixedString("process");
    sUser_ = fixedString("user_us");
    sKernel_ = fixedString("kernel_us");
    sUnterminated_ = fixedString("unterminated");
    sUnmatched_ = fixedString("unmatched_exit");
    sType_ = fixedString("type");
    sClosedBy_ = fixedString("closed_by");
    sEndOfTrace_ = fixedString("end of trace");
    sEnclosingExit_ = fixedString("exit of an enclosing scope");
    const std::string name = fxtText(options_.processName);
    word(kKernelObject | (2 + wordsFor(name.size())) << 4 | kObjProcess << 16 |
         uint64_t(0x8000 | name.size()) << 24);
    word(options_.pid);
    padded(name);
}

void FxtExporter::threadStarted(const ThreadState& t) {
    // Reference 0 means an inline thread, so numbering starts at 1; a thread beyond the 255th gets
    // no entry and event() writes its pid and thread id out.
    if (nextThreadRef_ <= 255) {
        const uint32_t ref = nextThreadRef_++;
        threadRefs_.set(t.threadId, ref);
        word(kThread | 3 << 4 | uint64_t(ref) << 16);
        word(options_.pid);
        word(t.threadId);
    }
    const std::string shown = shownThreadName(options_.info, t.threadId);
    const std::string name = shown.empty() ? fmt::format("thread {}", t.threadId) : fxtText(shown);
    // Name inline, one argument: the owning process's koid.
    word(kKernelObject | (2 + wordsFor(name.size()) + 2) << 4 | kObjThread << 16 |
         uint64_t(0x8000 | name.size()) << 24 | uint64_t(1) << 40);
    word(t.threadId);
    padded(name);
    word(kArgKoid | 2 << 4 | uint64_t(sProcess_) << 16);
    word(options_.pid);
}

void FxtExporter::event(unsigned type, uint32_t tid, int64_t time, uint32_t slot, const Arg* args, unsigned nargs) {
    const StringRef name = nameRef(slot);  // may emit a string record: before this one
    const uint32_t threadRef = threadRefs_.find(tid);
    const bool threadInline = threadRef == U32IndexMap::kAbsent;
    // In words: header and time, an inline thread's two ids, an inline name, then the arguments. A
    // matched close with table references takes 2 + 2 * 2 = 6. The largest, 2 + 2 + 4000 + 6 =
    // 4010, fits the 12-bit size field.
    uint64_t size = 2 + (threadInline ? 2 : 0) + wordsFor(name.inlined.size());
    for (unsigned i = 0; i < nargs; ++i) size += args[i].kind == Arg::Double ? 2 : 1;

    // The record is laid out in place: one resize (which also zeroes the
    // padding of an inline name), then plain stores.
    std::string& b = out_.buffer();
    // Taken after nameRef(), which may have appended a record; nothing else may grow the buffer
    // while p points into it.
    const std::size_t at = b.size();
    b.resize(at + size * 8);
    auto* p = reinterpret_cast<unsigned char*>(&b[at]);
    const auto put = [&p](uint64_t w) {
        storeWord(p, w);
        p += 8;
    };
    put(kEvent | size << 4 | uint64_t(type) << 16 | uint64_t(nargs) << 20 |
        uint64_t(threadInline ? 0 : threadRef) << 24 | uint64_t(sCategory_) << 32 | uint64_t(name.ref) << 48);
    put(ticks(time));
    if (threadInline) {
        put(options_.pid);
        put(tid);
    }
    if (!name.inlined.empty()) {
        std::memcpy(p, name.inlined.data(), name.inlined.size());
        p += wordsFor(name.inlined.size()) * 8;
    }
    for (unsigned i = 0; i < nargs; ++i) {
        const Arg& a = args[i];
        const uint64_t head = uint64_t(a.name) << 16;
        switch (a.kind) {
        case Arg::Double: {
            uint64_t bits;
            std::memcpy(&bits, &a.d, 8);
            put(kArgDouble | 2 << 4 | head);
            put(bits);
            break;
        }
        case Arg::Bool: put(kArgBool | 1 << 4 | head | uint64_t(a.i != 0) << 32); break;
        case Arg::Int32: put(kArgInt32 | 1 << 4 | head | uint64_t(uint32_t(int32_t(a.i))) << 32); break;
        case Arg::String: put(kArgString | 1 << 4 | head | uint64_t(a.stringValue) << 32); break;
        }
    }
    out_.maybeFlush();
}

void FxtExporter::scopeEntered(const TimedEvent& e, const ThreadState&) {
    event(kDurationBegin, e.threadId, e.time, e.slot, nullptr, 0);
}

void FxtExporter::scopeClosed(const ScopeClose& c) {
    // CPU readings count 100 ns units, so 25 become 2.5 µs. The last two arguments are passed only
    // for a scope that had no matching exit.
    Arg args[4] = {
        {Arg::Double, sUser_, double(cpuDelta(c.frame.userTime, c.endUser)) / 10.0},
        {Arg::Double, sKernel_, double(cpuDelta(c.frame.kernelTime, c.endKernel)) / 10.0},
        {Arg::Bool, sUnterminated_, 0, 1},
        {Arg::String, sClosedBy_, 0, 0, c.kind == CloseKind::OpenAtEnd ? sEndOfTrace_ : sEnclosingExit_},
    };
    event(kDurationEnd, c.thread.threadId, c.end, c.frame.slot, args, c.kind == CloseKind::Matched ? 2 : 4);
}

void FxtExporter::strayExit(const TimedEvent& e, const ThreadState&) {
    const Arg arg{Arg::Bool, sUnmatched_, 0, 1};
    event(kInstant, e.threadId, e.time, e.slot, &arg, 1);
}

void FxtExporter::otherEvent(const TimedEvent& e, const ThreadState&) {
    const Arg arg{Arg::Int32, sType_, 0, e.type};
    event(kInstant, e.threadId, e.time, e.slot, &arg, 1);
}

void FxtExporter::end(const TraceSummary&) { out_.flush(); }

}  // namespace quindral::reader

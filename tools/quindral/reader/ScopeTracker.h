#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "reader/Event.h"
#include "reader/FlatMap.h"
#include "reader/NameTable.h"

namespace quindral::reader {

// An event with its time unwrapped to 64 bits and its name resolved.
struct TimedEvent {
    int64_t time;  // µs since the begin tick, unwrapped
    uint32_t threadId;
    uint32_t nameId;
    uint32_t slot;  // NameTable slot naming this event
    int32_t type;
    uint64_t kernelTime;  // 100 ns units, cumulative per thread
    uint64_t userTime;
};

struct Frame {
    uint32_t nameId;
    uint32_t slot;
    int64_t start;
    uint64_t kernelTime;
    uint64_t userTime;
    int64_t childTime;  // wall time of closed direct children, µs
    uint32_t openIndex;  // this name id's entry in its thread's openCounts
};

enum class CloseKind {
    Matched,      // closed by its own exit event
    MissingExit,  // an exit of an enclosing scope arrived first
    OpenAtEnd,    // still open when the trace ended; closed at the last time stamp
};

struct ThreadState {
    uint32_t threadId = 0;
    uint32_t index = 0;  // order of first appearance
    std::vector<Frame> stack;
    // Open scopes per name id on `stack`: openCounts[openIndex.find(id)]. An
    // exit whose name has no open scope is known stray without a search, and
    // every frame a search passes is closed, so matching stays linear.
    U32IndexMap openIndex;
    std::vector<uint32_t> openCounts;
    int64_t firstTime = 0, lastTime = 0;
    uint64_t firstKernel = 0, firstUser = 0, lastKernel = 0, lastUser = 0;
    uint64_t events = 0;
    uint64_t closedScopes = 0;
    int64_t topLevelTime = 0;  // wall time of outermost scopes, µs
    uint64_t strayExits = 0;   // exits with no open enter of that name
    uint64_t missingExits = 0;
    uint64_t openAtEnd = 0;
    uint64_t otherTypes = 0;
    uint64_t timeBackwards = 0;  // events earlier than the thread's previous one (clamped)
};

struct ScopeClose {
    const ThreadState& thread;
    Frame frame;
    int64_t end;
    uint64_t endKernel, endUser;
    int64_t duration;   // µs, never negative
    int64_t selfTime;   // duration minus closed children, never negative
    std::size_t depth;  // 0 for an outermost scope
    CloseKind kind;
};

// Turns the decoded event stream into scopes per thread.
//
// Time: the 32-bit time field wraps modulo 2^32 once tracing has run past
// 2^31 µs (about 35 min 47 s). Each event's time is taken as the value
// nearest to the previous event's time (in stream order) that agrees with its
// field modulo 2^32, i.e. the previous time plus the signed 32-bit difference.
// This follows wraps in both directions and tolerates the small backward steps
// that interleaved buffers of several managers cause, as long as consecutive
// events in the stream lie less than 2^31 µs apart. The first event's field is
// read as signed.
//
// One thread's events never go back in time: an event earlier than the
// thread's previous event (possible in merged or damaged traces) is taken at
// the previous event's time and counted in timeBackwards, so durations and
// exported ends never precede their beginnings.
//
// Scopes nest per thread. An exit closes the innermost open scope of its name
// id; scopes opened inside it that were never exited are closed with it
// (MissingExit). An exit with no open scope of its name is a stray exit.
// Event types other than enter and exit are passed on untouched.
//
// The consumer receives, in stream order:
//   threadStarted(const ThreadState&)
//   scopeEntered(const TimedEvent&, const ThreadState&)
//   scopeClosed(const ScopeClose&)
//   strayExit(const TimedEvent&, const ThreadState&)
//   otherEvent(const TimedEvent&, const ThreadState&)
class ScopeTracker {
public:
    NameTable& names() { return names_; }
    const NameTable& names() const { return names_; }

    void defineName(uint32_t id, std::string_view text) { names_.define(id, text); }

    template <class Consumer>
    void process(const Event* events, std::size_t count, Consumer& out);

    // Closes every open scope at the largest time stamp seen (OpenAtEnd).
    template <class Consumer>
    void finish(Consumer& out);

    const std::vector<std::unique_ptr<ThreadState>>& threads() const { return threads_; }
    uint64_t events() const { return events_; }
    bool anyEvents() const { return haveTime_; }
    int64_t firstTime() const { return firstTime_; }
    int64_t minTime() const { return minTime_; }
    int64_t maxTime() const { return maxTime_; }
    uint64_t timeWraps() const { return wraps_; }
    uint64_t backwardSteps() const { return backwardSteps_; }
    // Events clamped to their thread's previous time, all threads together.
    uint64_t timeBackwards() const {
        uint64_t n = 0;
        for (const auto& t : threads_) n += t->timeBackwards;
        return n;
    }

private:
    ThreadState& threadFor(uint32_t tid, bool& isNew);

    template <class Consumer>
    void close(ThreadState& t, int64_t end, uint64_t kernel, uint64_t user, CloseKind kind,
               Consumer& out);

    NameTable names_;
    std::vector<std::unique_ptr<ThreadState>> threads_;  // stable addresses for consumers
    U32IndexMap threadIndex_;
    ThreadState* lastThread_ = nullptr;
    bool haveTime_ = false;
    uint32_t lastRaw_ = 0;
    int64_t lastTime_ = 0;
    int64_t firstTime_ = 0;
    int64_t minTime_ = 0;
    int64_t maxTime_ = 0;
    uint64_t wraps_ = 0;
    uint64_t backwardSteps_ = 0;
    uint64_t events_ = 0;
};

inline ThreadState& ScopeTracker::threadFor(uint32_t tid, bool& isNew) {
    isNew = false;
    if (lastThread_ && lastThread_->threadId == tid) return *lastThread_;
    uint32_t index = threadIndex_.find(tid);
    if (index == U32IndexMap::kAbsent) {
        index = static_cast<uint32_t>(threads_.size());
        auto t = std::make_unique<ThreadState>();
        t->threadId = tid;
        t->index = index;
        threads_.push_back(std::move(t));
        threadIndex_.set(tid, index);
        isNew = true;
    }
    lastThread_ = threads_[index].get();
    return *lastThread_;
}

template <class Consumer>
void ScopeTracker::close(ThreadState& t, int64_t end, uint64_t kernel, uint64_t user, CloseKind kind,
                         Consumer& out) {
    const Frame f = t.stack.back();
    t.stack.pop_back();
    --t.openCounts[f.openIndex];
    const int64_t duration = std::max<int64_t>(0, end - f.start);
    const int64_t self = std::max<int64_t>(0, duration - f.childTime);
    if (t.stack.empty())
        t.topLevelTime += duration;
    else
        t.stack.back().childTime += duration;
    ++t.closedScopes;
    if (kind == CloseKind::MissingExit) ++t.missingExits;
    if (kind == CloseKind::OpenAtEnd) ++t.openAtEnd;
    out.scopeClosed(ScopeClose{t, f, end, kernel, user, duration, self, t.stack.size(), kind});
}

template <class Consumer>
void ScopeTracker::process(const Event* events, std::size_t count, Consumer& out) {
    for (std::size_t i = 0; i < count; ++i) {
        const Event& e = events[i];
        const auto raw = static_cast<uint32_t>(e.time);
        int64_t time;
        if (!haveTime_) {
            time = e.time;
            haveTime_ = true;
            firstTime_ = minTime_ = maxTime_ = time;
        } else {
            const auto delta = static_cast<int32_t>(raw - lastRaw_);
            time = lastTime_ + delta;
            if (delta > 0 && static_cast<int32_t>(raw) < static_cast<int32_t>(lastRaw_)) ++wraps_;
            if (delta < 0) ++backwardSteps_;
            minTime_ = std::min(minTime_, time);
            maxTime_ = std::max(maxTime_, time);
        }
        lastRaw_ = raw;
        lastTime_ = time;
        ++events_;

        bool isNew;
        ThreadState& t = threadFor(e.threadId, isNew);
        if (isNew) {
            t.firstTime = time;
            t.firstKernel = e.kernelTime;
            t.firstUser = e.userTime;
            out.threadStarted(static_cast<const ThreadState&>(t));
        } else if (time < t.lastTime) {
            ++t.timeBackwards;
            time = t.lastTime;
        }
        t.lastTime = time;
        t.lastKernel = e.kernelTime;
        t.lastUser = e.userTime;
        ++t.events;

        // A matched exit is named by its frame, so only the other cases
        // look the name up.
        const auto timed = [&] {
            return TimedEvent{time, e.threadId, e.nameId, names_.slotFor(e.nameId), e.type, e.kernelTime, e.userTime};
        };
        if (e.type == kEnter) {
            const TimedEvent te = timed();
            uint32_t open = t.openIndex.find(e.nameId);
            if (open == U32IndexMap::kAbsent) {
                open = static_cast<uint32_t>(t.openCounts.size());
                t.openCounts.push_back(0);
                t.openIndex.set(e.nameId, open);
            }
            ++t.openCounts[open];
            t.stack.push_back(Frame{e.nameId, te.slot, time, e.kernelTime, e.userTime, 0, open});
            out.scopeEntered(te, static_cast<const ThreadState&>(t));
        } else if (e.type == kExit) {
            if (t.stack.empty() || t.stack.back().nameId != e.nameId) {
                const uint32_t open = t.openIndex.find(e.nameId);
                if (open == U32IndexMap::kAbsent || t.openCounts[open] == 0) {
                    ++t.strayExits;
                    out.strayExit(timed(), static_cast<const ThreadState&>(t));
                    continue;
                }
                while (t.stack.back().nameId != e.nameId)
                    close(t, time, e.kernelTime, e.userTime, CloseKind::MissingExit, out);
            }
            close(t, time, e.kernelTime, e.userTime, CloseKind::Matched, out);
        } else if (e.type == kThreadName) {
            // Not a scope: the tools show the name through the thread names
            // (readStreamThreadNames).
        } else {
            ++t.otherTypes;
            out.otherEvent(timed(), static_cast<const ThreadState&>(t));
        }
    }
}

template <class Consumer>
void ScopeTracker::finish(Consumer& out) {
    for (auto& tp : threads_) {
        ThreadState& t = *tp;
        while (!t.stack.empty()) close(t, maxTime_, t.lastKernel, t.lastUser, CloseKind::OpenAtEnd, out);
    }
}

}  // namespace quindral::reader

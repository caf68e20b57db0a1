// ThreadNames: the texts of thread names, kept for the life of the process so
// that name records can be written from them like scope names, and each
// thread's latest name, for a viewer that connects late.
#ifndef QUINDRAL_COLLECT_THREADNAMES_H
#define QUINDRAL_COLLECT_THREADNAMES_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Quindral {

// An interned text and the first-use flag of its name record, shared by every
// thread that takes the same name.
struct ThreadNameText {
    const char* text = nullptr;
    bool* first = nullptr;
};

// Longest thread name kept, in bytes; a longer one is cut there (on a
// character boundary of UTF-8).
constexpr std::size_t kMaxThreadNameBytes = 255;

// The interned copy of `text`: one allocation per distinct text, never freed,
// so memory grows with the number of distinct names only. Takes a lock. Null
// text for an empty or null `text`.
ThreadNameText internThreadName(const char* text);

// Whether `text` is the address of an interned thread name (whose name
// record a hand-over carries like a scope's). Takes a lock.
bool isThreadNameText(const char* text);

// Notes `text` (interned) as the thread's latest name. Keeps at most
// kMaxNamedThreads threads, forgetting the longest unnamed first. Takes a lock.
constexpr std::size_t kMaxNamedThreads = 4096;
struct NamedThread {
    std::uint32_t threadId;
    const char* text;
    std::int32_t time;  // of the event that named it, in the stream's microseconds
};
void noteThreadName(const NamedThread& named);
// Every thread's latest name, oldest first.
std::vector<NamedThread> namedThreads();

}  // namespace Quindral

#endif

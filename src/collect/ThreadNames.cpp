/*
 * Keeps two lists under one mutex: interned name texts, and the latest name noted for each thread.
 * internThreadName() returns the same pointer for equal texts, and isThreadNameText() recognises
 * it by address. noteThreadName() files such a pointer under its thread id, and namedThreads()
 * returns a copy of that list.
 */
#include "ThreadNames.h"

#include <cstring>
#include <new>
#include <string>

#include "ScopedLock.h"
#include "quindral/Mutex.h"

namespace Quindral {
namespace {

struct Interned {
    std::string text;
    bool first = true;
};

// Made on first use and never destroyed: name records may be written from
// the texts until the process ends. Guarded by mutex.
struct Registry {
    Mutex mutex;
    // Entries are separate heap objects, so growth moves only pointers and the text and flag
    // addresses already handed out stay valid.
    std::vector<Interned*> texts;
    std::vector<NamedThread> threads;
};

Registry& registry() {
    static Registry* const made = new Registry();
    return *made;
}

// `text` cut to kMaxThreadNameBytes, not inside a UTF-8 sequence.
std::string boundedText(const char* text) {
    std::size_t length = std::strlen(text);
    if (length > kMaxThreadNameBytes) {
        // text[length] is the first byte dropped. With a two-byte character at 254 and 255, the
        // cut moves back to 254.
        length = kMaxThreadNameBytes;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    return std::string(text, length);
}

}  // namespace

ThreadNameText internThreadName(const char* text) {
    if (text == nullptr || text[0] == '\0') return ThreadNameText{};
    const std::string bounded = boundedText(text);
    Registry& names = registry();
    ScopedLock lock(names.mutex);
    for (Interned* interned : names.texts) {
        if (interned->text == bounded) return ThreadNameText{interned->text.c_str(), &interned->first};
    }
    // Reserving first means push_back cannot throw and lose the new entry.
    names.texts.reserve(names.texts.size() + 1);
    auto* interned = new Interned{bounded, true};
    names.texts.push_back(interned);
    return ThreadNameText{interned->text.c_str(), &interned->first};
}

bool isThreadNameText(const char* text) {
    Registry& names = registry();
    ScopedLock lock(names.mutex);
    for (const Interned* interned : names.texts) {
        if (interned->text.c_str() == text) return true;
    }
    return false;
}

void noteThreadName(const NamedThread& named) {
    Registry& names = registry();
    ScopedLock lock(names.mutex);
    auto& threads = names.threads;
    // Erasing and appending again keeps the list ordered by latest naming, so the front is the one
    // to forget. A renamed thread frees its own place first and pushes nobody out.
    for (std::size_t i = 0; i < threads.size(); ++i) {
        if (threads[i].threadId == named.threadId) {
            threads.erase(threads.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (threads.size() >= kMaxNamedThreads) threads.erase(threads.begin());
    threads.push_back(named);
}

std::vector<NamedThread> namedThreads() {
    Registry& names = registry();
    ScopedLock lock(names.mutex);
    return names.threads;
}

}  // namespace Quindral

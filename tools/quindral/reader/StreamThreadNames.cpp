/*
 * Finds the names threads were given inside the trace by decoding the file twice. The first pass
 * maps thread ids to name ids, the second collects the texts of just those ids, and the two are
 * then joined in order of first naming. Two passes let a name record stand before or after the
 * event that refers to it without holding unrelated texts.
 */
#include "reader/StreamThreadNames.h"

#include <string_view>
#include <unordered_map>

#include "reader/Analysis.h"
#include "reader/StreamDecoder.h"

namespace quindral::reader {
namespace {

// First pass: each thread's last naming event's name id, in order of the
// threads' first naming.
class NamingEvents : public DecodeSink {
public:
    void onName(uint64_t, uint32_t, std::string_view) override {}
    void onEvents(const Event* events, std::size_t count, uint64_t) override {
        for (std::size_t i = 0; i < count; ++i) {
            if (events[i].type != kThreadName) continue;
            const auto found = nameOf.find(events[i].threadId);
            if (found != nameOf.end()) {
                found->second = events[i].nameId;
            } else if (nameOf.size() < kMaxStreamThreads) {
                // Only new threads are refused at the cap; those already known still get later
                // names. order grows together with nameOf, so each thread is in it once.
                nameOf.emplace(events[i].threadId, events[i].nameId);
                order.push_back(events[i].threadId);
            }
        }
    }
    std::unordered_map<uint32_t, uint32_t> nameOf;  // thread id -> name id
    std::vector<uint32_t> order;
};

// Second pass: the texts of the wanted ids; an id defined again takes its
// last text.
class WantedNames : public DecodeSink {
public:
    explicit WantedNames(const std::unordered_map<uint32_t, uint32_t>& nameOf) {
        // Threads may share a name id; emplace then keeps the single entry.
        for (const auto& [thread, id] : nameOf) texts.emplace(id, std::string());
    }
    void onName(uint64_t, uint32_t id, std::string_view text) override {
        const auto found = texts.find(id);
        if (found != texts.end()) found->second = std::string(text.substr(0, kMaxStreamThreadNameBytes));
    }
    void onEvents(const Event*, std::size_t, uint64_t) override {}
    std::unordered_map<uint32_t, std::string> texts;
};

}  // namespace

// Appends to out without clearing it, and only after both passes, so an error return leaves it
// untouched.
std::string readStreamThreadNames(const std::string& path, std::vector<ThreadName>& out) {
    NamingEvents naming;
    {
        StreamDecoder decoder(naming);
        const std::string error = decodeFile(path, decoder);
        if (!error.empty()) return error;
    }
    if (naming.order.empty()) return std::string();
    WantedNames wanted(naming.nameOf);
    {
        // A fresh decoder is needed because the first one is bound to the other sink and keeps its
        // stream position and state.
        StreamDecoder decoder(wanted);
        const std::string error = decodeFile(path, decoder);
        if (!error.empty()) return error;
    }
    for (const uint32_t thread : naming.order) {
        // Both lookups find existing entries, as wanted was seeded from nameOf. The text is empty
        // if the id had no name record or an empty one, and the thread is then left out.
        const std::string& text = wanted.texts[naming.nameOf[thread]];
        if (!text.empty()) out.push_back(ThreadName{thread, text});
    }
    return std::string();
}

}  // namespace quindral::reader

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reader/FlatMap.h"

namespace quindral::reader {

// What an event's name id stands for at the point where the event occurs.
struct NameSlot {
    uint32_t id = 0;
    bool known = false;   // false: no name record for the id had been seen yet
    std::string text;     // raw bytes of the name; for unknown slots "<unknown 0x........>"
};

// Maps name ids to slots in stream order. An event is named by the latest
// name record for its id that precedes it; before any such record the id has
// an "unknown" slot of its own. A redefinition with different text opens a
// new slot, so statistics and exports never merge two texts or rename events
// that were seen before the definition. Memory grows with distinct names only.
class NameTable {
public:
    // Returns the slot index naming events with `id` from now on.
    uint32_t slotFor(uint32_t id) {
        const uint32_t s = current_.find(id);
        return s != U32IndexMap::kAbsent ? s : addUnknown(id);
    }

    void define(uint32_t id, std::string_view text);

    const NameSlot& slot(uint32_t index) const { return slots_[index]; }
    std::size_t slotCount() const { return slots_.size(); }

    uint64_t definitions() const { return definitions_; }
    uint64_t repeatedDefinitions() const { return repeated_; }   // same id, same text again
    uint64_t conflictingDefinitions() const { return conflicting_; }  // same id, new text
    uint64_t idsUsedBeforeDefinition() const { return unknownSlots_; }

    static std::string unknownLabel(uint32_t id);

private:
    uint32_t addUnknown(uint32_t id);

    std::vector<NameSlot> slots_;
    U32IndexMap current_;
    uint64_t definitions_ = 0;
    uint64_t repeated_ = 0;
    uint64_t conflicting_ = 0;
    uint64_t unknownSlots_ = 0;
};

}  // namespace quindral::reader

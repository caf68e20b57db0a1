/*
 * Appends a slot for each new meaning of an id and points the id at it, so slot indexes handed out
 * earlier keep their text.
 */
#include "reader/NameTable.h"

#include <fmt/format.h>

namespace quindral::reader {

std::string NameTable::unknownLabel(uint32_t id) { return fmt::format("<unknown 0x{:08x}>", id); }

uint32_t NameTable::addUnknown(uint32_t id) {
    const auto index = static_cast<uint32_t>(slots_.size());
    slots_.push_back(NameSlot{id, false, unknownLabel(id)});
    current_.set(id, index);
    ++unknownSlots_;
    return index;
}

void NameTable::define(uint32_t id, std::string_view text) {
    ++definitions_;
    const uint32_t existing = current_.find(id);
    if (existing != U32IndexMap::kAbsent && slots_[existing].known) {
        if (slots_[existing].text == text) {
            ++repeated_;
            return;
        }
        ++conflicting_;
    }
    // Also reached when the id has only an unknown slot: that one stays for the earlier events and
    // does not count as a conflict.
    const auto index = static_cast<uint32_t>(slots_.size());
    slots_.push_back(NameSlot{id, true, std::string(text)});
    current_.set(id, index);
}

}  // namespace quindral::reader

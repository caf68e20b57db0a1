/*
 * Hands out ids for names and turns ids back into names. insert() is the slow path behind idFor(),
 * reached when the lock-free probe misses, and nameFor() goes the other way. Writers take mutex_,
 * but readers of the table may not, so a new table is filled before current_ points to it and a
 * slot is filled before its key shows. byOrdinal_ keeps names in order of first sight; a name's
 * place there determines its table id, and growth refills the bigger table from it.
 */
#include "NameRegistry.h"

#include <new>

#include "ScopedLock.h"

namespace Quindral {

// Placement new into static storage needs no heap, and no destructor is registered for the object.
NameRegistry* NameRegistry::make() {
    alignas(NameRegistry) static unsigned char storage[sizeof(NameRegistry)];
    return new (storage) NameRegistry();
}

// `capacity` must be a power of two, because probe() wraps with the mask. Key 0 means an empty
// slot.
NameRegistry::Table* NameRegistry::makeTable(std::size_t capacity) {
    Table* table = new Table{capacity - 1, new std::atomic<std::uintptr_t>[capacity],
                             new std::atomic<std::uint32_t>[capacity], nullptr};
    for (std::size_t i = 0; i < capacity; ++i) {
        table->keys[i].store(0, std::memory_order_relaxed);
        table->ids[i].store(0, std::memory_order_relaxed);
    }
    return table;
}

void NameRegistry::place(Table& table, std::uintptr_t key, std::uint32_t id) {
    // Called only for a key not in the table: the probe ends at an empty slot.
    const std::size_t slot = probe(table, key, std::memory_order_relaxed);
    // The id first: a reader that sees the key sees its id.
    table.ids[slot].store(id, std::memory_order_relaxed);
    table.keys[slot].store(key, std::memory_order_release);
}

std::uint32_t NameRegistry::insert(const char* name, Announce announce, void* context) {
    ScopedLock lock(mutex_);
    const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(name);
    Table* table = current_.load(std::memory_order_relaxed);
    // Probed again under the lock: another thread may have inserted the name since the caller's
    // lock-free miss.
    if (table != nullptr) {
        const std::size_t slot = probe(*table, key, std::memory_order_relaxed);
        if (table->keys[slot].load(std::memory_order_relaxed) == key) {
            return table->ids[slot].load(std::memory_order_relaxed);
        }
    }
    // Everything that can throw comes first, so a failed allocation changes
    // nothing (an announcement made before a failure is made again).
    if (announce != nullptr) announce(context, name);
    // Room is made here so that the push_back at the end cannot throw once the table holds the
    // key.
    if (byOrdinal_.size() == byOrdinal_.capacity()) byOrdinal_.reserve(byOrdinal_.size() * 2 + 64);
    const std::uint32_t id = idOfOrdinal(byOrdinal_.size());
    const std::size_t capacity = table == nullptr ? 0 : table->mask + 1;
    // Counts the new name too: 1024 slots take 512 names, and the 513th (2 * 513 = 1026) moves to
    // 2048.
    if (2 * (byOrdinal_.size() + 1) > capacity) {
        // Keep the load at most a half so probe sequences stay short.
        Table* bigger = makeTable(capacity == 0 ? 1024 : 2 * capacity);
        for (std::size_t i = 0; i < byOrdinal_.size(); ++i) {
            place(*bigger, reinterpret_cast<std::uintptr_t>(byOrdinal_[i]),
                  idOfOrdinal(i));
        }
        place(*bigger, key, id);
        bigger->previous = table;
        current_.store(bigger, std::memory_order_release);
    } else {
        place(*table, key, id);
    }
    byOrdinal_.push_back(name);
    return id;
}

// Ordinal 0 gives 0x01010101; ordinal 255 has base-255 digits 0, 1, 0, 0 from the low end and
// gives 0x01010201.
std::uint32_t NameRegistry::idOfOrdinal(std::size_t ordinal) {
    std::uint32_t id = 0;
    for (int i = 0; i < 4; ++i) {
        id |= static_cast<std::uint32_t>(ordinal % 255 + 1) << (8 * i);
        ordinal /= 255;
    }
    return id;
}

// Undoes idOfOrdinal() from the high byte down: 0x01010201 gives 0, 0, 1, then 1 * 255 + 0 = 255.
bool NameRegistry::ordinalOfId(std::uint32_t id, std::size_t& ordinal) {
    ordinal = 0;
    for (int i = 3; i >= 0; --i) {
        const std::uint32_t digit = (id >> (8 * i)) & 0xFF;
        if (digit == 0) return false;
        ordinal = ordinal * 255 + (digit - 1);
    }
    return true;
}

const char* NameRegistry::nameFor(std::uint32_t id) {
    if constexpr (kIdIsAddress) {
        if (id == 0) return nullptr;
        const std::uintptr_t key = id;
        ScopedLock lock(mutex_);
        const Table* table = current_.load(std::memory_order_relaxed);
        if (table == nullptr) return nullptr;
        const std::size_t slot = probe(*table, key, std::memory_order_relaxed);
        return table->keys[slot].load(std::memory_order_relaxed) == key ? reinterpret_cast<const char*>(key)
                                                                         : nullptr;
    }
    std::size_t ordinal = 0;
    if (!ordinalOfId(id, ordinal)) return nullptr;
    ScopedLock lock(mutex_);
    // A well-formed id may still lie past the names seen so far.
    return ordinal < byOrdinal_.size() ? byOrdinal_[ordinal] : nullptr;
}

}  // namespace Quindral

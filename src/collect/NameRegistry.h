// NameRegistry: the process-wide map from a scope name's address to the 32-bit
// name id that events, name records and name requests carry.
#ifndef QUINDRAL_COLLECT_NAMEREGISTRY_H
#define QUINDRAL_COLLECT_NAMEREGISTRY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quindral/Mutex.h"

namespace Quindral {

// Each distinct non-null address gets a distinct id the first time it is seen;
// null is always 0. No id has a zero byte: the k-th name (from 0) has the id
// whose bytes, low first, are the base-255 digits of k plus one, so a name
// request never needs a zero byte and a zero byte marks a short request. That
// leaves 255^4 (over 4.2 billion) ids. Ids are stable for the life
// of the process. Looking up an address seen before is lock-free and
// allocation-free: one hash probe sequence in an open-addressing table whose
// entries, once published, never change. A new address takes the registry's
// lock; tables that a growth replaces are kept (never freed) because readers
// may still be probing them.
//
// Where addresses are 32 bits wide the id is the name's address itself, as
// readers of 32-bit traces expect; the registry then only keeps the set of
// names seen, for nameFor(). Such ids may have zero bytes.
class NameRegistry {
public:
    static constexpr bool kIdIsAddress = sizeof(void*) == 4;
    static constexpr bool kIdsHaveNoZeroByte = !kIdIsAddress;

    // Made on first use and never destroyed: names are looked up by any
    // thread until the process ends, static destruction included. Inline: it
    // is on every event's path.
    static NameRegistry& instance() {
        static NameRegistry* const registry = make();
        return *registry;
    }

    // Called with a name the first time the registry sees it, under the
    // registry's lock and before any thread can have the name's id, so that
    // whatever it does comes before every use of the id. It may throw: the
    // name then stays unseen.
    using Announce = void (*)(void* context, const char* name);

    // The id of `name`; the first time this load of the library sees it,
    // `announce` (if not null) is called with it first.
    std::uint32_t idFor(const char* name, Announce announce = nullptr, void* context = nullptr) {
        const std::uint32_t id = registeredIdFor(name, announce, context);
        if constexpr (kIdIsAddress) {
            return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(name));
        }
        return id;
    }

    // The name that was given `id`, or null when no name has it (0 included).
    const char* nameFor(std::uint32_t id);

    // Calls `visit(name, id)` for every name seen so far, in no particular
    // order; a name registered meanwhile may be missed. Takes no lock and
    // allocates nothing (the tables are never freed), so a signal handler
    // may call it.
    template <typename Visit>
    void forEachName(Visit&& visit) const {
        const Table* table = current_.load(std::memory_order_acquire);
        if (table == nullptr) return;
        for (std::size_t slot = 0; slot <= table->mask; ++slot) {
            const std::uintptr_t key = table->keys[slot].load(std::memory_order_acquire);
            if (key == 0) continue;
            const std::uint32_t id = kIdIsAddress ? static_cast<std::uint32_t>(key)
                                                  : table->ids[slot].load(std::memory_order_relaxed);
            visit(reinterpret_cast<const char*>(key), id);
        }
    }

private:
    std::uint32_t registeredIdFor(const char* name, Announce announce, void* context) {
        if (name == nullptr) return 0;
        const Table* table = current_.load(std::memory_order_acquire);
        if (table != nullptr) {
            const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(name);
            const std::size_t slot = probe(*table, key, std::memory_order_acquire);
            if (table->keys[slot].load(std::memory_order_relaxed) == key) {
                return table->ids[slot].load(std::memory_order_relaxed);
            }
        }
        return insert(name, announce, context);
    }

    NameRegistry() = default;
    static NameRegistry* make();

    struct Table {
        std::size_t mask;  // capacity - 1; capacity is a power of two
        std::atomic<std::uintptr_t>* keys;
        std::atomic<std::uint32_t>* ids;
        // The table this one replaced. Readers may still be probing it, so it
        // is never freed; the link keeps it reachable (leak checkers see it).
        Table* previous;
    };

    // The slot holding `key`, or the empty slot that ends its probe sequence.
    // Keys, once published, never change, so a slot seen holding `key` keeps it.
    static std::size_t probe(const Table& table, std::uintptr_t key, std::memory_order order) {
        std::size_t slot = hash(key) & table.mask;
        for (;;) {
            const std::uintptr_t seen = table.keys[slot].load(order);
            if (seen == key || seen == 0) return slot;
            slot = (slot + 1) & table.mask;
        }
    }

    static std::size_t hash(std::uintptr_t key) {
        return static_cast<std::size_t>((key >> 3) * 0x9E3779B97F4A7C15ull >> 20);
    }

    std::uint32_t insert(const char* name, Announce announce, void* context);
    static Table* makeTable(std::size_t capacity);
    static void place(Table& table, std::uintptr_t key, std::uint32_t id);

    // Guards writes to the current table, growth and byOrdinal_. Nests no
    // other lock; taken under any of them (the flusher's storage lock, when a
    // name record is written).
    Mutex mutex_;
    std::atomic<Table*> current_{nullptr};
    static std::uint32_t idOfOrdinal(std::size_t ordinal);
    // The ordinal of `id`, or false when no ordinal has that id.
    static bool ordinalOfId(std::uint32_t id, std::size_t& ordinal);

    // byOrdinal_[k] is the k-th name seen.
    std::vector<const char*> byOrdinal_ QUINDRAL_GUARDED_BY(mutex_);
};

}  // namespace Quindral

#endif

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quindral::reader {

// Open-addressing map from any 32-bit key (0 included) to a 32-bit index.
// Looked up once or twice per event, so it avoids the node allocation and
// pointer chasing of std::unordered_map.
class U32IndexMap {
public:
    static constexpr uint32_t kAbsent = 0xffffffffu;

    U32IndexMap() { rehash(16); }

    uint32_t find(uint32_t key) const {
        for (std::size_t i = slotOf(key);; i = (i + 1) & mask_) {
            const Entry& e = entries_[i];
            if (e.value == kAbsent) return kAbsent;
            if (e.key == key) return e.value;
        }
    }

    // Inserts or overwrites. `value` must not be kAbsent.
    void set(uint32_t key, uint32_t value) {
        if ((size_ + 1) * 4 > entries_.size() * 3) rehash(entries_.size() * 2);
        for (std::size_t i = slotOf(key);; i = (i + 1) & mask_) {
            Entry& e = entries_[i];
            if (e.value == kAbsent) {
                e = {key, value};
                ++size_;
                return;
            }
            if (e.key == key) {
                e.value = value;
                return;
            }
        }
    }

    std::size_t size() const { return size_; }

private:
    struct Entry {
        uint32_t key;
        uint32_t value;
    };

    std::size_t slotOf(uint32_t key) const {
        return std::size_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    void rehash(std::size_t capacity) {
        std::vector<Entry> old;
        old.swap(entries_);
        entries_.assign(capacity, Entry{0, kAbsent});
        mask_ = capacity - 1;
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        size_ = 0;
        for (const Entry& e : old)
            if (e.value != kAbsent) set(e.key, e.value);
    }

    std::vector<Entry> entries_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
};

}  // namespace quindral::reader
